#include "src/lib/startup.hpp"

#include <optional>

#include "context/context.hpp"
#include "host/runtime.hpp"
#include "host/shell.hpp"
#include "platform/diagnostics.hpp"
#include "platform/fatal.hpp"
#include "platform/instance.hpp"
#include "platform/process.hpp"
#include "platform/thread.hpp"
#include "src/lib/update_task.hpp"
#include "update/install.hpp"
#include "update/plugin.hpp"
#include "update/settings.hpp"

#if defined(__linux__)
#include "update/deb.hpp"
#endif

namespace dh::app {

#if defined(__linux__)
namespace {

// The privileged step's trust: this build's updater key and identity.
std::expected<update::PackageTrust, std::string> compiled_package_trust() {
    auto settings =
        update::read_updater_settings(context::updater_section(context::flavour_constants()));
    if (!settings) return std::unexpected(settings.error());
    auto identity = context::app_identity();
    std::vector<std::string> keys = {settings->pubkey};
    if (settings->next_pubkey) keys.push_back(*settings->next_pubkey);
    return update::PackageTrust{std::move(keys), identity.package_name, identity.version};
}

}  // namespace
#endif

void start(int argc, char** argv) {
#if defined(__linux__)
    // Started by pkexec as the privileged step of a package update: no
    // window, no settings, nothing but the checked install.
    if (argc >= 2 && argv[1] == update::kPackageHelperFlag) {
        auto trust = compiled_package_trust();
        if (!trust) {
            platform::write_stderr("E: the update settings: " + trust.error() + "\n");
            platform::exit_process(1);
        }
        platform::exit_process(update::package_helper({argv, argv + argc}, *trust));
    }
#endif
#if defined(_WIN32)
    // Started by the installer, which runs as administrator: the game comes
    // back as the desktop's user instead. Read from the wide command line:
    // wmain hands no narrow arguments on.
    if (auto args = platform::command_line_arguments();
        args.size() >= 2 && args[1] == update::kRestartAsUserFlag)
        platform::exit_process(update::restart_as_user(args));
#endif
    platform::init_process();
    platform::set_thread_name("main");

    // One game at a time: a later start brings the first copy's window
    // forward and ends, before it has a window, a web view or an update
    // task, so two starts never run two updates. Its arguments are dropped.
    static platform::SingleInstance instance = platform::SingleInstance::take(context::kIdentifier);
    if (instance.role() == platform::SingleInstance::Role::Handed) platform::exit_process(0);
    platform::set_command_line_arguments(argc, argv);

    // 1-3: the shell's defaults (and the run's invoke key), the updater, the hook.
    auto assembly = host::Assembly::with_defaults();
    const std::string_view marker = context::flavour_constants().bundle_marker;
    assembly.plugin(update::updater_plugin(marker));
    if (auto kind = update::installer_kind_from_marker(marker);
        kind != update::InstallerKind::Unknown)
        assembly.bundle_type(std::string(update::installer_name(kind)));
    assembly.setup([](host::ShellHandle& app) -> std::expected<void, std::string> {
        instance.serve([app] { app.present(); }, [app] { return app.exiting(); });
        // Detached: nothing waits for the check, cancels it or reads its result.
        host::spawn(update_task(app));
        return {};
    });

    // 4: the context is built on a thread with a big stack; main waits.
    std::optional<context::AppContext> context;
    auto built = platform::run_on_big_stack(8 * 1024 * 1024, [&] {
        platform::set_thread_name("context");
        context.emplace(context::build_context(context::flavour_constants()));
    });
    if (!built)
        platform::fatal_startup("unable to create thread with 8MiB stack: " + built.error());

    // 5-6: build and run.
    auto app = host::App::build(std::move(assembly), std::move(*context),
                                platform::command_line_arguments());
    if (!app) platform::fatal_startup("error while running vireo application: " + app.error());
    app->run();
}

}  // namespace dh::app
