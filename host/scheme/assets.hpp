#pragma once

#include <string>
#include <string_view>

#include "context/assets.hpp"
#include "host/webview.hpp"

namespace dh::host {

// The scheme that serves the embedded front end.
inline constexpr std::string_view kAssetScheme = "vireo";

// The requested name of a local URL: the path after "<scheme>://localhost"
// (nothing for another host), without query, fragment and one trailing "/",
// percent-decoded, "index.html" when empty and otherwise without one leading
// "/". Accepts the intercepted "http://vireo.localhost" form too.
std::string requested_asset_name(std::string_view url);

// Answers one request of the local asset scheme from `assets`. Never fails
// to answer and never reads anything but the table.
WebResponse answer_asset_request(const WebRequest& request, const context::AssetTable& assets,
                                 std::string_view window_origin);

}  // namespace dh::host
