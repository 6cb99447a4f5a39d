#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace dh::base {

// Whether `bytes` are well-formed UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::span<const std::uint8_t> bytes);
inline bool is_utf8(std::string_view text) {
    return is_utf8({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace dh::base
