#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "update/error.hpp"

namespace dh::update {

// Checks `data` against a minisign signature. `signature` and `pubkey` are
// the Base64 of the .sig file and of the public key file. Both the legacy
// ("Ed") and the prehashed ("ED", BLAKE2b-512) forms are accepted.
std::expected<void, UpdateError> verify_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature,
                                                  std::string_view pubkey);

}  // namespace dh::update
