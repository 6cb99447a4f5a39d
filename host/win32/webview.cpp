// The WebView2 web view: the controller in its child window, its settings,
// the page scripts and the first navigation; then what the window asks of
// it (its size, focus, full screen, editing) and a new engine when the old
// one's process has gone. Everything runs on the main thread.

#include "host/win32/win32.hpp"

#include "base/json.hpp"
#include "host/browsing.hpp"
#include "platform/diagnostics.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

// Builds the engine in a child window that fills its parent, then keeps it sized, shown, focused
// and replaceable for as long as the parent lives. Creation and restart share `start_engine`,
// which goes from environment to controller to settings, events, local origins and page scripts,
// and leaves navigation to the caller. The engine's asynchronous steps are made to look
// synchronous: a callback sets a flag while `wait_for` dispatches messages. Any message handler
// may therefore run in the middle of a start, even one that closes the window, so code after a
// wait must check what is left before it touches the view.
constexpr wchar_t kHostClass[] = L"DuskhollowWebViewHost";
// A restart waits this long for the failed engine's processes to end, and
// this long again before its one more try.
constexpr DWORD kProcessesEndWait = 5000, kRetryPause = 1000;

using ControllerDone = Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                HRESULT, ICoreWebView2Controller*>;
using DevToolsDone =
    Callback<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
             IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler, HRESULT, LPCWSTR>;
using ScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             IID_ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler,
                             HRESULT, LPCWSTR>;

// Starts the creation and pumps messages until the completion handler has run. The options path is
// taken whenever the runtime has it; the plain call serves older runtimes, and only for windows
// that are not private.
std::expected<ComPtr<ICoreWebView2Controller>, std::string> create_controller(
    ICoreWebView2Environment* environment, HWND host, bool incognito) {
    // Shared with the handler rather than kept on the stack: if the window closes first, the wait
    // returns early and a late completion still writes here.
    struct Result {
        bool done = false;
        HRESULT hr = E_FAIL;
        ComPtr<ICoreWebView2Controller> controller;
    };
    auto result = std::make_shared<Result>();
    auto handler = callback<ControllerDone>([result](HRESULT hr, ICoreWebView2Controller* c) {
        result->hr = hr;
        result->controller = c;
        result->done = true;
        return S_OK;
    });
    HRESULT started = E_FAIL;
    ComPtr<ICoreWebView2Environment10> with_options;
    ComPtr<ICoreWebView2ControllerOptions> options;
    if (query(ComPtr<ICoreWebView2Environment>(environment), IID_ICoreWebView2Environment10,
              with_options)) {
        // A private window that silently kept a profile would not be one.
        started = with_options->CreateCoreWebView2ControllerOptions(&options);
        // A success without an object is turned into a failure, so that the next two steps do not
        // dereference null.
        if (SUCCEEDED(started) && !options) started = E_POINTER;
        if (SUCCEEDED(started))
            started = options->put_IsInPrivateModeEnabled(incognito ? TRUE : FALSE);
        if (SUCCEEDED(started))
            started = with_options->CreateCoreWebView2ControllerWithOptions(host, options.Get(),
                                                                            handler.Get());
    } else if (incognito) {
        return std::unexpected("Failed to create the web view: the runtime has no private mode");
    } else {
        started = environment->CreateCoreWebView2Controller(host, handler.Get());
    }
    // A call that failed to start will not run the handler, so waiting for it would not end.
    if (FAILED(started)) return std::unexpected(failure("Failed to create the web view", started));
    // Waits on the child window, which Windows destroys along with its parent, so the closing of
    // either ends the wait.
    if (auto waited = wait_for(result->done, host); !waited) return std::unexpected(waited.error());
    if (FAILED(result->hr) || !result->controller)
        return std::unexpected(failure("Failed to create the web view", result->hr));
    return result->controller;
}

// Applied in this order; a setting of a later interface version is skipped
// when the runtime does not offer that version, and any that the engine
// refuses fails the set-up: a page must not run with dev tools it was
// meant not to have.
std::expected<void, std::string> apply_settings(WebView& view) {
    const context::WindowSettings& w = view.settings;
    HRESULT hr = S_OK;
    // Keeps the first failure only. The argument is evaluated before the call, so later setters
    // still run after one has failed, and the error reported at the end is the earliest.
    auto step = [&hr](HRESULT result) {
        if (SUCCEEDED(hr) && FAILED(result)) hr = result;
    };
    ComPtr<ICoreWebView2Controller2> controller2;
    if ((w.transparent || w.background_color) &&
        query(view.controller, IID_ICoreWebView2Controller2, controller2)) {
        // Transparency wins over a colour: with both given, the engine gets 0, 0, 0, 0. The
        // dereference is sound because the condition above lets in only a window that has one of
        // the two. The engine's struct takes alpha first.
        const context::Color c = w.transparent ? context::Color{0, 0, 0, 0} : *w.background_color;
        step(controller2->put_DefaultBackgroundColor(COREWEBVIEW2_COLOR{c.a, c.r, c.g, c.b}));
    }
    // The colour scheme belongs to the profile, not to this web view, so other web views on the
    // same profile follow it too.
    ComPtr<ICoreWebView2_13> with_profile;
    ComPtr<ICoreWebView2Profile> profile;
    if (query(view.webview, IID_ICoreWebView2_13, with_profile)) {
        step(with_profile->get_Profile(&profile));
        if (profile)
            step(profile->put_PreferredColorScheme(
                dark_theme(w) ? COREWEBVIEW2_PREFERRED_COLOR_SCHEME_DARK
                              : COREWEBVIEW2_PREFERRED_COLOR_SCHEME_LIGHT));
    }
    // Changed settings take effect with the next navigation, which is why they are applied before
    // the first one.
    ComPtr<ICoreWebView2Settings> s;
    step(view.webview->get_Settings(&s));
    if (SUCCEEDED(hr) && !s) hr = E_NOINTERFACE;
    // Must return here rather than at the end: from this point `s` is used without a check.
    if (FAILED(hr)) return std::unexpected(failure("Failed to apply the web view's settings", hr));
    // One option governs both kinds of zoom, the keys and wheel here and the pinch further down.
    const BOOL zoom = w.zoom_hotkeys_enabled ? TRUE : FALSE;
    step(s->put_IsStatusBarEnabled(FALSE));
    step(s->put_AreDefaultContextMenusEnabled(TRUE));
    step(s->put_IsZoomControlEnabled(zoom));
    // Stops the user from opening the tools. The protocol calls that `edit` makes do not depend on
    // it.
    step(s->put_AreDevToolsEnabled(FALSE));
    step(s->put_IsScriptEnabled(w.javascript_disabled ? FALSE : TRUE));
    ComPtr<ICoreWebView2Settings2> s2;
    if (w.user_agent && query(s, IID_ICoreWebView2Settings2, s2))
        step(s2->put_UserAgent(platform::to_wide(*w.user_agent).c_str()));
    ComPtr<ICoreWebView2Settings4> s4;
    if (query(s, IID_ICoreWebView2Settings4, s4))
        step(s4->put_IsGeneralAutofillEnabled(w.general_autofill_enabled));
    ComPtr<ICoreWebView2Settings5> s5;
    if (query(s, IID_ICoreWebView2Settings5, s5)) step(s5->put_IsPinchZoomEnabled(zoom));
    ComPtr<ICoreWebView2Settings6> s6;
    if (query(s, IID_ICoreWebView2Settings6, s6)) step(s6->put_IsSwipeNavigationEnabled(FALSE));
    ComPtr<ICoreWebView2Settings9> s9;
    // Lets the page mark parts of itself as draggable title bar through the `app-region` style.
    if (query(s, IID_ICoreWebView2Settings9, s9))
        step(s9->put_IsNonClientRegionSupportEnabled(TRUE));
    if (FAILED(hr)) return std::unexpected(failure("Failed to apply the web view's settings", hr));
    return {};
}

// Hands over the scripts in order and returns once the engine has confirmed them all, so that a
// navigation started afterwards runs them in its first document.
std::expected<void, std::string> add_page_scripts(WebView& view) {
    struct Pending {
        std::size_t left = 0;
        bool done = false;
        HRESULT hr = S_OK;
    };
    auto pending = std::make_shared<Pending>();
    // The full count is set before the first call. With three scripts, `left` goes 3, 2, 1, 0 and
    // only the last completion sets `done`.
    pending->left = view.setup.init_scripts.size();
    // With no scripts no completion would ever come, so the wait must be over before it begins.
    pending->done = pending->left == 0;
    for (const std::string& script : view.setup.init_scripts) {
        const HRESULT started = view.webview->AddScriptToExecuteOnDocumentCreated(
            platform::to_wide(script).c_str(),
            callback<ScriptAdded>([pending](HRESULT hr, LPCWSTR) {
                // The first failure is kept, but the count still goes down; otherwise one refused
                // script would leave the wait hanging.
                if (FAILED(hr) && SUCCEEDED(pending->hr)) pending->hr = hr;
                pending->done = --pending->left == 0;
                return S_OK;
            }).Get());
        if (FAILED(started))
            return std::unexpected(failure("Failed to add a page script", started));
    }
    if (auto waited = wait_for(pending->done, view.parent); !waited)
        return std::unexpected(waited.error());
    if (FAILED(pending->hr))
        return std::unexpected(failure("Failed to add a page script", pending->hr));
    return {};
}

// The static initialiser registers the class once per process, however many windows are made. A
// failure is not reported here: it shows up when `CreateWindowExW` cannot find the class.
void register_host_class() {
    static const bool registered = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kHostClass;
        return RegisterClassExW(&wc) != 0;
    }();
    (void)registered;
}

// Everything from the environment to the page scripts, as at creation:
// made again, the same way, when the engine's process has gone. Returns at
// once, without touching `view`, when the window went while it waited.
std::expected<void, std::string> start_engine(WebView& view) {
    const context::WindowSettings& w = view.settings;
    // Dispatches messages while it waits, as do the later steps that wait. An error may mean that
    // the window, and `view` with it, has gone, so it is returned without reading `view` again.
    auto engine = environment_for(view.setup, w, *view.environments, view.parent);
    if (!engine) return std::unexpected(engine.error());
    view.engine = *engine;
    auto controller = create_controller(view.engine->environment.Get(), view.host, w.incognito);
    if (!controller) return std::unexpected(controller.error());
    view.controller = *controller;
    if (const HRESULT hr = view.controller->get_CoreWebView2(&view.webview);
        FAILED(hr) || !view.webview)
        return std::unexpected(
            failure("Failed to create the web view", FAILED(hr) ? hr : E_POINTER));
    // Gives the new controller its bounds, which it does not take from the host window by itself.
    if (const HRESULT hr = view.place(); FAILED(hr))
        return std::unexpected(failure("Failed to size the web view", hr));

    // Colours, settings, events, the message channel, the local origins and
    // the document scripts; only then a navigation.
    if (auto applied = apply_settings(view); !applied) return applied;
    if (auto subscribed = subscribe(view); !subscribed) return subscribed;
    if (view.setup.on_file_drag)
        if (auto taken = take_file_drops(view); !taken) return taken;
    if (auto opened = open_message_channel(view); !opened) return opened;
    if (auto served = serve_schemes(view, w.use_https_scheme); !served) return served;
    return add_page_scripts(view);
}

}  // namespace

std::string failure(const char* what, HRESULT hr) {
    return std::string(what) + ": " + platform::hresult_text(hr);
}

// Runs the thread's message loop until `done`. The loop may be told to quit
// meanwhile (the quit is passed on), or `window` be closed (taskkill, the
// Restart Manager); either ends the wait with an error.
std::expected<void, std::string> wait_for(const bool& done, HWND window) {
    MSG msg;
    while (!done) {
        // Tested before each blocking call, because the message just dispatched may have destroyed
        // the window.
        if (!IsWindow(window)) return std::unexpected("The window was closed");
        // Zero is WM_QUIT and -1 an error. Both end the wait, but only the first is posted again,
        // since reading it took it off the queue and the outer loop still needs it.
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got <= 0) {
            if (got == 0) PostQuitMessage(static_cast<int>(msg.wParam));
            return std::unexpected("The event loop ended");
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return {};
}

// The same wait with a limit: true when `done` was set, false when the time ran out, an error when
// the window or the loop ended. A flag that is never set makes it a plain pause that keeps the
// window responsive.
std::expected<bool, std::string> wait_for(const bool& done, HWND window, DWORD limit_ms) {
    const ULONGLONG until = GetTickCount64() + limit_ms;
    MSG msg;
    while (!done) {
        if (!IsWindow(window)) return std::unexpected("The window was closed");
        const ULONGLONG now = GetTickCount64();
        if (now >= until) return false;
        // Sleeps for the remainder only: 1200 ms into a limit of 5000, at most 3800.
        // MWMO_INPUTAVAILABLE makes it return for messages already in the queue that an earlier
        // peek has seen, which would otherwise not wake it.
        MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(until - now), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
        // `done` is tested between messages, so nothing more is dispatched once the awaited
        // callback has run.
        while (!done && PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                PostQuitMessage(static_cast<int>(msg.wParam));
                return std::unexpected("The event loop ended");
            }
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    return true;
}

// The window's theme, or the system's apps theme when it names none.
bool dark_theme(const context::WindowSettings& w) {
    if (w.theme) return *w.theme == context::Theme::Dark;
    // Starts as 1 so that a missing registry value, whose error is ignored, means the light theme.
    DWORD light = 1, size = sizeof light;
    RegGetValueW(HKEY_CURRENT_USER,
                 L"Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                 L"AppsUseLightTheme", RRF_RT_REG_DWORD, nullptr, &light, &size);
    return light == 0;
}

// Takes ownership: the text is freed here and the caller's pointer must not be used again. Null
// gives an empty string.
std::string take(LPWSTR text) {
    std::string out = text != nullptr ? platform::to_utf8(text) : std::string();
    CoTaskMemFree(text);
    return out;
}

// Does nothing after `close`, which clears these members. `host` is tested with `IsWindow` because
// destroying the parent destroys it first. `gone` is not called from here.
WebView::~WebView() {
    if (host != nullptr) RevokeDragDrop(host);
    if (controller) controller->Close();
    if (host != nullptr && IsWindow(host)) DestroyWindow(host);
}

// A client rectangle starts at 0, 0, so its right and bottom are the width and height. Without a
// controller, as during a restart, only the host is sized and the result is success.
HRESULT WebView::place() const {
    RECT client{};
    GetClientRect(parent, &client);
    SetWindowPos(host, nullptr, 0, 0, client.right, client.bottom,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_NOMOVE);
    return controller ? controller->put_Bounds(RECT{0, 0, client.right, client.bottom}) : S_OK;
}

void WebView::fit() const {
    if (const HRESULT hr = place(); FAILED(hr))
        platform::write_stderr("could not size the web view: " + platform::hresult_text(hr) + "\n");
}

// True only from the call that got the blank page's navigation started. The flag is set before
// trying, so any later call returns false, even if that navigation failed.
bool WebView::begin_unload() {
    if (!webview || unloading) return false;
    unloading = true;
    return SUCCEEDED(webview->Navigate(L"about:blank"));
}

void WebView::close() {
    if (!webview) return;
    // Cleared first, since it marks the view as open: a call that comes back in while the
    // controller or window is being torn down returns at once.
    webview = nullptr;
    if (controller) controller->Close();
    controller = nullptr;
    // Needs a live window handle, so it comes before `DestroyWindow`.
    if (host != nullptr) RevokeDragDrop(host);
    if (host != nullptr) DestroyWindow(host);
    host = nullptr;
    // Moved out before it is called, so it runs at most once and stays alive even if it destroys
    // this view. It must stay the last statement, as no member may be touched after it.
    if (gone) std::exchange(gone, nullptr)();
}

void WebView::focus() const {
    if (!controller) return;
    if (const HRESULT hr = controller->MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC);
        FAILED(hr))
        platform::write_stderr("could not focus the page: " + platform::hresult_text(hr) + "\n");
}

void WebView::set_visible(bool visible) {
    // `shown` is empty until first set and again after a restart. An empty value equals neither
    // true nor false, so the first call always reaches the controller.
    if (!controller || shown == visible) return;
    shown = visible;
    if (const HRESULT hr = controller->put_IsVisible(visible ? TRUE : FALSE); FAILED(hr))
        platform::write_stderr(
            "could not show or hide the web view: " + platform::hresult_text(hr) + "\n");
}

void WebView::edit(PredefinedItem item) const {
    const wchar_t* command = nullptr;
    // The names come from this fixed list, so they can go into the JSON below without escaping.
    // Copy gives {"type":"rawKeyDown","commands":["copy"]}.
    switch (item) {
        case PredefinedItem::Cut:
            command = L"cut";
            break;
        case PredefinedItem::Copy:
            command = L"copy";
            break;
        case PredefinedItem::Paste:
            command = L"paste";
            break;
        case PredefinedItem::SelectAll:
            command = L"selectAll";
            break;
        case PredefinedItem::Undo:
            command = L"undo";
            break;
        case PredefinedItem::Redo:
            command = L"redo";
            break;
        default:
            return;
    }
    if (!webview) return;
    // The engine runs an editing command as the focused element's own, as if
    // its key had been pressed: the page's clipboard rules apply.
    const std::wstring params =
        std::wstring(L"{\"type\":\"rawKeyDown\",\"commands\":[\"") + command + L"\"]}";
    // Only a failure to send is reported; the empty handler drops the outcome of the command
    // itself.
    const HRESULT hr = webview->CallDevToolsProtocolMethod(
        L"Input.dispatchKeyEvent", params.c_str(),
        callback<DevToolsDone>([](HRESULT, LPCWSTR) { return S_OK; }).Get());
    if (FAILED(hr))
        platform::write_stderr("could not run the editing command: " + platform::hresult_text(hr) +
                               "\n");
}

void WebView::set_fullscreen(bool on) {
    // Entering twice must not get past here: it would save the borderless style as the one to
    // restore.
    if (on == frame.fullscreen) return;
    if (on) {
        frame.style = GetWindowLongPtrW(parent, GWL_STYLE);
        frame.ex_style = GetWindowLongPtrW(parent, GWL_EXSTYLE);
        frame.placement.length = sizeof frame.placement;
        // Records the maximised state as well as the normal rectangle, so a window that was
        // maximised comes back maximised.
        GetWindowPlacement(parent, &frame.placement);
        // The menu bar goes with the frame, and comes back with it.
        frame.menu = GetMenu(parent);
        if (frame.menu != nullptr) SetMenu(parent, nullptr);
        MONITORINFO monitor{};
        monitor.cbSize = sizeof monitor;
        GetMonitorInfoW(MonitorFromWindow(parent, MONITOR_DEFAULTTONEAREST), &monitor);
        // Takes off caption, border and buttons and leaves the other bits. A visible overlapped
        // window, 0x10CF0000, becomes 0x10000000, and with WS_POPUP 0x90000000.
        SetWindowLongPtrW(parent, GWL_STYLE,
                          (frame.style & ~static_cast<LONG_PTR>(WS_OVERLAPPEDWINDOW)) | WS_POPUP);
        SetWindowLongPtrW(
            parent, GWL_EXSTYLE,
            frame.ex_style & ~static_cast<LONG_PTR>(WS_EX_WINDOWEDGE | WS_EX_CLIENTEDGE));
        // The whole monitor, taskbar area included, in desktop coordinates. A second monitor
        // spanning 1920 to 3840 gives left 1920 and width 1920.
        const RECT& r = monitor.rcMonitor;
        SetWindowPos(parent, HWND_TOP, r.left, r.top, r.right - r.left, r.bottom - r.top,
                     SWP_FRAMECHANGED | SWP_NOOWNERZORDER);
    } else {
        SetWindowLongPtrW(parent, GWL_STYLE, frame.style);
        SetWindowLongPtrW(parent, GWL_EXSTYLE, frame.ex_style);
        if (frame.menu != nullptr) SetMenu(parent, std::exchange(frame.menu, nullptr));
        SetWindowPlacement(parent, &frame.placement);
        // Moves and sizes nothing. SWP_FRAMECHANGED makes Windows recompute the frame, without
        // which the restored styles would not fully show.
        SetWindowPos(parent, nullptr, 0, 0, 0, 0,
                     SWP_FRAMECHANGED | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER | SWP_NOOWNERZORDER);
    }
    // Set last, so messages sent during the calls above still see the old state.
    frame.fullscreen = on;
    fit();
}

void WebView::reload() {
    if (!webview) return;
    probing = false;  // a probe of the page that hung no longer speaks for this one
    // Our page, or a new engine, holds nothing of the site to reload.
    const HRESULT hr = away_from_page ? webview->Navigate(page_url.c_str()) : webview->Reload();
    if (FAILED(hr))
        platform::write_stderr("could not reload the page: " + platform::hresult_text(hr) + "\n");
}

void WebView::show_stopped_page() {
    if (!webview) return;
    probing = false;
    const std::string again =
        "location.replace(" + base::Json(platform::to_utf8(page_url)).dump() + ")";
    // From here `reload` navigates to `page_url` instead of reloading the error page.
    away_from_page = true;
    const HRESULT hr = webview->NavigateToString(
        platform::to_wide(error_page(app_name, kStoppedText, again, "Reload")).c_str());
    if (FAILED(hr))
        platform::write_stderr("could not show the error page: " + platform::hresult_text(hr) +
                               "\n");
}

// Replaces the engine but does not load the page: on success a later `reload` navigates to
// `page_url`. The waits inside can outlive the view, in which case the result is an error and no
// member is read.
std::expected<void, std::string> WebView::restart() {
    // The dead engine's objects go, and with them the profile's environment,
    // unless another window has made a new one already.
    if (controller) controller->Close();
    controller = nullptr;
    webview = nullptr;
    // Holding the old engine locally keeps its `ended` flag alive for the wait below, even if the
    // view is destroyed meanwhile.
    std::shared_ptr<Engine> old = std::move(engine);
    if (auto it = environments->find(setup.profile.wstring());
        it != environments->end() && it->second == old)
        environments->erase(it);
    engine_gone = false;
    probing = false;
    shown.reset();
    // Copied to locals because the view may be destroyed during a wait. After each one `closed` is
    // asked first, and members are used only if it says no.
    std::weak_ptr<WebView*> alive = self;
    const HWND window = parent;
    auto closed = [&] { return alive.expired() || !IsWindow(window); };
    // Until its processes have all ended, the failed engine holds the
    // profile's folder, and a new environment on it would fail.
    if (old) {
        auto ended = wait_for(*old->ended, window, kProcessesEndWait);
        if (closed() || !ended) return std::unexpected("The window was closed");
        if (!*ended)
            platform::write_stderr(
                "the web engine's processes did not end within 5 s; starting a new one anyway\n");
        // Lets go of the old environment before a new one is made on the same profile.
        old.reset();
    }
    auto started = start_engine(*this);
    if (!started && !closed()) {
        platform::write_stderr("the web engine did not start again (" + started.error() +
                               "); trying once more in 1 s\n");
        // What the failed try made is let go of first.
        if (controller) controller->Close();
        controller = nullptr;
        webview = nullptr;
        // Never set, so the wait below lasts the full pause unless the window closes or the loop
        // ends.
        const bool never = false;
        if (auto paused = wait_for(never, window, kRetryPause); closed() || !paused)
            return std::unexpected("The window was closed");
        started = start_engine(*this);
    }
    if (closed()) return std::unexpected("The window was closed");
    if (!started) return started;
    away_from_page = true;
    // `shown` was reset above, so this always reaches the new controller. A minimised window keeps
    // its page hidden, and only the foreground window's page is given the focus.
    set_visible(IsIconic(parent) == FALSE);
    if (GetForegroundWindow() == parent) focus();
    return {};
}

// Any failure returns early and lets `view` clean up after itself, closing the controller and
// destroying the host window. `gone` is stored only after the last step that can fail, so it is
// not called for a view the caller never received.
std::expected<std::unique_ptr<WebView>, std::string> create_webview(
    HWND parent, const context::WindowSettings& w, WebViewSetup setup, Environments& environments,
    std::function<void(RunScript)> ready, std::function<void()> gone) {
    auto view = std::make_unique<WebView>();
    view->setup = std::move(setup);
    // Kept in the view along with the set-up, because `restart` builds the engine again from them.
    view->settings = w;
    // Only a pointer is kept, so the environments must outlive the view.
    view->environments = &environments;
    view->parent = parent;
    view->page_url = platform::to_wide(view->setup.start_url);

    register_host_class();
    RECT client{};
    GetClientRect(parent, &client);
    view->host = CreateWindowExW(0, kHostClass, L"", WS_CHILD | WS_CLIPCHILDREN | WS_VISIBLE, 0, 0,
                                 client.right, client.bottom, parent, nullptr,
                                 GetModuleHandleW(nullptr), nullptr);
    if (view->host == nullptr) return std::unexpected(platform::error_text(GetLastError()));
    if (auto started = start_engine(*view); !started) return std::unexpected(started.error());

    const HRESULT navigated =
        view->webview->Navigate(platform::to_wide(view->setup.start_url).c_str());
    if (FAILED(navigated)) return std::unexpected(failure("Failed to navigate", navigated));
    if (const HRESULT hr = view->controller->put_IsVisible(TRUE); FAILED(hr))
        return std::unexpected(failure("Failed to show the web view", hr));
    view->shown = true;
    view->gone = std::move(gone);
    // Runs before the view is returned, so the caller does not yet hold it inside this callback.
    ready(script_runner(*view));
    return view;
}

}  // namespace dh::host::win32
