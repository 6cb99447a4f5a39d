#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "context/context.hpp"
#include "host/bridge/bridge.hpp"
#include "host/state.hpp"

namespace dh::host {

// The run's key that page-to-host calls must carry: 16 random bytes in Z85.
struct InvokeKey {
    std::string text;
};
InvokeKey draw_invoke_key();

class ShellHandle;

// An addition to the shell: its name, what it does while the application is
// built (given its entry of the context's plugin settings, null when there is
// none), and the commands pages may call as "plugin:<name>|<command>".
struct Plugin {
    std::string name;
    std::function<std::expected<void, std::string>(ShellHandle& app,
                                                   const base::JsonDocument& config)>
        initialize;
    bridge::CommandGroup commands;
};

// Runs once on the main thread after the configured windows exist.
using SetupHook = std::function<std::expected<void, std::string>(ShellHandle& app)>;

namespace detail {
struct Shared;
}

// What the program hands to the shell before starting it.
class Assembly {
  public:
    // The shell's defaults; draws the run's invoke key.
    static Assembly with_defaults();

    Assembly& plugin(Plugin p);
    Assembly& setup(SetupHook hook);
    // The installer kind the program was packaged as ("msi", "nsis", ...),
    // as pages may ask for it; none when unknown.
    Assembly& bundle_type(std::optional<std::string> kind);
    const InvokeKey& invoke_key() const { return key_; }

  private:
    friend class App;
    Assembly() = default;
    InvokeKey key_;
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    std::optional<std::string> bundle_type_;
};

// The running application's handle: cheap to copy, usable from any thread.
class ShellHandle {
  public:
    const context::AppContext& context() const;
    const StateStore& state() const;
    StateStore& state();
    // The command-line arguments as captured at start-up, program first.
    const std::vector<std::string>& args() const;
    const InvokeKey& invoke_key() const;

    // The clean-up before exit: hides every window and unloads its page (see
    // Backend::unload_documents), then releases what is held for pages. From
    // another thread it waits for the main thread to do it.
    void prepare_exit() const;

    // Any thread: posts `fn` to the main thread, to run later even when
    // called from it (work that must not run inside the caller).
    // Shared::run_or_post_to_main and Bridge::run_or_post_to_main run it at
    // once when called on the main thread.
    void post_to_main(std::function<void()> fn) const;

    // Any thread: brings the windows forward, restored, raised and focused.
    void present() const;
    // Any thread: whether the clean-up before exit has begun.
    bool exiting() const;
    // Any thread: whether the player's own input (a key, a click, a touch)
    // has reached a page in this run.
    bool player_has_played() const;
    // Any thread: `fn` runs on the main thread when the player closes the
    // last window, once its page has unloaded and before the process ends;
    // not when the session ends (log-off, shut-down). A later call replaces
    // an earlier one.
    void at_close(std::function<void()> fn) const;

  private:
    friend class App;
    explicit ShellHandle(std::shared_ptr<detail::Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::Shared> s_;
};

class App {
  public:
    // Creates the event loop and window system and initializes the plugins.
    // Must run on the main thread.
    static std::expected<App, std::string> build(Assembly assembly, context::AppContext context,
                                                 std::vector<std::string> args);

    // Runs the event loop; never returns. The process ends with code 0 once
    // the last window has been closed.
    [[noreturn]] void run();

    ShellHandle handle() const { return ShellHandle(s_); }

  private:
    explicit App(std::shared_ptr<detail::Shared> s) : s_(std::move(s)) {}
    std::shared_ptr<detail::Shared> s_;
};

}  // namespace dh::host
