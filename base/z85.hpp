#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace dh::base {

// Z85: each 4-byte group, read big-endian, becomes 5 printable characters.
// The input length must be a multiple of 4.
std::expected<std::string, std::string> z85_encode(std::span<const std::uint8_t> bytes);

}  // namespace dh::base
