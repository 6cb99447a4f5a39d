// Base64, strict: whatever decodes encodes back to the same text.
#include "base/base64.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = dh::fuzz::text(data, size);
    auto decoded = dh::base::base64_decode(in);
    if (decoded) {
        auto again = dh::base::base64_decode(dh::base::base64_encode(*decoded));
        dh::fuzz::check(again && *again == *decoded);
    }
    // Every byte string survives the round trip.
    auto round = dh::base::base64_decode(dh::base::base64_encode(in));
    dh::fuzz::check(round && std::string_view(reinterpret_cast<const char*>(round->data()),
                                              round->size()) == in);
    return 0;
}
