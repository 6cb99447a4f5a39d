// The bridge's native half: the page's message channel, its frames' too,
// and running scripts in the page or in a frame.

#include <cwchar>

#include "host/win32/win32.hpp"
#include "platform/diagnostics.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

using MessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using FrameMessageReceived =
    Callback<ICoreWebView2FrameWebMessageReceivedEventHandler,
             IID_ICoreWebView2FrameWebMessageReceivedEventHandler, ICoreWebView2Frame*,
             ICoreWebView2WebMessageReceivedEventArgs*>;
using ScriptDone = Callback<ICoreWebView2ExecuteScriptCompletedHandler,
                            IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

void ran(HRESULT hr) {
    if (FAILED(hr))
        platform::write_stderr("could not run a script in the page: " + platform::hresult_text(hr) +
                               "\n");
}

// The answer to a frame's call runs in that frame, while it lives.
RunScript frame_runner(const WebView& view, ComPtr<ICoreWebView2Frame2> frame) {
    std::weak_ptr<WebView*> weak = view.self;
    return [weak, frame](std::string script) {
        auto self = weak.lock();
        if (!self || !(*self)->webview) return;
        ran(frame->ExecuteScript(
            platform::to_wide(script).c_str(),
            callback<ScriptDone>([](HRESULT, LPCWSTR) { return S_OK; }).Get()));
    };
}

// A message of the page's, or of one of its frames, with the document that
// sent it as the engine names it.
void deliver(WebView& view, ICoreWebView2WebMessageReceivedEventArgs* args, RunScript answer) {
    if (args == nullptr) return;
    LPWSTR source = nullptr, text = nullptr;
    if (FAILED(args->get_Source(&source))) source = nullptr;
    // Only texts belong on the channel.
    if (FAILED(args->TryGetWebMessageAsString(&text)) || text == nullptr) {
        CoTaskMemFree(source);
        CoTaskMemFree(text);
        return;
    }
    // Of a text past the limit only a prefix is converted, enough for the
    // bridge to refuse it by its size.
    if (std::wcslen(text) > kMaxCallBody + 1) {
        std::size_t cut = kMaxCallBody + 2;
        if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
        text[cut] = L'\0';
    }
    // The engine names the sender, and answers go as scripts.
    view.setup.on_message(take(source), take(text), std::move(answer), {});
}

}  // namespace

std::expected<void, std::string> open_message_channel(WebView& view) {
    if (!view.setup.on_message) return {};
    std::weak_ptr<WebView*> weak = view.self;
    auto handler = callback<MessageReceived>(
        [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            if (auto self = weak.lock()) deliver(**self, args, script_runner(**self));
            return S_OK;
        });
    EventRegistrationToken token{};
    if (const HRESULT hr = view.webview->add_WebMessageReceived(handler.Get(), &token); FAILED(hr))
        return std::unexpected(failure("Failed to open the message channel", hr));
    return {};
}

std::expected<void, std::string> open_frame_channel(WebView& view, ICoreWebView2Frame* frame) {
    ComPtr<ICoreWebView2Frame2> frame2;
    if (!query(ComPtr<ICoreWebView2Frame>(frame), IID_ICoreWebView2Frame2, frame2))
        return std::unexpected("Failed to open a frame's message channel: the engine is too old");
    std::weak_ptr<WebView*> weak = view.self;
    // The frame itself comes with each message: a handler that held it
    // would keep the frame, and the frame the handler, for good.
    auto handler = callback<FrameMessageReceived>(
        [weak](ICoreWebView2Frame* sender, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto self = weak.lock();
            ComPtr<ICoreWebView2Frame2> from;
            if (!self || !query(ComPtr<ICoreWebView2Frame>(sender), IID_ICoreWebView2Frame2, from))
                return S_OK;
            deliver(**self, args, frame_runner(**self, from));
            return S_OK;
        });
    EventRegistrationToken token{};
    if (const HRESULT hr = frame2->add_WebMessageReceived(handler.Get(), &token); FAILED(hr))
        return std::unexpected(failure("Failed to open a frame's message channel", hr));
    return {};
}

RunScript script_runner(const WebView& view) {
    std::weak_ptr<WebView*> weak = view.self;
    return [weak](std::string script) {
        auto self = weak.lock();
        if (!self || !(*self)->webview) return;
        ran((*self)->webview->ExecuteScript(
            platform::to_wide(script).c_str(),
            callback<ScriptDone>([](HRESULT, LPCWSTR) { return S_OK; }).Get()));
    };
}

}  // namespace dh::host::win32
