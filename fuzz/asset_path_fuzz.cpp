// Local page requests: any URL gets an answer from the embedded table and
// nothing else.
#include "context/context.hpp"
#include "host/scheme/assets.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = dh::fuzz::split(dh::fuzz::text(data, size), '\n', 2);
    std::string url(parts[0]);
    (void)dh::host::requested_asset_name(url);
    dh::host::WebRequest request{"GET", url, {}, {}};
    if (parts.size() > 1) request.headers.emplace_back("Range", std::string(parts[1]));
    auto response = dh::host::answer_asset_request(request, dh::context::flavour_constants().assets,
                                                   "http://vireo.localhost");
    dh::fuzz::check(response.status >= 200 && response.status < 600);
    return 0;
}
