/*
 * Assembles the program's host and runs it: App::build wires backend, bridge, command groups and
 * plugins around one Shared record, and App::run creates the configured windows inside the
 * backend's loop, then exits the process. Page requests and messages arrive through the callbacks
 * made in make_setup, go to the bridge or the asset table, and their replies are brought back to
 * the main thread. App and the ShellHandles own Shared together, while the callbacks set up in
 * build and make_setup hold it weakly, since it owns the backend and bridge that receive them.
 */
#include "host/shell.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "base/z85.hpp"
#include "host/backend.hpp"
#include "host/bridge/scripts.hpp"
#include "host/commands/app.hpp"
#include "host/commands/image.hpp"
#include "host/commands/menu.hpp"
#include "host/commands/path.hpp"
#include "host/commands/window.hpp"
#include "host/origin.hpp"
#include "host/registry.hpp"
#include "host/scheme/assets.hpp"
#include "platform/diagnostics.hpp"
#include "platform/fatal.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"

namespace dh::host {

namespace detail {
// The state that App, its handles and the callbacks share. Members are destroyed in reverse order,
// so the bridge, whose command groups are made with a reference to the backend, goes before the
// backend.
struct Shared {
    std::optional<context::AppContext> context;
    StateStore state;
    std::vector<std::string> args;
    InvokeKey key;
    // Only the program's own documents get it, where the engine does not
    // name a message's sender: empty elsewhere.
    std::string local_token;
    std::unique_ptr<Backend> backend;
    SetupHook setup;
    // The thread that called App::build.
    std::thread::id main_thread;
    WindowRegistry windows;  // main thread only
    std::unique_ptr<bridge::Bridge> bridge;
    std::optional<bridge::PageScripts> scripts;  // per https form, rendered once
    std::optional<bridge::PageScripts> https_scripts;
    commands::EmitEvent emit_event;  // main thread

    // Any thread: runs `fn` on the main thread, at once when already there,
    // else posted. The usual choice; ShellHandle::post_to_main always posts.
    void run_or_post_to_main(std::function<void()> fn) {
        if (std::this_thread::get_id() == main_thread)
            fn();
        else
            backend->post(std::move(fn));
    }

    // Set by player input in any window and not cleared again.
    std::atomic<bool> played{false};
    std::mutex closing_mutex;
    std::function<void()> closing;  // guarded by closing_mutex

    // The clean-up before exit: every window hides and its page unloads (a
    // game saves in its exit handlers), then what pages hold goes.
    std::atomic<bool> exiting{false};

    // Must run on the main thread. The flag is raised first, so exiting() is already true while
    // pages unload, and the bridge is cleared last, so it is still there for their exit handlers.
    // It may run twice, once through a handle and again from finish.
    void prepare_exit() {
        exiting = true;
        backend->unload_documents(kUnloadLimit);
        bridge->clear();
    }
};
}  // namespace detail

// Sixteen random bytes become 20 characters, as Z85 writes every 4 bytes as 5. Z85 needs a length
// divisible by 4, which 16 meets, so the result is used without a check.
InvokeKey draw_invoke_key() {
    std::array<std::byte, 16> raw;
    platform::random_bytes(raw);
    auto text = base::z85_encode({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    return InvokeKey{std::move(*text)};
}

// Each call draws a new key, which build moves into Shared and hands to the bridge and the page
// scripts.
Assembly Assembly::with_defaults() {
    Assembly a;
    a.key_ = draw_invoke_key();
    return a;
}

// Order counts: build adds and initializes plugins in the order given here.
Assembly& Assembly::plugin(Plugin p) {
    plugins_.push_back(std::move(p));
    return *this;
}

Assembly& Assembly::bundle_type(std::optional<std::string> kind) {
    bundle_type_ = std::move(kind);
    return *this;
}

// Holds one hook, so a second call replaces the first. It runs in App::run, after the configured
// windows are created.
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

void ShellHandle::post_to_main(std::function<void()> fn) const {
    s_->backend->post(std::move(fn));
}

// The labels are read in the posted task because the registry belongs to the main thread. The weak
// pointer keeps a queued task from holding the record alive.
void ShellHandle::present() const {
    std::weak_ptr<detail::Shared> weak = s_;
    post_to_main([weak] {
        if (auto s = weak.lock())
            for (const std::string& label : s->windows.labels()) s->backend->present_window(label);
    });
}

bool ShellHandle::exiting() const {
    return s_->exiting;
}

bool ShellHandle::player_has_played() const {
    return s_->played;
}

// Keeps one function: a later call replaces the earlier one, and an empty one cancels it.
void ShellHandle::at_close(std::function<void()> fn) const {
    std::lock_guard lock(s_->closing_mutex);
    s_->closing = std::move(fn);
}

void ShellHandle::prepare_exit() const {
    // Done on the thread that owns the windows and the web views.
    if (std::this_thread::get_id() == s_->main_thread) {
        // Posting and waiting here would block the very thread that has to run the task.
        s_->prepare_exit();
        return;
    }
    // Shared, because the task may still run after the wait below has given up and this function
    // has returned. It also keeps the lambda copyable, which std::function requires and a bare
    // promise would prevent.
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    // Held strongly, unlike in present, so a late task still finds the record.
    auto shared = s_;
    post_to_main([shared, done] {
        shared->prepare_exit();
        done->set_value();
    });
    // A main thread that is stuck must not keep the installer from starting.
    future.wait_for(std::chrono::seconds(5));
}

// Call it on the thread that will call run, since it records its own as the main one. An error
// means that the backend could not be made or a plugin failed to initialize; no window has been
// created by then. Context, key and token must be in place before the bridge and the scripts that
// take them.
std::expected<App, std::string> App::build(Assembly assembly, context::AppContext context,
                                           std::vector<std::string> args) {
    auto backend = make_backend();
    if (!backend) return std::unexpected(backend.error());
    auto s = std::make_shared<detail::Shared>();
    s->context.emplace(std::move(context));
    s->args = std::move(args);
    // Members are moved out of assembly one by one; its bundle type and plugins are still read
    // below.
    s->key = std::move(assembly.key_);
    s->backend = std::move(*backend);
    s->setup = std::move(assembly.setup_);
    s->main_thread = std::this_thread::get_id();
    // A separate draw, so the token is independent of the invoke key.
    if (!s->backend->names_message_senders()) s->local_token = draw_invoke_key().text;
    // A strong pointer in the callbacks below would form a cycle with the record that owns the
    // bridge, and neither would be freed.
    std::weak_ptr<detail::Shared> weak = s;
    s->bridge = std::make_unique<bridge::Bridge>(
        s->key.text, s->context->grants,
        [weak](std::function<void()> fn) {
            if (auto shared = weak.lock()) shared->run_or_post_to_main(std::move(fn));
        },
        s->local_token);
    s->bridge->add_group("app", commands::app_commands(*s->context, assembly.bundle_type_));
    // Yields the event commands and also the emit function, which menu and file drag events use.
    auto events = commands::event_commands(*s->bridge);
    s->emit_event = std::move(events.emit_to);
    s->bridge->add_group("event", std::move(events.commands));
    s->bridge->add_group("resources", commands::resources_commands());
    s->bridge->add_group("path", commands::path_commands(s->context->config.identifier));
    // Gives a copy of the labels, or an empty list once the record is gone. It reads the registry
    // directly, so it must be called on the main thread.
    commands::WindowLabels labels = [weak] {
        auto shared = weak.lock();
        return shared ? shared->windows.labels() : std::vector<std::string>{};
    };
    s->bridge->add_group("window", commands::window_commands(*s->backend, labels));
    s->bridge->add_group("webview", commands::webview_commands(*s->backend, labels));
    s->bridge->add_group("image", commands::image_commands(*s->backend));
    s->bridge->add_group(
        "menu", commands::menu_commands(*s->bridge, *s->backend, labels,
                                        [weak](const std::string& event, const base::Json& payload,
                                               const std::string& target) {
                                            if (auto shared = weak.lock())
                                                shared->emit_event(event, payload, target);
                                        }));
    // Every group is added before the first plugin is initialized, so an initialize function finds
    // them all in place.
    for (auto& plugin : assembly.plugins_) s->bridge->add_group(plugin.name, plugin.commands);
    const OriginForm form = s->backend->origin_form();
    // Both forms are rendered up front; make_setup picks one per window by use_https_scheme.
    s->scripts.emplace(s->key.text, form, false, s->local_token);
    s->https_scripts.emplace(s->key.text, form, true, s->local_token);
    ShellHandle handle(s);
    for (auto& plugin : assembly.plugins_) {
        auto it = s->context->config.plugins.find(plugin.name);
        // A plugin without a section in the config gets a JSON null. Static, so the reference
        // stays valid after build returns.
        static const base::JsonDocument none{base::Json(nullptr), {}};
        const base::JsonDocument& config =
            it == s->context->config.plugins.end() ? none : it->second;
        // A plugin may leave initialize empty. The first failure ends build, and later plugins are
        // not initialized.
        if (plugin.initialize) {
            if (auto ok = plugin.initialize(handle, config); !ok)
                return std::unexpected("failed to initialize plugin `" + plugin.name +
                                       "`: " + ok.error());
        }
    }
    return App(std::move(s));
}

namespace {

std::string file_drag_event(FileDrag::Kind kind) {
    switch (kind) {
        case FileDrag::Kind::Enter:
            return "vireo://drag-enter";
        case FileDrag::Kind::Over:
            return "vireo://drag-over";
        case FileDrag::Kind::Drop:
            return "vireo://drag-drop";
        case FileDrag::Kind::Leave:
            break;
    }
    return "vireo://drag-leave";
}

// Leave gives null, Over the position alone, Enter and Drop the position and the paths.
base::Json file_drag_payload(const FileDrag& drag) {
    if (drag.kind == FileDrag::Kind::Leave) return nullptr;
    base::Json out = base::Json::object();
    if (drag.kind != FileDrag::Kind::Over) out["paths"] = drag.paths;
    out["position"] = {{"x", drag.x}, {"y", drag.y}};
    return out;
}

// The set-up record of one window's web view: its origins and the local
// asset scheme, with answers carried to the main thread whoever gives them.
std::expected<WebViewSetup, std::string> make_setup(const std::shared_ptr<detail::Shared>& s,
                                                    const context::WindowSettings& window) {
    WebViewSetup setup;
    setup.label = window.label;
    auto profile = profile_folder(window, *s->context);
    if (!profile) return std::unexpected(profile.error());
    setup.profile = std::move(*profile);
    setup.local_origin =
        local_origin(kAssetScheme, s->backend->origin_form(), window.use_https_scheme);
    setup.start_url = start_url(window, setup.local_origin);
    setup.window_origin = host::window_origin(setup.start_url, window.use_https_scheme);
    std::weak_ptr<detail::Shared> weak = s;
    // The bridge: its endpoint, its message channel and its page scripts.
    setup.schemes.push_back({"ipc",
                             [weak, label = window.label](WebRequest request, Respond respond) {
                                 if (auto shared = weak.lock())
                                     shared->bridge->answer_http(label, std::move(request),
                                                                 std::move(respond));
                             },
                             true});
    // The label is fixed in the callback, so the bridge learns the window from the host and not
    // from the message.
    setup.on_message = [weak, label = window.label](std::string url, std::string message,
                                                    RunScript reply, ReplyData answer) {
        if (auto shared = weak.lock())
            shared->bridge->answer_message(label, std::move(url), std::move(message),
                                           std::move(reply), std::move(answer));
    };
    setup.on_player_input = [weak] {
        if (auto shared = weak.lock()) shared->played = true;
    };
    setup.on_new_document = [weak, label = window.label] {
        if (auto shared = weak.lock()) shared->bridge->navigated(label);
    };
    // Otherwise on_file_drag stays empty, and calling an empty std::function throws.
    if (window.drag_drop_enabled)
        setup.on_file_drag = [weak, label = window.label](FileDrag drag) {
            if (auto shared = weak.lock())
                shared->emit_event(file_drag_event(drag.kind), file_drag_payload(drag), label);
        };
    // A crashed or hung page: decided here, carried out by the backend.
    const std::string app = s->context->config.product_name.value_or(window.title);
    // Once this function returns, the on_renderer callback is the watch's one strong owner, so the
    // watch lives as long as that callback. The hand for the time is left at its default, the
    // steady clock.
    auto watch = std::make_shared<RendererWatch>(RendererWatch::Hands{
        .recover =
            [weak, label = window.label](Recovery what) {
                if (auto shared = weak.lock()) shared->backend->recover(label, what);
            },
        .ask =
            [weak, label = window.label,
             question = not_responding_text(app)](std::function<void(bool)> answer) {
                if (auto shared = weak.lock())
                    shared->backend->ask_not_responding(label, question, std::move(answer));
            },
        .close_question =
            [weak, label = window.label] {
                if (auto shared = weak.lock()) shared->backend->close_question(label);
            },
        .later =
            [weak](std::chrono::milliseconds delay, std::function<void()> fn) {
                if (auto shared = weak.lock()) shared->backend->post_after(delay, std::move(fn));
            },
        .log = [](const std::string& line) { platform::write_stderr(line + "\n"); },
    });
    setup.on_renderer = [watch](RendererEvent event) { watch->report(event); };
    const bridge::PageScripts& scripts = *(window.use_https_scheme ? s->https_scripts : s->scripts);
    setup.init_scripts = scripts.for_webview(window.label, window.label);
    setup.local_init_scripts = scripts.for_local_documents();
    setup.schemes.push_back(
        {std::string(kAssetScheme),
         [weak, origin = setup.window_origin](WebRequest request, Respond respond) {
             auto shared = weak.lock();
             if (!shared) return;
             respond(answer_asset_request(request, shared->context->assets, origin));
         }});
    // Backends answer on the main thread; handlers may answer from any.
    for (SchemeBinding& scheme : setup.schemes)
        scheme.handle = [weak, handle = std::move(scheme.handle)](WebRequest request,
                                                                  Respond respond) {
            // An answer given on the main thread goes through at once, any other by a posted task.
            // The loop wraps the schemes already in the list, so a new one has to be pushed before
            // it.
            handle(std::move(request), [weak, respond](WebResponse response) {
                if (auto shared = weak.lock())
                    shared->run_or_post_to_main(
                        [respond, r = std::move(response)]() mutable { respond(std::move(r)); });
            });
        };
    // Replies to messages get the same treatment. The old callback is moved into the capture
    // before the new one is assigned, so the wrapper calls the original and not itself.
    if (setup.on_message)
        setup.on_message = [weak, handle = std::move(setup.on_message)](
                               std::string url, std::string message, RunScript reply,
                               ReplyData answer) {
            handle(
                std::move(url), std::move(message),
                [weak, reply](std::string script) {
                    if (auto shared = weak.lock())
                        shared->run_or_post_to_main(
                            [reply, script = std::move(script)] { reply(script); });
                },
                std::move(answer));
        };
    return setup;
}

// The last window is gone: the exit request is never vetoed. On the main
// thread, where both ways out come. What waits for the player's close runs
// then, but not when the session ends: nothing new starts while the system
// shuts down.
[[noreturn]] void finish(const std::shared_ptr<detail::Shared>& s, bool session_end) {
    // Comes first, so that pages have had their chance to save before closing runs.
    s->prepare_exit();
    std::function<void()> closing;
    {
        // Taken out under the lock but called outside it, so closing may itself call at_close
        // without a deadlock.
        std::lock_guard lock(s->closing_mutex);
        closing = std::move(s->closing);
    }
    if (closing && !session_end) closing();
    platform::exit_process(0);
}

}  // namespace

// Does not return: the end of the loop leads to finish, which exits the process. The callbacks
// here can therefore hold the record strongly, as the cycle with the backend never has to be
// undone.
void App::run() {
    auto s = s_;
    // The session's end closes every window, then ends as the last closed
    // window ends the loop.
    s->backend->on_session_end([s] { finish(s, true); });
    s->backend->run([s] {
        for (const auto& window : s->context->config.windows) {
            if (!window.create) continue;
            // A reference here, but the lambdas capture it by copy and so own their string.
            const std::string& label = window.label;
            WindowEvents events{[s, label] { s->windows.add(label); },
                                [s, label,
                                 origin = local_origin(kAssetScheme, s->backend->origin_form(),
                                                       window.use_https_scheme)](RunScript run) {
                                    s->bridge->attach(label, std::move(run), origin);
                                },
                                [s, label] { s->bridge->detach(label); },
                                [s, label] {
                                    // remove is true when it took out the last label and false for
                                    // one not listed, so a repeated close does not quit again.
                                    s->bridge->detach(label);
                                    // The last window closed ends the loop.
                                    if (s->windows.remove(label)) s->backend->quit();
                                }};
            auto setup = make_setup(s, window);
            // fatal_startup must not return, as *setup is used right after.
            if (!setup) platform::fatal_startup("Failed to setup app: " + setup.error());
            if (auto ok = s->backend->create_window(window, *s->context, std::move(*setup),
                                                    std::move(events));
                !ok)
                platform::fatal_startup("Failed to setup app: " + ok.error());
        }
        // Runs once the windows marked for creation are made; a failure is as fatal as that of a
        // window.
        if (s->setup) {
            ShellHandle handle(s);
            if (auto ok = s->setup(handle); !ok)
                platform::fatal_startup("Failed to setup app: " + ok.error());
        }
    });
    // The loop has ended without a session end, so a function left with at_close runs.
    finish(s, false);
}

}  // namespace dh::host
