// The web view's events, one function each: every registration is checked,
// and a failed one fails the set-up.

#include "host/win32/win32.hpp"
#include "platform/diagnostics.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

using NewWindowHandler = Callback<ICoreWebView2NewWindowRequestedEventHandler,
                                  IID_ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*,
                                  ICoreWebView2NewWindowRequestedEventArgs*>;
using CloseHandler =
    Callback<ICoreWebView2WindowCloseRequestedEventHandler,
             IID_ICoreWebView2WindowCloseRequestedEventHandler, ICoreWebView2*, IUnknown*>;
using ContentLoadingHandler =
    Callback<ICoreWebView2ContentLoadingEventHandler, IID_ICoreWebView2ContentLoadingEventHandler,
             ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using FullscreenHandler = Callback<ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                                   IID_ICoreWebView2ContainsFullScreenElementChangedEventHandler,
                                   ICoreWebView2*, IUnknown*>;
using AcceleratorHandler =
    Callback<ICoreWebView2AcceleratorKeyPressedEventHandler,
             IID_ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
             ICoreWebView2AcceleratorKeyPressedEventArgs*>;
using ProcessFailedHandler =
    Callback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
             ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using FrameCreatedHandler =
    Callback<ICoreWebView2FrameCreatedEventHandler, IID_ICoreWebView2FrameCreatedEventHandler,
             ICoreWebView2*, ICoreWebView2FrameCreatedEventArgs*>;
using ProbeDone = Callback<ICoreWebView2ExecuteScriptCompletedHandler,
                           IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;

using Weak = std::weak_ptr<WebView*>;

// The on_ functions below pass their add_ result straight through here, so a refused registration
// comes back as text naming the event, and subscribe returns it unchanged.
std::expected<void, std::string> registered(const char* event, HRESULT hr) {
    if (FAILED(hr))
        return std::unexpected(
            failure((std::string("Failed to subscribe to ") + event).c_str(), hr));
    return {};
}

// The engine says when a page stops answering, not when it answers again: a
// script sent now completes once the page runs again.
void probe_responsive(WebView& view) {
    // One question at a time: the engine can report the same hang again while the first probe
    // still waits, and that one already answers for it.
    if (view.probing || !view.webview) return;
    view.probing = true;
    // Each probe carries its own number. If probe 3 is pending when the renderer crashes and a
    // later hang sends probe 4, a late completion of 3 finds probes at 4 and is ignored.
    const unsigned probe = ++view.probes;
    // The completion can arrive after the view is gone, so the handler holds a weak handle instead
    // of a reference and does nothing when lock fails.
    Weak weak = view.self;
    // The script's value is ignored; only the fact that it completed matters.
    const HRESULT sent = view.webview->ExecuteScript(
        L"0", callback<ProbeDone>([weak, probe](HRESULT hr, LPCWSTR) {
                  auto self = weak.lock();
                  // A reload or a crash since has its own story.
                  if (!self || (*self)->probes != probe || !(*self)->probing) return S_OK;
                  (*self)->probing = false;
                  // A completion that carries a failure ends the probe but does not count as an
                  // answer, so the shell hears nothing and a later hang can be probed again.
                  if (SUCCEEDED(hr) && (*self)->setup.on_renderer)
                      (*self)->setup.on_renderer(RendererEvent::Responsive);
                  return S_OK;
              }).Get());
    if (FAILED(sent)) {
        // No completion will come for a script that was not sent; left set, the flag would block
        // every later probe.
        view.probing = false;
        platform::write_stderr(
            "could not ask the page whether it answers: " + platform::hresult_text(sent) + "\n");
    }
}

// Nothing opens: neither a pop-up nor the system browser.
std::expected<void, std::string> on_new_window(WebView& view) {
    // The token is required by the call but not kept, so nothing here unsubscribes: the handler
    // stays with the web view.
    EventRegistrationToken token{};
    return registered(
        "NewWindowRequested",
        view.webview->add_NewWindowRequested(
            callback<NewWindowHandler>([](ICoreWebView2*,
                                          ICoreWebView2NewWindowRequestedEventArgs* args) {
                // Handled with no replacement window supplied tells the engine that the request is
                // dealt with, so it does not open its own pop-up.
                if (args != nullptr) args->put_Handled(TRUE);
                return S_OK;
            }).Get(),
            &token));
}

// A new document, error pages included, replaces the page: answers meant
// for the old one must not reach it.
std::expected<void, std::string> on_content_loading(WebView& view) {
    Weak weak = view.self;
    EventRegistrationToken token{};
    return registered(
        "ContentLoading",
        view.webview->add_ContentLoading(
            callback<ContentLoadingHandler>([weak](ICoreWebView2*,
                                                   ICoreWebView2ContentLoadingEventArgs*) {
                auto self = weak.lock();
                if (!self) return S_OK;
                WebView& view = **self;
                // Our own pages come as strings, at about:blank; the site's
                // page is what a reload loads again.
                LPWSTR source = nullptr;
                if (view.webview && SUCCEEDED(view.webview->get_Source(&source)) &&
                    source != nullptr) {
                    const std::wstring url = source;
                    if (!url.empty() && url != L"about:blank") {
                        view.page_url = url;
                        view.away_from_page = false;
                    }
                }
                CoTaskMemFree(source);
                if (view.unloading) view.unloaded = true;
                if (view.setup.on_new_document) view.setup.on_new_document();
                return S_OK;
            }).Get(),
            &token));
}

// The engine's processes: a page that crashed or hangs, or the engine
// itself gone. The shell decides; its answer comes later, posted.
std::expected<void, std::string> on_process_failed(WebView& view) {
    Weak weak = view.self;
    EventRegistrationToken token{};
    return registered(
        "ProcessFailed",
        view.webview->add_ProcessFailed(
            callback<ProcessFailedHandler>([weak](ICoreWebView2*,
                                                  ICoreWebView2ProcessFailedEventArgs* args) {
                auto self = weak.lock();
                COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
                // Without a readable kind there is nothing to tell the shell, so the event is
                // dropped.
                if (!self || args == nullptr || FAILED(args->get_ProcessFailedKind(&kind)))
                    return S_OK;
                WebView& view = **self;
                switch (kind) {
                    case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
                        // Set before the callback, so that a shell looking at the view from
                        // on_renderer already finds the engine marked as gone.
                        view.engine_gone = true;
                        // Drops any pending probe: its completion finds probing false and cannot
                        // report Responsive for an engine that has exited.
                        view.probing = false;
                        if (view.setup.on_renderer)
                            view.setup.on_renderer(RendererEvent::EngineExited);
                        break;
                    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
                        // The hung page that was being probed is gone with its process, so the
                        // probe is cancelled here as well; engine_gone is left alone because only
                        // the renderer ended.
                        view.probing = false;
                        if (view.setup.on_renderer) view.setup.on_renderer(RendererEvent::Crashed);
                        break;
                    case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE:
                        // The hang is reported before the probe is sent, so Unresponsive comes
                        // ahead of the Responsive that may follow. A repeated event is reported
                        // again, though probe_responsive then sends nothing new.
                        if (view.setup.on_renderer)
                            view.setup.on_renderer(RendererEvent::Unresponsive);
                        probe_responsive(view);
                        break;
                    default:
                        // A frame's, the GPU's or a helper's process: the
                        // engine makes it again by itself, and the page goes on.
                        break;
                }
                return S_OK;
            }).Get(),
            &token));
}

// window.close(): the web view goes, the window stays.
std::expected<void, std::string> on_close_requested(WebView& view) {
    Weak weak = view.self;
    EventRegistrationToken token{};
    return registered("WindowCloseRequested",
                      view.webview->add_WindowCloseRequested(
                          callback<CloseHandler>([weak](ICoreWebView2*, IUnknown*) {
                              // The locked pointer lives until close() returns, so the handle
                              // stays valid throughout the call.
                              if (auto self = weak.lock()) (*self)->close();
                              return S_OK;
                          }).Get(),
                          &token));
}

// requestFullscreen(), and Esc or exitFullscreen() after it.
std::expected<void, std::string> on_fullscreen(WebView& view) {
    Weak weak = view.self;
    EventRegistrationToken token{};
    return registered("ContainsFullScreenElementChanged",
                      view.webview->add_ContainsFullScreenElementChanged(
                          callback<FullscreenHandler>([weak](ICoreWebView2* webview, IUnknown*) {
                              // The event itself carries no state, so the current value is read
                              // from the sender. If that read fails, the window stays as it is.
                              BOOL on = FALSE;
                              if (auto self = weak.lock();
                                  self && webview != nullptr &&
                                  SUCCEEDED(webview->get_ContainsFullScreenElement(&on)))
                                  (*self)->set_fullscreen(on != FALSE);
                              return S_OK;
                          }).Get(),
                          &token));
}

// Keys pressed in the page reach the window's menu accelerators; the
// command runs from the window's own queue, after this handler.
std::expected<void, std::string> on_accelerator(WebView& view) {
    Weak weak = view.self;
    EventRegistrationToken token{};
    return registered(
        "AcceleratorKeyPressed",
        view.controller->add_AcceleratorKeyPressed(
            callback<AcceleratorHandler>([weak](ICoreWebView2Controller*,
                                                ICoreWebView2AcceleratorKeyPressedEventArgs* args) {
                auto self = weak.lock();
                COREWEBVIEW2_KEY_EVENT_KIND kind{};
                UINT key = 0;
                // Only presses count, or a command would run again on release. Combinations with
                // Alt arrive as SYSTEM_KEY_DOWN, so both kinds are needed: Ctrl+S comes as the
                // first, Alt+S as the second. Without a lookup function the key is simply left to
                // the page.
                if (!self || args == nullptr || !(*self)->accelerator ||
                    FAILED(args->get_KeyEventKind(&kind)) ||
                    (kind != COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN &&
                     kind != COREWEBVIEW2_KEY_EVENT_KIND_SYSTEM_KEY_DOWN) ||
                    FAILED(args->get_VirtualKey(&key)))
                    return S_OK;
                // The high bit of GetKeyState means the key is held; the low bit is the toggle
                // state and is masked out.
                auto down = [](int vk) { return (GetKeyState(vk) & 0x8000) != 0; };
                // Control, Shift and Alt have codes that cover both sides of the keyboard; the
                // Windows key has none, so left and right are tested separately.
                const KeyPress press{key, down(VK_CONTROL), down(VK_SHIFT), down(VK_MENU),
                                     down(VK_LWIN) || down(VK_RWIN)};
                // With no matching command, Handled stays unset and the page receives the key as
                // usual.
                if (auto command = (*self)->accelerator(press)) {
                    args->put_Handled(TRUE);
                    // Shaped like a choice from the menu: high word 0 and no control handle. The
                    // command travels in the low word, so its number must fit in 16 bits.
                    PostMessageW((*self)->parent, WM_COMMAND, MAKEWPARAM(*command, 0), 0);
                }
                return S_OK;
            }).Get(),
            &token));
}

// A frame's postMessage reaches the frame's own event, not the web view's:
// each new frame gets the message channel too.
std::expected<void, std::string> on_frame_created(WebView& view) {
    // With nobody to receive messages, frames need no channel; this counts as success.
    if (!view.setup.on_message) return {};
    ComPtr<ICoreWebView2_4> with_frames;
    // A runtime without this interface cannot report its frames. The set-up goes on without frame
    // messages instead of failing.
    if (!query(view.webview, IID_ICoreWebView2_4, with_frames)) return {};
    Weak weak = view.self;
    EventRegistrationToken token{};
    return registered(
        "FrameCreated",
        with_frames->add_FrameCreated(
            callback<FrameCreatedHandler>([weak](ICoreWebView2*,
                                                 ICoreWebView2FrameCreatedEventArgs* args) {
                auto self = weak.lock();
                ComPtr<ICoreWebView2Frame> frame;
                if (!self || args == nullptr || FAILED(args->get_Frame(&frame)) || !frame)
                    return S_OK;
                // Registration succeeded long before, so there is no caller to return this to: the
                // error is written out and only this frame goes without a channel.
                if (auto opened = open_frame_channel(**self, frame.Get()); !opened)
                    platform::write_stderr(opened.error() + "\n");
                return S_OK;
            }).Get(),
            &token));
}

}  // namespace

// Needs webview, controller and self in place: the handlers copy self into their weak handles now,
// and an empty one would make them ignore their events. on_message must be set by now too, while
// on_renderer and on_new_document are looked up when an event fires.
std::expected<void, std::string> subscribe(WebView& view) {
    // Stops at the first failure; handlers registered before it stay registered. A new event
    // function takes effect only once it is listed here.
    for (auto* one : {&on_new_window, &on_content_loading, &on_process_failed, &on_close_requested,
                      &on_fullscreen, &on_accelerator, &on_frame_created})
        if (auto ok = one(view); !ok) return ok;
    return {};
}

}  // namespace dh::host::win32
