// Base64, strict: only the one canonical text of some bytes decodes, so
// whatever decodes encodes back to exactly the text it came from.
#include "base/base64.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = dh::fuzz::text(data, size);
    auto decoded = dh::base::base64_decode(in);
    if (decoded) {
        dh::fuzz::check(dh::base::base64_encode(std::span<const std::uint8_t>(*decoded)) == in);
    }
    // Every byte string survives the round trip.
    auto round = dh::base::base64_decode(dh::base::base64_encode(in));
    dh::fuzz::check(round && std::string_view(reinterpret_cast<const char*>(round->data()),
                                              round->size()) == in);
    return 0;
}
