// The Win32 window system behind the shell: the message loop, top-level
// windows with their web views, and work posted from any thread.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "host/backend.hpp"
#include "host/win32/win32.hpp"
// After windows.h.
#include <commctrl.h>
#include "platform/diagnostics.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host {
namespace {

// Both go to the hidden message window, never to a top-level one. The numbers differ from
// kShowAbout (WM_APP + 3) and kEditCommand (WM_APP + 4), which window_proc handles.
constexpr UINT kPosted = WM_APP + 1;
constexpr UINT kReady = WM_APP + 2;
constexpr wchar_t kWindowClass[] = L"DuskhollowWindow";
// The not-responding question's buttons.
constexpr int kWaitButton = 100, kReloadButton = 101;
// The class of the one hidden window that receives wake-ups, timers and the start signal. Its
// procedure is message_proc, so none of these depend on a game window being open.
constexpr wchar_t kMessageClass[] = L"DuskhollowMessages";

// Per-monitor DPI awareness, with the older calls where the newer are missing.
void make_dpi_aware() {
    using SetContextFn = BOOL(WINAPI*)(HANDLE);
    using SetAwarenessFn = HRESULT(WINAPI*)(int);
    using SetAwareFn = BOOL(WINAPI*)();
    // The first call that the system offers is the one used. Within this branch a refused version
    // 2 context falls back to version 1, but not to the older functions below.
    if (auto set = platform::system_function<SetContextFn>(L"user32.dll",
                                                           "SetProcessDpiAwarenessContext")) {
        if (!set(reinterpret_cast<HANDLE>(-4)))  // per monitor, version 2
            set(reinterpret_cast<HANDLE>(-3));   // per monitor
    } else if (auto aware = platform::system_function<SetAwarenessFn>(L"shcore.dll",
                                                                      "SetProcessDpiAwareness")) {
        aware(2);
    } else if (auto old =
                   platform::system_function<SetAwareFn>(L"user32.dll", "SetProcessDPIAware")) {
        // This gives the process one scale for the whole system, so Windows stretches the windows
        // on a monitor whose scale differs.
        old();
    }
}

class Win32Backend;

// The work area of the monitor the window is on (the screen less the
// taskbar), in physical pixels.
RECT work_area(HWND hwnd) {
    MONITORINFO info{};
    info.cbSize = sizeof info;
    if (GetMonitorInfoW(MonitorFromWindow(hwnd, MONITOR_DEFAULTTONEAREST), &info) == FALSE)
        return RECT{0, 0, 1 << 15, 1 << 15};
    return info.rcWork;
}

// Looks for the player's first input, twice a second.
constexpr UINT_PTR kInputTimer = 0x4448;

// One per window, kept in its user data until WM_DESTROY.
struct WindowData {
    Win32Backend* backend = nullptr;
    std::string label;
    int min_width = 0, min_height = 0;  // logical pixels
    std::function<void()> gone;
    win32::DrawnMenu menu_bar;    // menu is null when the window has none
    HBRUSH background = nullptr;  // what shows before the page has drawn
    bool minimized = false;
    // When the window last came to the front, and whether the player has
    // given input since, while it was there.
    DWORD active_since = 0;
    bool played = false;
    std::unique_ptr<win32::WebView> view;
    // The not-responding question while it is shown, and whether it was
    // taken away rather than answered.
    HWND question = nullptr;
    bool question_closed = false;
    // Expires with the window: its web view's creation runs the message
    // loop, during which the window may be closed and this data freed.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// Behind the web view until its first paint: the page's own background
// colour where the window names one, else the theme's.
HBRUSH background_brush(const context::WindowSettings& w) {
    // Either way the brush is a new GDI object that the caller owns; for a window, WM_DESTROY
    // deletes it. Only red, green and blue are used.
    if (w.background_color)
        return CreateSolidBrush(
            RGB(w.background_color->r, w.background_color->g, w.background_color->b));
    return CreateSolidBrush(win32::dark_theme(w) ? RGB(0x20, 0x20, 0x20)
                                                 : GetSysColor(COLOR_WINDOW));
}

// The frame around a client area of `client` at `dpi`.
RECT frame_for(RECT client, DWORD style, DWORD ex_style, bool menu, UINT dpi) {
    using AdjustFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
    // Looked up once, at the first call, and kept. It is null on a Windows that lacks the
    // function, and the fallback then measures the frame without regard to `dpi`.
    static const auto adjust =
        platform::system_function<AdjustFn>(L"user32.dll", "AdjustWindowRectExForDpi");
    if (adjust != nullptr)
        adjust(&client, style, menu ? TRUE : FALSE, ex_style, dpi);
    else
        AdjustWindowRectEx(&client, style, menu ? TRUE : FALSE, ex_style);
    // The rectangle has grown outwards from the client area, so left and top are usually negative.
    // Callers take right - left and bottom - top as the outer size and ignore the position.
    return client;
}

// Menu bar entries are numbered from here; popups from kPopupCommands.
constexpr UINT kBarCommands = 1000;
// Far from the bar's numbers, so a popup's entry is not mistaken for one of the bar's while the
// bar has fewer than 29000 entries.
constexpr UINT kPopupCommands = 30000;

class Win32Backend final : public Backend {
  public:
    OriginForm origin_form() const override { return OriginForm::LocalhostHost; }
    bool names_message_senders() const override { return true; }

    // Must succeed before run() or post(), since both send messages to the window made at its end.
    // On failure make_backend() drops the half-made backend and passes the error on.
    std::expected<void, std::string> init() {
        // Before anything makes a window, COM's hidden ones included.
        make_dpi_aware();
        // A single-threaded apartment, with OLE for drag-and-drop.
        if (FAILED(OleInitialize(nullptr))) return std::unexpected("Failed to initialize COM");
        // An unusable runtime does not fail here. The result is kept, and create_window() shows
        // the player the matching dialog once there is a window.
        runtime_ = win32::find_runtime();
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &window_proc;
        wc.hInstance = inst;
        wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
        wc.hbrBackground = nullptr;  // each window paints its own (WM_ERASEBKGND)
        wc.lpszClassName = kWindowClass;
        RegisterClassExW(&wc);
        WNDCLASSEXW mc{};
        mc.cbSize = sizeof mc;
        mc.lpfnWndProc = &message_proc;
        mc.hInstance = inst;
        mc.lpszClassName = kMessageClass;
        RegisterClassExW(&mc);
        // HWND_MESSAGE makes a window that is never shown and gets no broadcasts. It exists from
        // here on, so posted work and timers have a target before the first game window and after
        // the last.
        messages_ = CreateWindowExW(0, kMessageClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                    inst, this);
        if (messages_ == nullptr) return std::unexpected(platform::error_text(GetLastError()));
        // Messages sent during the window's creation arrive before this, so message_proc tests the
        // pointer and leaves those messages to the default procedure.
        SetWindowLongPtrW(messages_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        return {};
    }

    void run(std::function<void()> on_ready) override {
        // Set before kReady is posted, because message_proc calls it without testing it.
        ready_ = std::move(on_ready);
        // Posted rather than called, so that on_ready runs inside the loop and can create windows,
        // which itself pumps messages, as any later work does.
        PostMessageW(messages_, kReady, 0, 0);
        MSG msg;
        // Zero is the quit message and -1 an error; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            // Work whose wake-up could not be posted runs once the queue moves.
            if (queued_.load() != 0 && !woken_.load()) run_posted();
        }
        // The last window is gone; so is the need for the engine.
        environments_.clear();
    }

    // The quit message goes to the queue of the calling thread, so this works only from the thread
    // that is in run().
    void quit() override { PostQuitMessage(0); }

    // Queued even from the main thread, and run there after one wake-up
    // message. A full message queue refuses the wake-up; the work stays
    // queued and runs as soon as the loop turns again.
    void post(std::function<void()> fn) override {
        {
            // Held just for the queue and its count. The message is posted after the lock is
            // released, so the main thread does not wake only to wait for it.
            std::lock_guard lock(posted_mutex_);
            posted_.push_back(std::move(fn));
            ++queued_;
        }
        // A wake-up is already on its way and will drain this entry too. Three quick posts thus
        // leave three entries in the queue but send one kPosted.
        if (woken_.exchange(true)) return;
        if (!PostMessageW(messages_, kPosted, 0, 0)) {
            // Cleared so that the next post() tries again, and so that run() sees work queued with
            // no wake-up pending and drains it after the next message of any kind.
            woken_.store(false);
            if (!post_failure_told_.exchange(true))
                platform::write_stderr("Could not wake the event loop: " +
                                       platform::error_text(GetLastError()) + "\n");
        }
    }

    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        // Counts up from 1, so an identifier is never the zero that SetTimer treats specially, and
        // two pending timers do not share one.
        const UINT_PTR id = ++last_timer_;
        timers_[id] = std::move(fn);
        // With no callback given, the timer arrives as WM_TIMER at message_proc, which stops it
        // after the first tick. If it cannot be set, the function is dropped unrun and the failure
        // is written to standard error.
        if (SetTimer(messages_, id, static_cast<UINT>(delay.count()), nullptr) == 0) {
            timers_.erase(id);
            platform::write_stderr(
                "Could not set a timer: " + platform::error_text(GetLastError()) + "\n");
        }
    }

    // Posted: the answer may come from inside the engine's handler that
    // reported the failure, and a restart runs the message loop.
    void recover(const std::string& label, Recovery what) override {
        // Takes the label rather than the window's data: the window may close before this runs,
        // and the lookup then finds nothing and the request is dropped.
        post([this, label, what] {
            WindowData* data = data_of(label);
            if (data == nullptr || !data->view) return;
            if (data->view->engine_gone) {
                // Held here while the restart waits: the window may close
                // meanwhile, and its data with it.
                std::weak_ptr<bool> alive = data->alive;
                // With data->view empty, messages handled while the restart waits skip the web
                // view. Had it stayed in the window's data, closing the window would destroy it in
                // the middle of restart().
                std::unique_ptr<win32::WebView> view = std::move(data->view);
                auto restarted = view->restart();
                if (alive.expired()) return;
                // Put back even after a failed restart, so the window is whole again when WM_CLOSE
                // tears it down.
                data->view = std::move(view);
                if (!restarted) {
                    // Nothing is left to show the page in: the player is
                    // told, and the window closes as its close box closes it.
                    platform::write_stderr(
                        "could not restart the web engine: " + restarted.error() + "\n");
                    // The label is certain to be present: WM_DESTROY removes it in the same step
                    // that frees the data, and `alive` has just shown that the data still exists.
                    HWND hwnd = windows_.at(label);
                    MessageBoxW(hwnd,
                                L"The game's web engine stopped and could not be started again.",
                                L"Error", MB_OK | MB_ICONERROR);
                    // Checked again because the message box ran its own loop, in which the window
                    // may have been closed. After that the handle could belong to another window.
                    if (!alive.expired()) PostMessageW(hwnd, WM_CLOSE, 0, 0);
                    return;
                }
            }
            // Reached after a successful restart as well as for a live engine, since a restarted
            // engine does not yet show the page.
            if (what == Recovery::Reload)
                data->view->reload();
            else
                data->view->show_stopped_page();
        });
    }

    void ask_not_responding(const std::string& label, std::string question,
                            std::function<void(bool reload)> answer) override {
        WindowData* data = data_of(label);
        // At most one question per window. A second request while one is shown is dropped, and its
        // `answer` is not called.
        if (data == nullptr || data->question != nullptr) return;
        const std::wstring text = platform::to_wide(question);
        const TASKDIALOG_BUTTON buttons[] = {{kWaitButton, L"&Wait"}, {kReloadButton, L"&Reload"}};
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.hwndParent = windows_.at(label);
        // Closing it without a choice waits.
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
        config.pszWindowTitle = L"Not responding";
        config.pszMainIcon = TD_WARNING_ICON;
        config.pszMainInstruction = text.c_str();
        config.pszContent = L"You can wait for it to answer, or reload the page.";
        config.pButtons = buttons;
        config.cButtons = 2;
        // Enter reloads. Escape or the close box gives IDCANCEL, which differs from kReloadButton
        // and so counts as waiting.
        config.nDefaultButton = kReloadButton;
        // Lives on this stack frame, which is enough because TaskDialogIndirect returns only after
        // the dialog has gone. The callback cannot capture, so it gets this through
        // lpCallbackData.
        struct Shown {
            WindowData* data;
            std::weak_ptr<bool> alive;
        } shown{data, data->alive};
        config.lpCallbackData = reinterpret_cast<LONG_PTR>(&shown);
        config.pfCallback = [](HWND dialog, UINT notification, WPARAM, LPARAM,
                               LONG_PTR p) -> HRESULT {
            auto* shown = reinterpret_cast<Shown*>(p);
            // The dialog can still send notifications after its owner's data has been freed, so
            // `data` may be touched only while `alive` holds.
            if (shown->alive.expired()) return S_OK;
            // From this moment close_question() can reach the dialog. Until then it finds no
            // question and does nothing.
            if (notification == TDN_CREATED) shown->data->question = dialog;
            if (notification == TDN_DESTROYED) shown->data->question = nullptr;
            return S_OK;
        };
        int chosen = 0;
        // Clears whatever an earlier question left, so that this one's outcome is judged on its
        // own.
        data->question_closed = false;
        // Modal: the player answers it, or the page does by answering again.
        const HRESULT hr = TaskDialogIndirect(&config, &chosen, nullptr, nullptr);
        if (shown.alive.expired()) return;  // the window went, and the question with it
        data->question = nullptr;
        // The page answered by itself while the question was up, so there is nothing to decide and
        // `answer` is not called. The exchange also resets the flag.
        if (std::exchange(data->question_closed, false)) return;
        if (FAILED(hr)) {
            platform::write_stderr("could not ask the player: " + platform::hresult_text(hr) +
                                   "\n");
            return;
        }
        answer(chosen == kReloadButton);
    }

    void close_question(const std::string& label) override {
        WindowData* data = data_of(label);
        if (data == nullptr || data->question == nullptr) return;
        // Must be set before the cancel is posted: ask_not_responding() reads it as soon as the
        // dialog returns, and would otherwise report that the player chose to wait.
        data->question_closed = true;
        // Posted, so this returns at once and the dialog closes in its own message loop. The
        // cancel is accepted because the dialog allows cancellation.
        PostMessageW(data->question, TDM_CLICK_BUTTON, IDCANCEL, 0);
    }

    std::expected<void, std::string> create_window(const context::WindowSettings& w,
                                                   const context::AppContext& ctx,
                                                   WebViewSetup setup,
                                                   WindowEvents events) override {
        // The web view's windows paint themselves; the frame never paints over them.
        DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
        if (!w.resizable) style &= ~static_cast<DWORD>(WS_THICKFRAME);
        if (!w.maximizable) style &= ~static_cast<DWORD>(WS_MAXIMIZEBOX);
        if (!w.minimizable) style &= ~static_cast<DWORD>(WS_MINIMIZEBOX);
        if (!w.decorations) style = WS_POPUP | WS_THICKFRAME | WS_CLIPCHILDREN;
        DWORD ex_style = w.skip_taskbar ? WS_EX_TOOLWINDOW : WS_EX_APPWINDOW;
        if (w.always_on_top) ex_style |= WS_EX_TOPMOST;

        auto* data = new WindowData;
        data->backend = this;
        data->label = w.label;
        data->min_width = static_cast<int>(w.min_width.value_or(0));
        data->min_height = static_cast<int>(w.min_height.value_or(0));
        data->active_since = GetTickCount();
        data->gone = std::move(events.gone);
        data->background = background_brush(w);
        HWND hwnd =
            CreateWindowExW(ex_style, kWindowClass, platform::to_wide(w.title).c_str(), style,
                            CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr,
                            nullptr, GetModuleHandleW(nullptr), data);
        if (hwnd == nullptr) {
            DeleteObject(data->background);
            delete data;
            return std::unexpected(platform::error_text(GetLastError()));
        }
        windows_[w.label] = hwnd;
        events.made();
        SetTimer(hwnd, kInputTimer, 500, nullptr);

        // The inner area is width x height logical pixels at the monitor's scale.
        const UINT dpi = dpi_of(hwnd);
        RECT r = frame_for(RECT{0, 0, MulDiv(static_cast<int>(w.width), static_cast<int>(dpi), 96),
                                MulDiv(static_cast<int>(w.height), static_cast<int>(dpi), 96)},
                           style, ex_style, false, dpi);
        // No larger than the monitor's work area, at any scale.
        const RECT work = work_area(hwnd);
        SetWindowPos(hwnd, nullptr, 0, 0, std::min(r.right - r.left, work.right - work.left),
                     std::min(r.bottom - r.top, work.bottom - work.top),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

        if (ctx.default_window_icon) set_icon(hwnd, *ctx.default_window_icon);
        if (!w.closable) EnableMenuItem(GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_GRAYED);

        if (runtime_.found != win32::Runtime::Found::Usable)
            return std::unexpected(win32::refuse_runtime(runtime_));
        std::weak_ptr<bool> alive = data->alive;
        auto view =
            win32::create_webview(hwnd, w, std::move(setup), environments_,
                                  std::move(events.webview_ready), std::move(events.webview_gone));
        // Closed while its web view was made: the window went as a closed
        // window goes, and nothing is left to set up.
        if (alive.expired()) return {};
        if (!view) return std::unexpected(view.error());
        data->view = std::move(*view);
        data->view->app_name = ctx.config.product_name.value_or(w.title);
        data->view->accelerator = [data](const win32::KeyPress& press) {
            return win32::accelerated_command(data->menu_bar, press);
        };

        if (w.visible) {
            ShowWindow(hwnd, w.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
            if (w.focus) {
                SetForegroundWindow(hwnd);
                if (!alive.expired()) data->view->focus();
            }
        }
        return {};
    }

    void present_window(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        HWND hwnd = it->second;
        // SW_SHOW would leave a minimised window minimised, so that case is restored instead.
        ShowWindow(hwnd, IsIconic(hwnd) ? SW_RESTORE : SW_SHOW);
        // The later start allowed this process to take the foreground.
        SetForegroundWindow(hwnd);
    }

    void unload_documents(std::chrono::milliseconds limit) override {
        std::vector<HWND> all;
        for (const auto& [label, hwnd] : windows_) all.push_back(hwnd);
        unload(all, limit);
    }

    // Hides the windows, then runs the thread's messages until each web
    // view's next document has begun (its page has unloaded) or `limit`
    // has passed. Windows may go while it waits.
    void unload(const std::vector<HWND>& windows, std::chrono::milliseconds limit) {
        std::vector<std::weak_ptr<win32::WebView*>> waiting;
        for (HWND hwnd : windows) {
            ShowWindow(hwnd, SW_HIDE);
            auto* data = reinterpret_cast<WindowData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
            if (data != nullptr && data->view && data->view->begin_unload())
                waiting.push_back(data->view->self);
        }
        auto pending = [&] {
            return std::any_of(waiting.begin(), waiting.end(), [](const auto& weak) {
                auto view = weak.lock();
                return view && *view != nullptr && !(*view)->unloaded;
            });
        };
        const auto end = std::chrono::steady_clock::now() + limit;
        while (pending()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(left.count()),
                                      QS_ALLINPUT);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                if (msg.message == WM_QUIT) {
                    // For the loop outside, which ends on it.
                    PostQuitMessage(static_cast<int>(msg.wParam));
                    return;
                }
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
    }

    void on_session_end(std::function<void()> finish) override { session_end_ = std::move(finish); }

    std::optional<WindowInfo> window_info(const std::string& label) const override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        HWND hwnd = it->second;
        WindowInfo info;
        int length = GetWindowTextLengthW(hwnd);
        // One character more than the title, because GetWindowTextW also writes a terminating
        // null. The resize then cuts the string to the number of characters copied, without the
        // null.
        std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
        title.resize(static_cast<std::size_t>(GetWindowTextW(hwnd, title.data(), length + 1)));
        info.title = platform::to_utf8(title);
        RECT outer{}, client{};
        GetWindowRect(hwnd, &outer);
        GetClientRect(hwnd, &client);
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        info.outer = {outer.left, outer.top, outer.right - outer.left, outer.bottom - outer.top};
        // A client rectangle starts at 0, 0, so its right and bottom are its width and height. The
        // position comes from the client origin converted to screen coordinates.
        info.inner = {origin.x, origin.y, client.right, client.bottom};
        info.webview = {0, 0, client.right, client.bottom};
        info.scale = dpi_of(hwnd) / 96.0;
        const auto style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE));
        const auto ex_style = static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE));
        info.minimized = IsIconic(hwnd) != FALSE;
        info.maximized = IsZoomed(hwnd) != FALSE;
        info.focused = GetForegroundWindow() == hwnd;
        // WS_CAPTION is made of two bits, one of which is WS_BORDER, so a plain non-zero test
        // would take a bordered window for one with a title bar.
        info.decorated = (style & WS_CAPTION) == WS_CAPTION;
        info.resizable = (style & WS_THICKFRAME) != 0;
        info.maximizable = (style & WS_MAXIMIZEBOX) != 0;
        info.minimizable = (style & WS_MINIMIZEBOX) != 0;
        // GetMenuState returns all bits set when the entry is missing, so a system menu without a
        // Close entry also reads as not closable.
        info.closable =
            (GetMenuState(GetSystemMenu(hwnd, FALSE), SC_CLOSE, MF_BYCOMMAND) & MF_GRAYED) == 0;
        info.visible = IsWindowVisible(hwnd) != FALSE;
        info.enabled = IsWindowEnabled(hwnd) != FALSE;
        info.always_on_top = (ex_style & WS_EX_TOPMOST) != 0;
        return info;
    }

    std::vector<MonitorInfo> monitors() const override {
        std::vector<MonitorInfo> out;
        EnumDisplayMonitors(
            nullptr, nullptr,
            [](HMONITOR monitor, HDC, LPRECT, LPARAM data) -> BOOL {
                // The callback is a plain function pointer and cannot capture, so the list travels
                // through the LPARAM. Returning TRUE keeps the enumeration going, even past a
                // monitor that could not be read.
                auto* list = reinterpret_cast<std::vector<MonitorInfo>*>(data);
                MONITORINFOEXW mi{};
                mi.cbSize = sizeof mi;
                if (!GetMonitorInfoW(monitor, &mi)) return TRUE;
                using GetDpiFn = HRESULT(WINAPI*)(HMONITOR, int, UINT*, UINT*);
                static const auto get_dpi =
                    platform::system_function<GetDpiFn>(L"shcore.dll", "GetDpiForMonitor");
                // Kept when the function is missing or fails, giving a scale of 1. A monitor at
                // 144 DPI gives 144 / 96 = 1.5.
                UINT dx = 96, dy = 96;
                if (get_dpi != nullptr) get_dpi(monitor, 0, &dx, &dy);
                const RECT& a = mi.rcMonitor;
                const RECT& w = mi.rcWork;
                MonitorInfo info{platform::to_utf8(mi.szDevice),
                                 {a.left, a.top, a.right - a.left, a.bottom - a.top},
                                 {w.left, w.top, w.right - w.left, w.bottom - w.top},
                                 dx / 96.0};
                // The primary monitor goes to the front, so it comes first whatever order Windows
                // lists them in.
                if (mi.dwFlags & MONITORINFOF_PRIMARY)
                    list->insert(list->begin(), std::move(info));
                else
                    list->push_back(std::move(info));
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&out));
        return out;
    }

    std::optional<std::pair<int, int>> cursor_position() const override {
        POINT p;
        if (!GetCursorPos(&p)) return std::nullopt;
        return std::pair{static_cast<int>(p.x), static_cast<int>(p.y)};
    }

    std::expected<DecodedImage, std::string> decode_image(
        std::span<const std::uint8_t> bytes) const override {
        return win32::decode_image(bytes);
    }

    void set_window_menu(const std::string& label, std::optional<std::vector<MenuEntry>> bar,
                         MenuActivate activate) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        HWND hwnd = it->second;
        auto* data = reinterpret_cast<WindowData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (data == nullptr) return;
        // Kept until the window has its new bar. Destroying it while it is still attached would
        // leave the window with a dead menu handle.
        HMENU old = data->menu_bar.menu;
        data->menu_bar = {};
        // Without a bar the menu stays null, and SetMenu below then removes the window's present
        // one.
        if (bar) data->menu_bar = win32::draw_menu(*bar, true, std::move(activate), kBarCommands);
        // Full screen holds the bar back until the frame returns.
        if (data->view && data->view->frame.fullscreen) {
            // The web view keeps it with the rest of the saved frame, so leaving full screen
            // brings back the new bar and not the one destroyed below.
            data->view->frame.menu = data->menu_bar.menu;
        } else {
            // The bar takes its rows from the window, not from the page: a
            // window in its own size grows by what the bar takes.
            RECT before{}, after{};
            GetClientRect(hwnd, &before);
            SetMenu(hwnd, data->menu_bar.menu);
            GetClientRect(hwnd, &after);
            // Example: a client height of 600 that falls to 580 under a new one-row bar makes the
            // window 20 taller. Removing the bar gives the opposite sign and shrinks it by 20.
            // Maximised and minimised windows keep their size.
            if (!IsZoomed(hwnd) && !IsIconic(hwnd) && after.bottom != before.bottom) {
                RECT outer{};
                GetWindowRect(hwnd, &outer);
                SetWindowPos(hwnd, nullptr, 0, 0, outer.right - outer.left,
                             outer.bottom - outer.top + (before.bottom - after.bottom),
                             SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
            }
        }
        if (old != nullptr) DestroyMenu(old);
        DrawMenuBar(hwnd);
    }

    // Shown once the caller has returned: the call may come from inside a
    // web view's event handler, which the menu's own message loop must not
    // re-enter.
    void popup_menu(const std::string& label, std::vector<MenuEntry> items,
                    std::optional<std::pair<double, double>> at, MenuActivate activate) override {
        post([this, label, items = std::move(items), at, activate = std::move(activate)]() mutable {
            show_popup(label, items, at, std::move(activate));
        });
    }

    void toggle_maximize(const std::string& label) override {
        if (auto it = windows_.find(label); it != windows_.end())
            ShowWindow(it->second, IsZoomed(it->second) ? SW_RESTORE : SW_MAXIMIZE);
    }

  private:
    // Null for an unknown label. The pointer is good only until messages are next handled, since
    // closing the window frees it; code that waits must hold `alive` as well.
    WindowData* data_of(const std::string& label) const {
        auto it = windows_.find(label);
        return it == windows_.end()
                   ? nullptr
                   : reinterpret_cast<WindowData*>(GetWindowLongPtrW(it->second, GWLP_USERDATA));
    }

    // Runs from the posted queue, so the window is looked up afresh and may have closed since
    // popup_menu() was called.
    void show_popup(const std::string& label, const std::vector<MenuEntry>& items,
                    std::optional<std::pair<double, double>> at, MenuActivate activate) {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        HWND hwnd = it->second;
        win32::DrawnMenu drawn =
            win32::draw_menu(items, false, std::move(activate), kPopupCommands);
        POINT p{};
        if (at) {
            const double scale = dpi_of(hwnd) / 96.0;
            // `at` is in logical pixels from the client area's corner. At a scale of 1.5, (100,
            // 50) becomes (150, 75) before the move to screen coordinates.
            p = {static_cast<LONG>(at->first * scale), static_cast<LONG>(at->second * scale)};
            ClientToScreen(hwnd, &p);
        } else {
            GetCursorPos(&p);
        }
        // Modal until closed; the choice is acted on once the menu is gone.
        const UINT chosen = static_cast<UINT>(TrackPopupMenuEx(
            drawn.menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, p.x, p.y, hwnd, nullptr));
        DestroyMenu(drawn.menu);
        if (chosen != 0) win32::choose(drawn, chosen, hwnd);
    }

    // The menu bar's height at a client width of `width`: its entries wrap
    // onto as many rows as that width needs.
    static int menu_bar_height(HWND hwnd, int width, UINT dpi) {
        // While full screen holds the bar back the window has no menu, and the height is then
        // zero.
        HMENU menu = GetMenu(hwnd);
        if (menu == nullptr) return 0;
        using MetricFn = int(WINAPI*)(int, UINT);
        static const auto metric =
            platform::system_function<MetricFn>(L"user32.dll", "GetSystemMetricsForDpi");
        const int row = metric != nullptr ? metric(SM_CYMENU, dpi) : GetSystemMetrics(SM_CYMENU);
        int rows = 1, x = 0;
        for (int i = 0, n = GetMenuItemCount(menu); i < n; ++i) {
            RECT item{};
            if (!GetMenuItemRect(hwnd, menu, static_cast<UINT>(i), &item)) continue;
            const int w = item.right - item.left;
            // Entries 60, 50 and 70 wide in a width of 120: the first two reach 110, the third
            // would reach 180, so it starts row two. The test of x keeps an entry wider than the
            // window from leaving an empty row before it.
            if (x > 0 && x + w > width) {
                ++rows;
                x = 0;
            }
            x += w;
        }
        return rows * row;
    }

    static UINT dpi_of(HWND hwnd) {
        using GetDpiFn = UINT(WINAPI*)(HWND);
        static const auto get =
            platform::system_function<GetDpiFn>(L"user32.dll", "GetDpiForWindow");
        // Without the function the scale is taken as 1, since 96 DPI is one physical pixel per
        // logical pixel.
        return get != nullptr ? get(hwnd) : 96;
    }

    static void set_icon(HWND hwnd, const context::Icon& icon) {
        // Windows wants BGRA, bottom-up rows in a DIB.
        BITMAPV5HEADER bi{};
        bi.bV5Size = sizeof bi;
        bi.bV5Width = static_cast<LONG>(icon.width);
        // A positive height is what makes the bitmap's rows run from bottom to top, and the copy
        // below must match it.
        bi.bV5Height = static_cast<LONG>(icon.height);
        bi.bV5Planes = 1;
        bi.bV5BitCount = 32;
        bi.bV5Compression = BI_BITFIELDS;
        bi.bV5RedMask = 0x00FF0000;
        bi.bV5GreenMask = 0x0000FF00;
        bi.bV5BlueMask = 0x000000FF;
        bi.bV5AlphaMask = 0xFF000000;
        void* bits = nullptr;
        HDC dc = GetDC(nullptr);
        HBITMAP color = CreateDIBSection(dc, reinterpret_cast<BITMAPINFO*>(&bi), DIB_RGB_COLORS,
                                         &bits, nullptr, 0);
        ReleaseDC(nullptr, dc);
        if (color == nullptr) return;
        auto* out = static_cast<std::uint8_t*>(bits);
        for (std::uint32_t y = 0; y < icon.height; ++y)
            for (std::uint32_t x = 0; x < icon.width; ++x) {
                // In a 2 x 2 icon, the pixel at x = 1, y = 0 is read from byte 4 and written at
                // byte (1 * 2 + 1) * 4 = 12, in the last stored row. Red and blue change places;
                // green and alpha stay.
                const std::uint8_t* p = &icon.rgba[(y * icon.width + x) * 4];
                std::uint8_t* q = &out[((icon.height - 1 - y) * icon.width + x) * 4];
                q[0] = p[2];
                q[1] = p[1];
                q[2] = p[0];
                q[3] = p[3];
            }
        HBITMAP mask = CreateBitmap(static_cast<int>(icon.width), static_cast<int>(icon.height), 1,
                                    1, nullptr);
        ICONINFO ii{TRUE, 0, 0, mask, color};
        HICON h = CreateIconIndirect(&ii);
        // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not the icon
        // was made.
        DeleteObject(mask);
        DeleteObject(color);
        if (h != nullptr) {
            SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(h));
            SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(h));
        }
    }

    static LRESULT CALLBACK message_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        auto* self = reinterpret_cast<Win32Backend*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (msg == kPosted && self != nullptr) {
            // Cleared before the queue is drained. Cleared afterwards, work posted between the
            // last look at the queue and the clearing would send no wake-up and be left waiting.
            self->woken_.store(false);
            self->run_posted();
            return 0;
        }
        if (msg == WM_TIMER && self != nullptr) {
            // Windows timers repeat until killed; this makes each one fire once.
            KillTimer(hwnd, wp);
            auto it = self->timers_.find(wp);
            if (it == self->timers_.end()) return 0;
            // Moved out and erased before the call, so the function may call post_after() or run a
            // message loop without disturbing the entry being handled.
            auto fn = std::move(it->second);
            self->timers_.erase(it);
            fn();
            return 0;
        }
        if (msg == kReady && self != nullptr) {
            self->ready_();
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    static LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        auto* data = reinterpret_cast<WindowData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        switch (msg) {
            case WM_GETMINMAXINFO:
                if (data != nullptr && (data->min_width > 0 || data->min_height > 0)) {
                    const UINT dpi = dpi_of(hwnd);
                    const int width = MulDiv(data->min_width, static_cast<int>(dpi), 96);
                    const RECT r = frame_for(
                        RECT{0, 0, width, MulDiv(data->min_height, static_cast<int>(dpi), 96)},
                        static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)),
                        static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)), false, dpi);
                    auto* info = reinterpret_cast<MINMAXINFO*>(lp);
                    info->ptMinTrackSize.x = r.right - r.left;
                    info->ptMinTrackSize.y = r.bottom - r.top + menu_bar_height(hwnd, width, dpi);
                    // Never more than the monitor's work area: at 200 % a
                    // 600-pixel minimum would not fit a 1080-line screen.
                    const RECT work = work_area(hwnd);
                    info->ptMinTrackSize.x =
                        std::min(info->ptMinTrackSize.x, work.right - work.left);
                    info->ptMinTrackSize.y =
                        std::min(info->ptMinTrackSize.y, work.bottom - work.top);
                }
                return 0;
            case WM_SIZE:
                if (data != nullptr && data->view) {
                    data->view->fit();
                    if (const bool minimized = wp == SIZE_MINIMIZED; minimized != data->minimized) {
                        data->minimized = minimized;
                        data->view->set_visible(!minimized);
                    }
                }
                return 0;
            case WM_ACTIVATE:
                if (data != nullptr && LOWORD(wp) != WA_INACTIVE)
                    data->active_since = GetTickCount();
                return DefWindowProcW(hwnd, msg, wp, lp);
            case WM_TIMER:
                // The engine's input goes to its own process, out of sight:
                // the system's last input, given while the game was in front,
                // is the player's. A page cannot make it.
                if (wp == kInputTimer && data != nullptr && !data->played &&
                    GetForegroundWindow() == hwnd) {
                    LASTINPUTINFO last{};
                    last.cbSize = sizeof last;
                    if (GetLastInputInfo(&last) != FALSE &&
                        static_cast<LONG>(last.dwTime - data->active_since) > 0) {
                        data->played = true;
                        KillTimer(hwnd, kInputTimer);
                        if (data->view && data->view->setup.on_player_input)
                            data->view->setup.on_player_input();
                    }
                }
                return 0;
            case WM_CLOSE:
                // Closed by the player: it goes at once, and its page unloads
                // (its exit handlers may save the game) before it is destroyed.
                if (data != nullptr && data->view) {
                    std::weak_ptr<bool> alive = data->alive;
                    data->backend->unload({hwnd}, kUnloadLimit);
                    if (alive.expired()) return 0;
                }
                return DefWindowProcW(hwnd, msg, wp, lp);
            case WM_SHOWWINDOW:
                if (data != nullptr && data->view)
                    data->view->set_visible(wp != FALSE && IsIconic(hwnd) == FALSE);
                return DefWindowProcW(hwnd, msg, wp, lp);
            case WM_QUERYENDSESSION:
                return TRUE;  // nothing to save first
            case WM_ENDSESSION:
                // The system may end the process as soon as this returns:
                // every window closes as its close box closes it, and the
                // program ends here.
                if (wp != FALSE && data != nullptr) data->backend->end_session();
                return 0;
            case win32::kShowAbout: {
                wchar_t title[256] = L"";
                GetWindowTextW(hwnd, title, 256);
                MessageBoxW(hwnd, title, L"About", MB_OK | MB_ICONINFORMATION);
                return 0;
            }
            case win32::kEditCommand:
                if (data != nullptr && data->view)
                    data->view->edit(static_cast<PredefinedItem>(wp));
                return 0;
            case WM_SETFOCUS:
                // Activation (start-up, Alt+Tab, the taskbar) focuses the
                // frame; the keys belong to the page.
                if (data != nullptr && data->view) data->view->focus();
                return 0;
            case WM_ERASEBKGND:
                if (data != nullptr && data->background != nullptr) {
                    RECT r{};
                    GetClientRect(hwnd, &r);
                    FillRect(reinterpret_cast<HDC>(wp), &r, data->background);
                }
                return 1;
            case WM_MOVE:
                if (data != nullptr && data->view && data->view->controller)
                    if (const HRESULT hr =
                            data->view->controller->NotifyParentWindowPositionChanged();
                        FAILED(hr))
                        platform::write_stderr("could not tell the web view it moved: " +
                                               platform::hresult_text(hr) + "\n");
                return 0;
            case WM_DPICHANGED: {
                // The system suggests the frame that keeps the client area's
                // logical size at the new scale.
                const auto* suggested = reinterpret_cast<const RECT*>(lp);
                SetWindowPos(hwnd, nullptr, suggested->left, suggested->top,
                             suggested->right - suggested->left, suggested->bottom - suggested->top,
                             SWP_NOZORDER | SWP_NOACTIVATE);
                return 0;
            }
            case WM_COMMAND:
                if (HIWORD(wp) == 0 && data != nullptr &&
                    win32::choose(data->menu_bar, LOWORD(wp), hwnd))
                    return 0;
                return DefWindowProcW(hwnd, msg, wp, lp);
            case WM_DESTROY: {
                SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
                if (data != nullptr) {
                    // Forget it: a later handle may reuse the value.
                    data->backend->windows_.erase(data->label);
                    data->view.reset();
                    data->gone();
                    if (data->background != nullptr) DeleteObject(data->background);
                    delete data;
                }
                return 0;
            }
            default:
                return DefWindowProcW(hwnd, msg, wp, lp);
        }
    }

    void end_session() {
        // A copy, because each DestroyWindow runs WM_DESTROY, which erases from windows_ and would
        // invalidate the iteration.
        std::vector<HWND> open;
        for (const auto& [label, hwnd] : windows_) open.push_back(hwnd);
        for (HWND hwnd : open)
            if (IsWindow(hwnd)) DestroyWindow(hwnd);
        // After the windows, whose web views share these environments.
        environments_.clear();
        if (session_end_) session_end_();
    }

    // Drains the queue in the order it was filled, including work added by the functions it runs.
    void run_posted() {
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard lock(posted_mutex_);
                if (posted_.empty()) return;
                // Taken off the queue before it runs. If it opens a dialog, the nested loop can
                // enter run_posted() again and continue with the next entry, and none runs twice.
                fn = std::move(posted_.front());
                posted_.pop_front();
                --queued_;
            }
            // Called with the lock released, since the function may call post() itself and
            // std::mutex cannot be locked twice by one thread.
            fn();
        }
    }

    std::function<void()> ready_;
    std::function<void()> session_end_;
    HWND messages_ = nullptr;
    // create_window() adds an entry and WM_DESTROY removes it, so every handle found here is of a
    // window not yet destroyed.
    std::map<std::string, HWND> windows_;  // the open windows by label
    win32::Runtime runtime_;               // found when the loop was made
    // Handed to every create_webview() call so that windows can share an engine. Emptied when the
    // loop or the session ends.
    win32::Environments environments_;
    std::mutex posted_mutex_;
    std::deque<std::function<void()>> posted_;
    // The length of posted_, changed under the lock but readable without it, so that run() can
    // check it after every message at little cost.
    std::atomic<std::size_t> queued_{0};
    // `woken_` is true while a kPosted is on its way. `post_failure_told_` is never reset, so a
    // refused wake-up is reported once in the program's life.
    std::atomic<bool> woken_{false}, post_failure_told_{false};
    std::map<UINT_PTR, std::function<void()>> timers_;  // main thread
    UINT_PTR last_timer_ = 0;
};

}  // namespace

// Call it on the thread that will call run(): the message window, OLE and the windows made later
// all belong to the thread that created them.
std::expected<std::unique_ptr<Backend>, std::string> make_backend() {
    auto backend = std::make_unique<Win32Backend>();
    if (auto ok = backend->init(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<Backend>(std::move(backend));
}

}  // namespace dh::host
