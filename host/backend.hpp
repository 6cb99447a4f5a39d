#pragma once

// The window system behind the shell. One implementation per platform
// (host/gtk, host/win32); nothing here names a native type.

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "context/context.hpp"

namespace dh::host {

class Backend {
  public:
    virtual ~Backend() = default;

    // Runs the loop on the calling (main) thread: `on_ready` on its first
    // event; returns once the last window has been closed.
    virtual void run(std::function<void()> on_ready) = 0;

    // Any thread: runs `fn` on the main thread.
    virtual void post(std::function<void()> fn) = 0;

    // Main thread: creates a window and its web view from its settings.
    virtual std::expected<void, std::string> create_window(const context::WindowSettings& settings,
                                                           const context::AppContext& context) = 0;

    // Main thread: hides every window; failures are ignored.
    virtual void hide_windows() = 0;
};

// Creates the platform's event loop and window system.
std::expected<std::unique_ptr<Backend>, std::string> make_backend();

}  // namespace dh::host
