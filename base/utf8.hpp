#pragma once

#include <cstdint>
#include <filesystem>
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

// Paths from and to UTF-8 text. The narrow forms of std::filesystem::path
// use the ANSI code page on Windows, which garbles any other character.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}
inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// `bytes` as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::span<const std::uint8_t> bytes);

// Decodes %XX escapes (others are kept as written), then makes the result
// valid UTF-8 as to_utf8_lossy does.
std::string percent_decode_lossy(std::string_view text);

}  // namespace dh::base
