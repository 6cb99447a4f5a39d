#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

namespace dh::platform {

// The proxy the user's system settings give for `url`, as "host:port" or a
// proxy URL; nothing for a direct connection. On Windows: the user's
// Internet settings as WebView2 reads them (a manual proxy with its bypass
// list, an automatic configuration script, or WPAD through WinHTTP), a
// script given at most `limit`. A script that fails, or a setting that
// cannot be read as one, is an error. Elsewhere: always nothing.
std::expected<std::optional<std::string>, std::string> system_proxy(
    const std::string& url, std::chrono::milliseconds limit);

// One manual Windows proxy setting: "host:port", or per-scheme entries
// ("http=h:p;https=h:p"), for a request of `scheme`; nothing when none
// serves it. Portable, so it is tested everywhere.
std::optional<std::string> manual_proxy_for(std::string_view setting, std::string_view scheme);

// Whether a Windows bypass list ("<local>;*.example;10.*") exempts `host`.
bool proxy_bypassed(std::string_view bypass, std::string_view host);

}  // namespace dh::platform
