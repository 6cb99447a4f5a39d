#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "context/context.hpp"
#include "host/webview.hpp"

namespace dh::host {

// The origin a scheme's pages live at: "vireo://localhost" as a custom
// scheme, "http://vireo.localhost" (or https) as an intercepted host.
std::string local_origin(std::string_view scheme, OriginForm form, bool https);

// The URL a window first loads: its external URL as given, or its app page
// path on the local origin.
std::string start_url(const context::WindowSettings& window, std::string_view local_origin);

// The origin every local response names in Access-Control-Allow-Origin:
// scheme, host and a non-default port for http(s) start URLs, "null" for
// http(s) without a host, and "http://<scheme>.localhost" for other schemes.
std::string window_origin(std::string_view start_url, bool use_https_scheme);

// Rewrites the intercepted host form of a scheme URL back to the scheme
// form ("http://vireo.localhost/x" -> "vireo://localhost/x"); any other URL
// is returned unchanged.
std::string to_scheme_form(std::string_view url, std::string_view scheme);

// The web view's profile folder, created with its parents: `data_directory`
// when given, else the local data folder followed by the identifier.
std::expected<std::filesystem::path, std::string> profile_folder(
    const context::WindowSettings& window, const context::AppContext& context);

}  // namespace dh::host
