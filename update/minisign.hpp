#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "update/error.hpp"

namespace dh::update {

// Checks `data` against a minisign signature. `signature` and `pubkey` are
// the Base64 of the .sig file and of the public key file. Both the legacy
// ("Ed") and the prehashed ("ED", BLAKE2b-512) forms are accepted.
std::expected<void, UpdateError> verify_signature(std::span<const std::uint8_t> data,
                                                  std::string_view signature,
                                                  std::string_view pubkey,
                                                  std::string* trusted_comment = nullptr);

// The BLAKE2b-512 digest that a prehashed signature signs.
using Prehash = std::array<std::uint8_t, 64>;

// Hashes bytes as they arrive, so that checking a prehashed signature after
// a download needs no second pass over them.
class PrehashStream {
  public:
    PrehashStream();
    void update(std::span<const std::uint8_t> bytes);
    Prehash finish();

  private:
    alignas(64) std::array<std::uint8_t, 384> state_;  // crypto_generichash_state
    bool ready_ = false;                               // libsodium opened and the state made
};

// Whether `signature` (Base64 of a .sig file) is in the prehashed form;
// false for anything unreadable, which verification then reports.
bool is_prehashed_signature(std::string_view signature);

// As verify_signature, with the digest of `data` already made: the same
// checks in the same order, the same failures.
std::expected<void, UpdateError> verify_signature(std::span<const std::uint8_t> data,
                                                  const Prehash& digest, std::string_view signature,
                                                  std::string_view pubkey,
                                                  std::string* trusted_comment = nullptr);

// The 8-byte id that a minisign public key (Base64 of the key file) and the
// signatures it makes (Base64 of a .sig file) carry, as 16 hex digits; none
// for a text that is not one.
std::optional<std::string> public_key_id(std::string_view pubkey);
std::optional<std::string> signature_key_id(std::string_view signature);

// As verify_signature, against whichever of `keys` made the signature (the
// one whose id it carries), and that key's index. When none of them did,
// the first key's failure: a key list of one fails exactly as one key does.
std::expected<std::size_t, UpdateError> verify_with_keys(std::span<const std::uint8_t> data,
                                                         const Prehash* digest,
                                                         std::string_view signature,
                                                         const std::vector<std::string>& keys,
                                                         std::string* trusted_comment = nullptr);

// Whether a verified signature's trusted comment fits the release it came
// with. The release tool signs "file:NAME version:VERSION": where the comment
// names a version it must be `version`, where it names a file it must be
// `file` (the download URL's last segment). A comment without these fields
// fits any release.
//
// With CommentFields::Required both fields must be there: a comment without
// them vouches for nothing (the root step of a package install).
enum class CommentFields { MayBeAbsent, Required };
bool signed_for(std::string_view trusted_comment, std::string_view version, std::string_view file,
                CommentFields fields = CommentFields::MayBeAbsent);

}  // namespace dh::update
