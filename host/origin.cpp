/*
 * Builds the addresses a window works with and the folder for its web view's profile. A window's
 * local origin feeds start_url, whose result in turn feeds window_origin, so the three are meant
 * to be called in that order. to_scheme_form goes the other way, turning an intercepted host URL
 * back into its scheme form. The functions share no state, and only profile_folder touches the
 * disk.
 */
#include "host/origin.hpp"

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "platform/fs.hpp"

namespace dh::host {
namespace {

std::string lower(std::string_view s) {
    return base::ascii_lowered(s);
}

// Only `s` is lowered, so `prefix` must already be lower case or it can never match.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && lower(s.substr(0, prefix.size())) == prefix;
}

// The scheme of a URL text: letters, digits, "+", "-", "." before the first
// ":", starting with a letter; empty when there is none.
std::string scheme_of(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string_view s = url.substr(0, colon);
    // The cast matters: std::isalpha is undefined for a negative char, which a non-ASCII byte may
    // be.
    if (!std::isalpha(static_cast<unsigned char>(s[0]))) return {};
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    return lower(s);
}

}  // namespace

std::string local_origin(std::string_view scheme, OriginForm form, bool https) {
    if (form == OriginForm::CustomScheme) return std::string(scheme) + "://localhost";
    return std::string(https ? "https://" : "http://") + std::string(scheme) + ".localhost";
}

std::string start_url(const context::WindowSettings& window, std::string_view local_origin) {
    if (window.url.kind != context::WindowUrl::Kind::App && window.url.url)
        return window.url.url->text();
    std::string_view path = window.url.app_path;
    // Drops one leading slash because the join below adds its own: "/index.html" and "index.html"
    // both end in "/index.html".
    if (path.starts_with('/')) path.remove_prefix(1);
    return std::string(local_origin) + "/" + std::string(path);
}

std::string window_origin(std::string_view start_url, bool use_https_scheme) {
    std::string scheme = scheme_of(start_url);
    if (scheme == "http" || scheme == "https") {
        auto url = base::Url::parse(start_url);
        if (!url || url->host().empty()) return "null";
        std::string origin = scheme + "://" + lower(url->host());
        auto port = url->port();
        const char* default_port = scheme == "http" ? "80" : "443";
        if (port && *port != default_port) origin += ":" + *port;
        return origin;
    }
    return std::string(use_https_scheme ? "https://" : "http://") + scheme + ".localhost";
}

std::string to_scheme_form(std::string_view url, std::string_view scheme) {
    for (std::string_view http : {"http://", "https://"}) {
        // The prefix stops after the dot, so what follows it, "localhost/x", becomes the host and
        // path of the result.
        std::string prefix = std::string(http) + lower(scheme) + ".";
        if (starts_with_nocase(url, prefix))
            return std::string(scheme) + "://" + std::string(url.substr(prefix.size()));
    }
    return std::string(url);
}

std::expected<std::filesystem::path, std::string> profile_folder(
    const context::WindowSettings& window, const context::AppContext& context) {
    namespace fs = std::filesystem;
    // Settings are UTF-8 whatever the system's narrow code page is.
    auto from_utf8 = [](const std::string& s) {
        return fs::path(std::u8string(s.begin(), s.end()));
    };
    fs::path profile;
    if (window.data_directory) {
        profile = from_utf8(*window.data_directory);
    } else {
        auto base = platform::local_data_dir();
        if (!base) return std::unexpected("could not find the data folder: " + base.error());
        profile = *base / from_utf8(context.config.identifier);
    }
    // With an error code the call reports failure here instead of throwing; a folder that already
    // exists is no error.
    std::error_code ec;
    fs::create_directories(profile, ec);
    if (ec) {
        // Goes through UTF-8 because a narrow conversion of the path could fail on Windows for
        // names outside the code page.
        auto name = profile.u8string();
        return std::unexpected("could not create " + std::string(name.begin(), name.end()) + ": " +
                               ec.message());
    }
    return profile;
}

}  // namespace dh::host
