#include "update/plugin.hpp"

#include "update/settings.hpp"

namespace dh::update {

host::Plugin updater_plugin() {
    return host::Plugin{
        "updater",
        [](host::ShellHandle& app,
           const base::JsonDocument& config) -> std::expected<void, std::string> {
            auto settings = init_updater_settings(config);
            if (!settings) return std::unexpected(settings.error().text());
            app.state().manage(std::move(*settings));
            return {};
        },
        // The page commands come with the updater's page side.
        {},
    };
}

}  // namespace dh::update
