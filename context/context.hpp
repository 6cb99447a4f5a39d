#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "context/assets.hpp"
#include "context/config.hpp"
#include "context/grants.hpp"

namespace dh::context {

// The build-time context: built once at start-up, read-only afterwards.
struct AppContext {
    AppConfig config;
    AppIdentity identity;
    AssetTable assets;
    PermissionGrants grants;
    std::optional<Icon> default_window_icon;
    std::optional<std::vector<std::string>> global_api_scripts;
    // PEM roots the update check trusts instead of the system's; empty in
    // every shipped build.
    std::string_view update_ca = {};
    // The Windows installers install for all users and need administrator
    // rights; else for the current user alone.
    bool per_machine_install = false;
    // Every release manifest must be signed, from the first start on.
    bool require_signed_manifest = false;
};

// The values a build flavour bakes in (see cmake/flavour.cmake).
struct BuildConstants {
    std::string_view site_url;  // the site root, e.g. "https://play.duskhollow.example"
    std::string_view update_endpoint;
    std::string_view update_pubkey;  // Base64 of the minisign public key file
    // The updater section as JSON text; when set it replaces the endpoint and the keys.
    std::optional<std::string_view> updater_config;
    AssetTable assets;
    Icon icon;
    // "__VIREO_BUNDLE_TYPE_VAR_" and the installer code; the packaging step
    // may rewrite the code in the finished executable.
    std::string_view bundle_marker;
    // PEM roots the update check trusts instead of the system's; empty
    // unless the flavour names a CA of its own (the loopback demo).
    std::string_view update_ca = {};
    bool per_machine_install = false;
    bool require_signed_manifest = false;
    // The release key to move to when the current one is lost or leaked;
    // empty when the build carries none.
    std::string_view update_next_pubkey = {};
};

// The program's identifier: its profile folder's name, and that of its
// one-copy-at-a-time guard.
inline constexpr std::string_view kIdentifier = "com.corvane.duskhollow";

// The constants of the flavour this executable was linked with.
const BuildConstants& flavour_constants();

// The updater's section of the configuration as the constants give it: the
// whole updater JSON when set, else the endpoint and the key.
base::JsonDocument updater_section(const BuildConstants& constants);

// The program's identity: name, version and package name.
AppIdentity app_identity();

// Fills every member from the constants. The only fallible steps (parsing the
// site URL, the version and the grants' window patterns) are fatal, since
// they work on constants.
AppContext build_context(const BuildConstants& constants);

}  // namespace dh::context
