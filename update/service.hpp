#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/rfc3339.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"
#include "context/config.hpp"
#include "update/error.hpp"
#include "update/http.hpp"
#include "update/manifest.hpp"
#include "update/settings.hpp"

namespace dh::update {

enum class InstallerKind { App, AppImage, Deb, Rpm, Msi, Nsis, Unknown };

// The kind the executable was packaged as, from its 27-character marker
// "__VIREO_BUNDLE_TYPE_VAR_" + code.
InstallerKind installer_kind_from_marker(std::string_view marker);
std::string_view installer_name(InstallerKind kind);

// Given the running version and the release, whether to offer it.
using VersionComparator =
    std::function<bool(const base::Version& current, const ReleaseManifest& release)>;

// What the builder may be given beside the settings. The program gives only
// the marker, the arguments, the before-exit action and the
// way to the main thread.
struct ServiceOptions {
    std::string_view bundle_marker;
    std::optional<std::vector<Endpoint>> endpoints;
    std::optional<std::string> target;
    HeaderMap headers;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::string> proxy;
    bool no_proxy = false;
    std::vector<std::string> installer_args;
    std::vector<std::string> current_args;
    VersionComparator version_comparator;
    ClientConfigHook configure_client;
    std::function<void()> before_exit;
    // Posts work to the main thread, where an update ends (always posted).
    std::function<void(std::function<void()>)> post_to_main;
    // Where the updater keeps its roll-out bucket and the highest signed
    // version seen; none: a bucket for this check alone, no replay memory.
    std::optional<std::filesystem::path> state_file;
    // The time a manifest's "expires" is compared with; the clock when unset.
    std::function<std::chrono::system_clock::time_point()> now;
    // Where each hand-off to an installer is recorded; none: not recorded.
    std::optional<std::filesystem::path> handoff_file;
    // The installers need administrator rights (a per-machine install): they
    // are started through the elevation prompt, before the program ends.
    bool elevate = false;
    // Every manifest must carry a valid signature, from the first check on
    // (release builds); else from the first signed manifest verified.
    bool require_signed_manifest = false;
};

// What the download and the installation carry over from the service.
struct CarriedSettings {
    HeaderMap headers;
    std::optional<std::string> proxy;
    bool no_proxy = false;
    bool accept_invalid_certs = false;
    bool accept_invalid_hostnames = false;
    std::string user_agent;
    // Plain http allowed: only when the configuration asks for it.
    bool insecure_transport = false;
    WindowsInstallMode install_mode = WindowsInstallMode::Passive;
    std::vector<std::string> installer_args;
    std::optional<std::vector<std::string>> current_args;
    std::filesystem::path install_dir;
    // The running executable, started again after a package install.
    std::filesystem::path executable;
    std::string app_name;
    // The Debian package name a .deb update must carry.
    std::string package_name;
    InstallerKind installer_kind = InstallerKind::Unknown;
    bool hand_off_at_once = false;
    // The installer starts the game again when it is done; not when the
    // player has closed it.
    bool start_again = true;
    // Runs on the main thread once the update's launch has started.
    std::function<void()> before_exit;
    // Posts work to the main thread, where an update ends (always posted).
    std::function<void(std::function<void()>)> post_to_main;
    ClientConfigHook configure_client;
    std::optional<std::filesystem::path> handoff_file;
    std::function<std::chrono::system_clock::time_point()> now;
    bool elevate = false;
};

struct UpdateService {
    base::Version current_version;
    std::vector<Endpoint> endpoints;
    std::string arch;
    std::string target;
    bool target_overridden = false;
    std::filesystem::path executable;
    InstallerKind installer_kind = InstallerKind::Unknown;
    std::optional<std::chrono::milliseconds> timeout;
    VersionComparator version_comparator;
    std::optional<std::filesystem::path> state_file;
    std::function<std::chrono::system_clock::time_point()> now;
    bool require_signed_manifest = false;
    // The build's release keys, in rotation order: "pubkey", then "nextPubkey".
    std::vector<std::string> release_keys;
    CarriedSettings carried;
};

struct AvailableUpdate {
    std::string current_version;
    std::string version;
    std::optional<base::OffsetDateTime> date;
    std::optional<std::string> body;
    std::string target;
    base::Url download_url;
    std::string signature;
    base::Json raw_json;
    // No check timeout is carried; only the page commands set one here.
    std::optional<std::chrono::milliseconds> timeout;
    CarriedSettings carried;
    // The release keys the installer must be signed by: the build's, less
    // any retired. Never an online key.
    std::vector<std::string> release_keys;
};

// The processor and system this program was built for.
std::string_view build_arch();
std::string_view build_os();

std::expected<UpdateService, UpdateError> build_update_service(const UpdaterSettings& settings,
                                                               const context::AppIdentity& identity,
                                                               ServiceOptions options);

// The User-Agent of every updater request: the program's own version.
std::string updater_user_agent(const base::Version& version);

// A client for one attempt, built as the check and the download both need.
std::expected<HttpClient, UpdateError> make_client(
    const CarriedSettings& carried, std::optional<std::chrono::milliseconds> timeout);

// One endpoint's URL with its placeholders filled in.
std::string fill_url_template(std::string_view endpoint, const base::Version& current,
                              std::string_view target, std::string_view arch,
                              std::string_view installer);

// The largest release manifest read; a longer body is a failed request.
constexpr std::size_t kMaxManifestBytes = 4u << 20;

// Asks the endpoints in order; no update is nothing.
asio::awaitable<std::expected<std::optional<AvailableUpdate>, UpdateError>> check(
    const UpdateService& service);

}  // namespace dh::update
