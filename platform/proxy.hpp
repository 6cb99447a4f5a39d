#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/url.hpp"

namespace dh::platform {

#if defined(_WIN32)
// Windows only. The proxy the user's Internet settings give for `url`, as
// WebView2 reads them (a manual proxy with its bypass list, an automatic
// configuration script, or WPAD through WinHTTP), as "host:port" or a proxy
// URL; nothing for a direct connection. A script is given at most `limit`;
// one that fails is an error. Blocks while a script runs: call it off the
// runtime's threads. (Elsewhere the proxy variables are the system's.)
std::expected<std::optional<std::string>, std::string> system_proxy(
    const base::Url& url, std::chrono::milliseconds limit);
#endif

// One manual Windows proxy setting: "host:port", or per-scheme entries
// ("http=h:p;https=h:p"), for a request of `scheme`; nothing when none
// serves it. Portable, so it is tested everywhere.
std::optional<std::string> manual_proxy_for(std::string_view setting, std::string_view scheme);

// Whether a Windows bypass list ("<local>;*.example;10.*") exempts `host`.
bool proxy_bypassed(std::string_view bypass, std::string_view host);

}  // namespace dh::platform
