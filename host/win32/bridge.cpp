// The bridge's native half: the page's message channel and running scripts
// in the page.

#include <cwchar>

#include "host/win32/win32.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

using MessageReceived = Callback<ICoreWebView2WebMessageReceivedEventHandler,
                                 IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                                 ICoreWebView2WebMessageReceivedEventArgs*>;
using ScriptDone = Callback<ICoreWebView2ExecuteScriptCompletedHandler,
                            IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

}  // namespace

std::expected<void, std::string> open_message_channel(WebView& view) {
    if (!view.setup.on_message) return {};
    std::weak_ptr<WebView*> weak = view.self;
    auto handler = callback<MessageReceived>(
        [weak](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) {
            auto self = weak.lock();
            if (!self) return S_OK;
            WebView& view = **self;
            LPWSTR source = nullptr, text = nullptr;
            args->get_Source(&source);
            // Only texts belong on the channel.
            if (FAILED(args->TryGetWebMessageAsString(&text))) {
                CoTaskMemFree(source);
                return S_OK;
            }
            // Of a text past the limit only a prefix is converted, enough for
            // the bridge to refuse it by its size.
            if (std::wcslen(text) > kMaxCallBody + 1) {
                std::size_t cut = kMaxCallBody + 2;
                if (text[cut - 1] >= 0xD800 && text[cut - 1] <= 0xDBFF) --cut;
                text[cut] = L'\0';
            }
            view.setup.on_message(take(source), take(text), script_runner(view));
            return S_OK;
        });
    EventRegistrationToken token{};
    if (const HRESULT hr = view.webview->add_WebMessageReceived(handler.Get(), &token); FAILED(hr))
        return std::unexpected("Failed to open the message channel: " + platform::hresult_text(hr));
    return {};
}

RunScript script_runner(const WebView& view) {
    std::weak_ptr<WebView*> weak = view.self;
    return [weak](std::string script) {
        auto self = weak.lock();
        if (!self || !(*self)->webview) return;
        (*self)->webview->ExecuteScript(
            platform::to_wide(script).c_str(),
            callback<ScriptDone>([](HRESULT, LPCWSTR) { return S_OK; }).Get());
    };
}

}  // namespace dh::host::win32
