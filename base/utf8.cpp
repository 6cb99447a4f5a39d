#include "base/utf8.hpp"

#include "base/text.hpp"

namespace dh::base {
namespace {

// The length of the well-formed UTF-8 sequence at `i` (no overlong forms, no
// surrogates), or 0 when the bytes there are not one.
std::size_t sequence_at(std::span<const std::uint8_t> s, std::size_t i) {
    std::uint8_t b = s[i];
    if (b < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp, min;
    if ((b & 0xe0) == 0xc0) {
        n = 1, cp = b & 0x1f, min = 0x80;
    } else if ((b & 0xf0) == 0xe0) {
        n = 2, cp = b & 0x0f, min = 0x800;
    } else if ((b & 0xf8) == 0xf0) {
        n = 3, cp = b & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + n >= s.size()) return 0;
    for (std::size_t k = 1; k <= n; ++k) {
        if ((s[i + k] & 0xc0) != 0x80) return 0;
        cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n + 1;
}

}  // namespace

bool is_utf8(std::span<const std::uint8_t> s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequence_at(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_utf8_lossy(std::span<const std::uint8_t> s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = sequence_at(s, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD REPLACEMENT CHARACTER
            // A cut-short sequence is replaced once, with the continuation
            // bytes it has; any other bad byte on its own.
            std::uint8_t b = s[i++];
            std::size_t more = b >= 0xf0 && b <= 0xf4   ? 3
                               : b >= 0xe0 && b <= 0xef ? 2
                               : b >= 0xc2 && b <= 0xdf ? 1
                                                        : 0;
            while (more-- > 0 && i < s.size() && (s[i] & 0xc0) == 0x80) ++i;
            continue;
        }
        out.append(reinterpret_cast<const char*>(&s[i]), n);
        i += n;
    }
    return out;
}

std::string percent_decode_lossy(std::string_view text) {
    const std::string bytes = percent_decode(text);
    return to_utf8_lossy(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace dh::base
