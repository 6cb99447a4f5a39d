/*
 * Builds the update service from what the running application holds and offers it to the shell as
 * a plugin. Initialization stores the parsed settings in the application state, then puts the
 * shell handle in a slot shared with the page commands. A command reads that slot when it runs and
 * passes the handle to service_for, which finds the settings again through it, so initialization
 * has to succeed first.
 */
#include "update/plugin.hpp"

#include <memory>
#include <optional>

#include "platform/fs.hpp"
#include "update/commands.hpp"
#include "update/settings.hpp"

namespace dh::update {

std::expected<UpdateService, UpdateError> service_for(const host::ShellHandle& app,
                                                      std::string_view bundle_marker,
                                                      ServiceOptions options) {
    // Always present: the updater is registered before the application is built.
    const auto* settings = app.state().get<UpdaterSettings>();
    if (settings == nullptr)
        return std::unexpected(
            UpdateError::of(UpdateErrorKind::Host, "updater settings are missing"));
    // These fields replace whatever the caller set; endpoints, target, headers and the like pass
    // through as given.
    options.bundle_marker = bundle_marker;
    options.current_args = app.args();
    // Both hooks copy the handle, because the service passes them on to the updates it finds,
    // which can outlive the reference `app`.
    options.before_exit = [app] { app.prepare_exit(); };
    options.post_to_main = [app](std::function<void()> fn) { app.post_to_main(std::move(fn)); };
    // Beside the web view's profile: the local data folder under the identifier.
    if (auto data = platform::local_data_dir()) {
        const std::string& id = app.context().config.identifier;
        const auto folder = *data / std::filesystem::path(std::u8string(id.begin(), id.end()));
        options.state_file = folder / "updater.json";
        options.handoff_file = folder / "handoff.json";
    }
    options.elevate = app.context().per_machine_install;
    options.require_signed_manifest = app.context().require_signed_manifest;
    if (std::string_view ca = app.context().update_ca; !ca.empty()) {
        // The capture moves the caller's hook out before the assignment replaces it. That hook
        // runs last, so it can still change the CA. `ca` is a view whose text must outlive the
        // service.
        options.configure_client =
            [ca, inner = std::move(options.configure_client)](ClientSettings& s) {
                s.ca_pem = std::string(ca);
                if (inner) inner(s);
            };
    }
    return build_update_service(*settings, app.context().identity, std::move(options));
}

host::Plugin updater_plugin(std::string_view bundle_marker) {
    // The commands need the running application, which initialization gives.
    auto app = std::make_shared<std::optional<host::ShellHandle>>();
    return host::Plugin{
        "updater",
        [app](host::ShellHandle& handle,
              const base::JsonDocument& config) -> std::expected<void, std::string> {
            // A settings error returns before the slot is filled, so the commands then report an
            // uninitialized updater.
            auto settings = init_updater_settings(config);
            if (!settings) return std::unexpected(settings.error().text());
            handle.state().manage(std::move(*settings));
            *app = handle;
            return {};
        },
        updater_commands([app, bundle_marker](
                             ServiceOptions extra) -> std::expected<UpdateService, UpdateError> {
            if (!*app)
                return std::unexpected(
                    UpdateError::of(UpdateErrorKind::Host, "the updater is not initialized"));
            return service_for(**app, bundle_marker, std::move(extra));
        }),
    };
}

}  // namespace dh::update
