#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "update/error.hpp"
#include "update/policy.hpp"

namespace dh::update {

// Two roles of key. A release key (kept offline) signs the installers and
// the statements that vouch for an online key; an online key signs the
// manifest alone, and never makes an installer acceptable. A build carries
// its release keys in rotation order: the current one, then the next.

// The manifest's "online_key": an online key, and a release key's signature
// over its text whose trusted comment reads
// "online-key serial:N expires:RFC3339".
struct OnlineKeyStatement {
    std::string pubkey;     // Base64 of the online key's public key file
    std::string signature;  // Base64 of the .sig file
};

// The manifest's "online_key", none when it has none; a malformed member
// fails with one line naming it.
std::expected<std::optional<OnlineKeyStatement>, std::string> read_online_key(
    const base::Json& manifest);

// The release keys in force: the build's own, less those this install has
// seen retired. The build's last key is never retired (only a later key can
// retire one), so a profile can never leave a build without a key.
std::vector<std::string> release_keys_in_force(const std::vector<std::string>& built,
                                               const std::vector<std::string>& retired_ids);

// Who may sign what, for one manifest.
struct ManifestTrust {
    std::vector<std::string> release_keys;   // for the installers
    std::vector<std::string> manifest_keys;  // for the manifest's own signature
    // Remembered once the manifest verifies: the statement's serial and key,
    // and the release keys it retired.
    std::optional<std::uint64_t> statement_serial;
    std::string online_key_id;
    std::vector<std::string> retired_ids;
};

// The trust a manifest's statement (if any) gives, checked against the
// build's release keys and what this install has seen. A statement made by a
// later release key retires the keys before it: after a rotation, the old
// key is refused from then on.
std::expected<ManifestTrust, UpdateError> manifest_trust(
    const std::vector<std::string>& built, const std::optional<UpdaterState>& seen,
    const std::optional<OnlineKeyStatement>& statement, std::chrono::system_clock::time_point now);

}  // namespace dh::update
