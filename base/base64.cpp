/*
 * Converts bytes to padded base64 and back. Both directions share one alphabet, from which the
 * reverse lookup table is built at compile time. Decoding has two stages: the quads before the
 * tail are turned into three bytes each, then the tail of at most four characters is collected and
 * checked for padding, length and stray bits. The first fault found ends decoding with a message.
 */
#include "base/base64.hpp"

#include <array>

namespace dh::base {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t invalid = 0xff;

// Entries start as 0xff, which no 6-bit value can equal, so one lookup catches every byte outside
// the alphabet, "=" included.
constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = invalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr auto table = make_table();

std::string invalid_symbol(std::size_t offset, unsigned char b) {
    return "Invalid symbol " + std::to_string(b) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> in) {
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One or two bytes are left over. The single byte 0x41 becomes 0x410000, whose top two sextets
    // are 16 and 16, giving "QQ==".
    if (std::size_t rest = in.size() - i; rest > 0) {
        std::uint32_t v = in[i] << 16;
        if (rest == 2) v |= in[i + 1] << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_encode(std::string_view text) {
    return base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view s) {
    const std::size_t n = s.size();
    const std::size_t rem = n % 4;
    // A lone stray last byte (a newline, say) is named before anything else.
    if (rem == 1) {
        auto last = static_cast<unsigned char>(s[n - 1]);
        if (last != '=' && table[last] == invalid)
            return std::unexpected(invalid_symbol(n - 1, last));
    }
    // Every quad but the last is plain symbols; the last may carry padding.
    std::size_t body = n - rem;
    // A length divisible by four leaves its last quad to the tail code, so 8 characters give a
    // body of 4. Empty input gives 0 and decodes to no bytes.
    body = rem == 0 ? (body >= 4 ? body - 4 : 0) : body;

    std::vector<std::uint8_t> out;
    out.reserve(n / 4 * 3 + 3);
    for (std::size_t i = 0; i < body; i += 4) {
        std::uint32_t v = 0;
        for (std::size_t j = i; j < i + 4; ++j) {
            auto b = static_cast<unsigned char>(s[j]);
            if (table[b] == invalid) return std::unexpected(invalid_symbol(j, b));
            v = (v << 6) | table[b];
        }
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
        out.push_back(static_cast<std::uint8_t>(v));
    }

    std::uint8_t morsels[4] = {};
    std::size_t count = 0, padding = 0, first_pad = 0;
    unsigned char last_symbol = 0;
    for (std::size_t k = body; k < n; ++k) {
        auto b = static_cast<unsigned char>(s[k]);
        if (b == '=') {
            // One byte needs two symbols, so "=" cannot take the first two places of the tail.
            if (k - body < 2) return std::unexpected(invalid_symbol(k, b));
            if (padding == 0) first_pad = k;
            ++padding;
            continue;
        }
        if (padding > 0) return std::unexpected(invalid_symbol(first_pad, '='));
        if (table[b] == invalid) return std::unexpected(invalid_symbol(k, b));
        last_symbol = b;
        morsels[count++] = table[b];
    }
    if (n > 0 && count < 2)
        return std::unexpected("Invalid input length: " + std::to_string(body + count));
    // Padding is mandatory: "QQ" and "QQ=" fail here, "QQ==" passes.
    if ((padding + count) % 4 != 0) return std::unexpected(std::string("Invalid padding"));

    // The sextets are packed from the top bit down. "QR==" gives 0x41100000: the byte 0x41 and a
    // leftover 0x100000, which the mask below detects.
    std::uint32_t v = (std::uint32_t(morsels[0]) << 26) | (std::uint32_t(morsels[1]) << 20) |
                      (std::uint32_t(morsels[2]) << 14) | (std::uint32_t(morsels[3]) << 8);
    std::size_t bytes = count * 6 / 8;
    // Bits beyond the last whole byte must be zero: only one text encodes a value.
    std::uint32_t mask = bytes == 0 ? ~0u : (~0u >> (bytes * 8));
    if (count > 0 && (v & mask) != 0)
        return std::unexpected("Invalid last symbol " + std::to_string(last_symbol) + ", offset " +
                               std::to_string(body + count - 1) + ".");
    for (std::size_t i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
    return out;
}

}  // namespace dh::base
