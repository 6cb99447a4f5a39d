/*
 * Turns binary data into Z85 text one group at a time; empty input gives an empty string.
 */
#include "base/z85.hpp"

namespace dh::base {

std::expected<std::string, std::string> z85_encode(std::span<const std::uint8_t> bytes) {
    static constexpr char alphabet[] =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    if (bytes.size() % 4 != 0)
        return std::unexpected(std::string("Z85 input length must be a multiple of 4"));
    std::string out;
    out.reserve(bytes.size() / 4 * 5);
    for (std::size_t i = 0; i < bytes.size(); i += 4) {
        std::uint32_t v = (std::uint32_t(bytes[i]) << 24) | (std::uint32_t(bytes[i + 1]) << 16) |
                          (std::uint32_t(bytes[i + 2]) << 8) | bytes[i + 3];
        char group[5];
        // Remainders come out lowest digit first, so the group is filled from its end: bytes 0, 0,
        // 0, 86 give v = 86 = 1 * 85 + 1 and the text "00011".
        for (int k = 4; k >= 0; --k) {
            group[k] = alphabet[v % 85];
            v /= 85;
        }
        out.append(group, 5);
    }
    return out;
}

}  // namespace dh::base
