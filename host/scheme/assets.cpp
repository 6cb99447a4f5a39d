/*
 * Answers requests for the embedded front end out of an in-memory table. The URL is first reduced
 * to a plain name, that name is tried in several spellings, and the first hit is returned with a
 * media type and the window's origin. Nothing is kept between requests.
 */
#include "host/scheme/assets.hpp"

#include <algorithm>
#include <array>

#include "base/utf8.hpp"
#include "host/origin.hpp"
#include "host/scheme/sniff.hpp"

namespace dh::host {
namespace {

// Table lookups use forward slashes and a leading one, so "img\a.png" is looked up as
// "/img/a.png".
std::string table_key(std::string candidate) {
    std::ranges::replace(candidate, '\\', '/');
    if (!candidate.starts_with('/')) candidate.insert(candidate.begin(), '/');
    return candidate;
}

std::vector<std::uint8_t> bytes_of(std::string_view text) {
    return {text.begin(), text.end()};
}

}  // namespace

std::string requested_asset_name(std::string_view url) {
    std::string scheme_url = to_scheme_form(url, kAssetScheme);
    std::string_view rest = scheme_url;
    rest = rest.substr(0, rest.find_first_of("?#"));
    const std::string root = std::string(kAssetScheme) + "://localhost";
    std::string_view path = rest.starts_with(root) ? rest.substr(root.size()) : std::string_view();
    if (path.ends_with('/')) path.remove_suffix(1);
    std::string name = base::percent_decode_lossy(path);
    if (name.empty()) return "index.html";
    if (name.starts_with('/')) name.erase(0, 1);
    return name;
}

WebResponse answer_asset_request(const WebRequest& request, const context::AssetTable& assets,
                                 std::string_view window_origin) {
    const std::string name = requested_asset_name(request.url);
    // Order matters: "about" tries "about", "about.html", "about/index.html" and last the main
    // page, so a route known only to the front end still loads. The error below thus needs a table
    // without "index.html".
    const std::array candidates{name, name + ".html", name + "/index.html",
                                std::string("index.html")};
    std::optional<std::vector<std::uint8_t>> found;
    for (const std::string& candidate : candidates)
        if ((found = assets.get(table_key(candidate)))) break;

    WebResponse response;
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(window_origin));
    if (!found) {
        response.status = 500;
        response.headers.emplace_back("Content-Type", "text/plain");
        response.body = bytes_of("asset not found: " + name);
        return response;
    }
    // The bytes speak first, except for SVG, which sniffs as XML; a
    // text/plain guess says nothing, so the name decides then.
    std::optional<std::string_view> type;
    if (!name.ends_with(".svg")) type = sniff_media_type(*found);
    if (!type || *type == "text/plain") type = media_type_for_name(name);
    response.headers.emplace_back("Content-Type", std::string(*type));
    response.body = std::move(*found);
    return response;
}

}  // namespace dh::host
