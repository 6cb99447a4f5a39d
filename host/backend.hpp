#pragma once

// The window system behind the shell. One implementation per platform
// (host/gtk, host/win32); nothing here names a native type.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "context/context.hpp"
#include "host/menu.hpp"
#include "host/recovery.hpp"
#include "host/webview.hpp"

namespace dh::host {

// What a backend reports about the windows it made, on the main thread.
struct WindowEvents {
    std::function<void()> made;                    // the native window exists
    std::function<void(RunScript)> webview_ready;  // its web view exists, and runs scripts so
    std::function<void()> webview_gone;            // the web view has been destroyed
    std::function<void()> gone;                    // the native window has been destroyed
};

// Desktop geometry in physical pixels.
struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
};

struct MonitorInfo {
    std::string name;
    Rect area;
    Rect work_area;
    double scale = 1;
};

// What pages may ask about a window.
struct WindowInfo {
    std::string title;
    Rect inner;    // the client area, on the desktop
    Rect outer;    // with the frame
    Rect webview;  // within the client area
    double scale = 1;
    bool fullscreen = false, minimized = false, maximized = false, focused = false;
    bool decorated = true, resizable = true, maximizable = true, minimizable = true;
    bool closable = true, visible = true, enabled = true, always_on_top = false;
    bool dark = false;
};

// Decoded pixels: rows of RGBA, top row first.
struct DecodedImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

// How long the exit waits for the pages' exit handlers.
inline constexpr std::chrono::milliseconds kUnloadLimit{1000};

class Backend {
  public:
    virtual ~Backend() = default;

    // Which form local origins take with this engine.
    virtual OriginForm origin_form() const = 0;
    // Whether the engine names the document that sent a message-channel
    // text. Where it does not, the program's own documents are given a
    // token to show with theirs.
    virtual bool names_message_senders() const = 0;

    // Runs the loop on the calling (main) thread: `on_ready` on its first
    // event; returns once quit() has been called.
    virtual void run(std::function<void()> on_ready) = 0;

    // Main thread: makes run() return.
    virtual void quit() = 0;

    // Where the system ends the session (Windows: log-off, shutdown) and may
    // end the process at any time after telling it: every window has been
    // closed as its close box closes it, then `finish` runs, and must end
    // the process. Elsewhere the session's end is a signal like any other.
    virtual void on_session_end(std::function<void()> finish) { (void)finish; }

    // Any thread, the main one included: queues `fn` to run on the main
    // thread, never at once and never on the calling thread.
    virtual void post(std::function<void()> fn) = 0;
    // Main thread: runs `fn` there once `delay` has passed, from the loop.
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

    // Main thread: creates a window and its web view from its settings and
    // set-up record, and navigates to the record's start URL. The Respond and
    // RunScript it hands the record's handlers are for the main thread only;
    // the shell carries calls from other threads there.
    virtual std::expected<void, std::string> create_window(const context::WindowSettings& settings,
                                                           const context::AppContext& context,
                                                           WebViewSetup setup,
                                                           WindowEvents events) = 0;

    // Main thread: hides every window, then unloads each web view's document
    // as a closed browser tab does, so that the page's exit handlers run
    // (visibilitychange to hidden, pagehide, unload; a beforeunload handler
    // neither asks the player nor vetoes). Comes back once all are unloaded,
    // or after `limit` at most: a hung page does not hold the exit.
    virtual void unload_documents(std::chrono::milliseconds limit) = 0;
    // Shows the window restored, raised and focused: a later start of the
    // program asked for it.
    virtual void present_window(const std::string& label) = 0;

    // Main thread: what the window with this label looks like now; nothing
    // when there is none.
    virtual std::optional<WindowInfo> window_info(const std::string& label) const = 0;
    // Main thread: the monitors, the primary one first.
    virtual std::vector<MonitorInfo> monitors() const = 0;
    virtual std::optional<std::pair<int, int>> cursor_position() const = 0;
    // Main thread: maximizes the window, or restores it when it is.
    virtual void toggle_maximize(const std::string& label) = 0;

    // Main thread: shows `bar` as the window's menu bar, in place of the one
    // it had; nothing removes it. The user's choices go to `activate`;
    // predefined entries act by themselves.
    virtual void set_window_menu(const std::string& label,
                                 std::optional<std::vector<MenuEntry>> bar,
                                 MenuActivate activate) = 0;
    // Main thread: shows `items` as a popup menu in the window, at a point
    // of its client area in logical pixels, or at the cursor.
    virtual void popup_menu(const std::string& label, std::vector<MenuEntry> items,
                            std::optional<std::pair<double, double>> at, MenuActivate activate) = 0;

    // Main thread: carries out the shell's answer to a failed engine for the
    // window's web view, after the caller has returned.
    virtual void recover(const std::string& label, Recovery what) = 0;
    // Main thread: asks the player whether to wait for a page that stopped
    // answering or to reload it, with `question` as the text. Reload is the
    // default; `answer` hears the choice (true: Reload), unless the question
    // is closed first. Closing it without a choice waits.
    virtual void ask_not_responding(const std::string& label, std::string question,
                                    std::function<void(bool reload)> answer) = 0;
    // Main thread: takes the question away, when one is shown.
    virtual void close_question(const std::string& label) = 0;

    // Any thread: decodes an image file's bytes (PNG, ICO and what else the
    // system's decoders read), or says why not.
    virtual std::expected<DecodedImage, std::string> decode_image(
        std::span<const std::uint8_t> bytes) const = 0;
};

// Creates the platform's event loop and window system.
std::expected<std::unique_ptr<Backend>, std::string> make_backend();

}  // namespace dh::host
