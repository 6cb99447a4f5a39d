// Local page requests: any URL gets an answer from the embedded table and
// nothing else: the start page is always there to fall back on, so every
// answer is a 200 whose body is one of the table's files, whole.
#include <algorithm>
#include <vector>

#include "context/context.hpp"
#include "host/scheme/assets.hpp"
#include "input.hpp"

namespace {

const std::vector<std::vector<std::uint8_t>>& table_files() {
    static const auto files = [] {
        std::vector<std::vector<std::uint8_t>> out;
        const auto& assets = dh::context::flavour_constants().assets;
        for (const auto& entry : assets.entries()) out.push_back(assets.get(entry.key).value());
        return out;
    }();
    return files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = dh::fuzz::split(dh::fuzz::text(data, size), '\n', 2);
    std::string url(parts[0]);
    (void)dh::host::requested_asset_name(url);
    dh::host::WebRequest request{"GET", url, {}, {}, {}};
    if (parts.size() > 1) request.headers.emplace_back("Range", std::string(parts[1]));
    auto response = dh::host::answer_asset_request(request, dh::context::flavour_constants().assets,
                                                   "http://vireo.localhost");
    dh::fuzz::check(response.status == 200);
    const auto& files = table_files();
    dh::fuzz::check(std::find(files.begin(), files.end(), response.body) != files.end());
    bool typed = false, origin = false;
    for (const auto& [name, value] : response.headers) {
        typed = typed || (name == "Content-Type" && !value.empty());
        origin =
            origin || (name == "Access-Control-Allow-Origin" && value == "http://vireo.localhost");
    }
    dh::fuzz::check(typed && origin);
    return 0;
}
