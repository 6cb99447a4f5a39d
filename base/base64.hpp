#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dh::base {

// Standard alphabet with "=" padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view text);

// Strict decoding: canonical padding and no stray bits in the last symbol.
// Errors: "Invalid symbol {byte}, offset {i}.", "Invalid input length: {n}",
// "Invalid last symbol {byte}, offset {i}." and "Invalid padding".
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace dh::base
