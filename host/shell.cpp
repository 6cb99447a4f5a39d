#include "host/shell.hpp"

#include <array>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "base/z85.hpp"
#include "host/backend.hpp"
#include "platform/fatal.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace dh::host {

namespace detail {
struct Shared {
    std::optional<context::AppContext> context;
    StateStore state;
    std::vector<std::string> args;
    InvokeKey key;
    std::unique_ptr<Backend> backend;
    SetupHook setup;
    std::thread::id main_thread;
};
}  // namespace detail

InvokeKey draw_invoke_key() {
    std::array<std::byte, 16> raw;
    platform::random_bytes(raw);
    auto text = base::z85_encode({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    return InvokeKey{std::move(*text)};
}

Assembly Assembly::with_defaults() {
    Assembly a;
    a.key_ = draw_invoke_key();
    return a;
}

Assembly& Assembly::plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
}

Assembly& Assembly::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

const context::AppContext& ShellHandle::context() const {
    return *s_->context;
}
const StateStore& ShellHandle::state() const {
    return s_->state;
}
StateStore& ShellHandle::state() {
    return s_->state;
}
const std::vector<std::string>& ShellHandle::args() const {
    return s_->args;
}
const InvokeKey& ShellHandle::invoke_key() const {
    return s_->key;
}

void ShellHandle::run_on_main(std::function<void()> fn) const {
    s_->backend->post(std::move(fn));
}

void ShellHandle::prepare_exit() const {
    // Nothing is held on behalf of pages yet; the windows are hidden on the
    // thread that owns them.
    if (std::this_thread::get_id() == s_->main_thread) {
        s_->backend->hide_windows();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    auto shared = s_;
    run_on_main([shared, done] {
        shared->backend->hide_windows();
        done->set_value();
    });
    // A main thread that is stuck must not keep the installer from starting.
    future.wait_for(std::chrono::seconds(5));
}

std::expected<App, std::string> App::build(Assembly assembly, context::AppContext context,
                                           std::vector<std::string> args) {
    auto backend = make_backend();
    if (!backend) return std::unexpected(backend.error());
    auto s = std::make_shared<detail::Shared>();
    s->context.emplace(std::move(context));
    s->args = std::move(args);
    s->key = std::move(assembly.key_);
    s->backend = std::move(*backend);
    s->setup = std::move(assembly.setup_);
    s->main_thread = std::this_thread::get_id();
    ShellHandle handle(s);
    for (auto& plugin : assembly.plugins_) {
        auto it = s->context->config.plugins.find(plugin.name);
        static const base::JsonDocument none{base::Json(nullptr), {}};
        const base::JsonDocument& config =
            it == s->context->config.plugins.end() ? none : it->second;
        if (plugin.initialize) {
            if (auto ok = plugin.initialize(handle, config); !ok)
                return std::unexpected("failed to initialize plugin `" + plugin.name +
                                       "`: " + ok.error());
        }
    }
    return App(std::move(s));
}

void App::run() {
    auto s = s_;
    s->backend->run([s] {
        for (const auto& window : s->context->config.windows) {
            if (!window.create) continue;
            if (auto ok = s->backend->create_window(window, *s->context); !ok)
                platform::fatal("Failed to setup app: " + ok.error());
        }
        if (s->setup) {
            ShellHandle handle(s);
            if (auto ok = s->setup(handle); !ok)
                platform::fatal("Failed to setup app: " + ok.error());
        }
    });
    // The last window is gone: the exit request is never vetoed.
    ShellHandle(s).prepare_exit();
    platform::exit_process(0);
}

}  // namespace dh::host
