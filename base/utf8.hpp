#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dh::base {

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::span<const std::uint8_t> bytes);
inline bool is_utf8(std::string_view text) {
    return is_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::span<const std::uint8_t> bytes);

// Decodes %XX escapes (others are kept as written), then makes the result
// valid UTF-8 as to_utf8_lossy does.
std::string percent_decode_lossy(std::string_view text);

}  // namespace dh::base
