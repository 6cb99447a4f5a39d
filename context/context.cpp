/*
 * Turns a build's constants into the AppContext. build_context assembles the configuration first,
 * with the window from main_window and the plugin section from updater_section, then adds the
 * identity and the permission grants and moves the parts into the result. Steps that can fail go
 * through or_fatal, so callers get a complete context and no error value to check.
 */
#include "context/context.hpp"

#include "platform/fatal.hpp"

namespace dh::context {
namespace {

template <typename T>
T or_fatal(std::expected<T, std::string> value, std::string_view what) {
    // This relies on fatal not returning: the next line reads the value, which a failed result
    // does not hold.
    if (!value) platform::fatal(std::string(what) + ": " + value.error());
    return std::move(*value);
}

WindowSettings main_window(const base::Url& site) {
    WindowSettings w;
    // build_permission_grants uses this label as its window pattern; change one without the other
    // and the window matches no grant.
    w.label = "main";
    w.create = true;
    w.url.kind = WindowUrl::Kind::External;
    w.url.url = site;
    w.title = "Duskhollow Gaming";
    w.width = 1280;
    w.height = 800;
    w.min_width = 400;
    w.min_height = 600;
    w.zoom_hotkeys_enabled = false;
    w.drag_drop_enabled = true;
    return w;
}

}  // namespace

base::JsonDocument updater_section(const BuildConstants& c) {
    if (c.updater_config) {
        return or_fatal(base::parse_json(*c.updater_config), "invalid updater configuration");
    }
    base::Json inner = base::Json::object();
    inner["endpoints"] = base::Json::array({std::string(c.update_endpoint)});
    inner["pubkey"] = std::string(c.update_pubkey);
    // Without a next key the member is left out altogether, not written as an empty string.
    if (!c.update_next_pubkey.empty()) inner["nextPubkey"] = std::string(c.update_next_pubkey);
    return base::JsonDocument{std::move(inner), {}};
}

AppIdentity app_identity() {
    AppIdentity identity;
    identity.name = "Duskhollow";
    identity.version = or_fatal(base::Version::parse(DH_APP_VERSION), "invalid package version");
    identity.package_name = "duskhollow";
    return identity;
}

AppContext build_context(const BuildConstants& c) {
    AppConfig config;
    config.product_name = "Duskhollow";
    config.version = DH_APP_VERSION;
    config.identifier = std::string(kIdentifier);
    config.windows.push_back(
        main_window(or_fatal(base::Url::parse(c.site_url), "invalid site URL")));
    config.dev_url = or_fatal(base::Url::parse(c.site_url), "invalid site URL");
    config.frontend_dist = "./dist";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                           "icons/icon.icns", "icons/icon.ico"};
    config.plugins.emplace("updater", updater_section(c));

    AppIdentity identity = app_identity();

    // The values follow AppContext's member order. The last two are both bool, so swapping them
    // would still compile; the nullopt leaves global_api_scripts unset.
    return AppContext{
        std::move(config),
        std::move(identity),
        c.assets,
        or_fatal(build_permission_grants(), "invalid permission grants"),
        c.icon,
        std::nullopt,
        c.update_ca,
        c.per_machine_install,
        c.require_signed_manifest,
    };
}

}  // namespace dh::context
