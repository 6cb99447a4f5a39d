#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/rfc3339.hpp"
#include "base/semver.hpp"

namespace dh::update {

// What a manifest may say beyond the release itself. Every member is
// optional: a manifest without them is read exactly as before.
struct ReleasePolicy {
    // The share of installs offered the release, 0 to 1.
    std::optional<double> rollout;
    // Versions that must never be installed.
    std::vector<base::Version> withdrawn;
    // After this instant the manifest is stale and offers nothing.
    std::optional<base::OffsetDateTime> expires;
    // Grows with every manifest the maker signs: a signed manifest with a
    // lower one than seen before is a replay, whatever it offers.
    std::optional<std::uint64_t> serial;
};

// Reads the optional members of a manifest document. A bad member fails with
// one line naming it; the array form carries none.
std::expected<ReleasePolicy, std::string> read_policy(const base::Json& manifest);

// Whether `at` lies after `expires`.
bool expired(const base::OffsetDateTime& expires, std::chrono::system_clock::time_point at);

// What the updater keeps between runs, in the profile folder. Nothing in it
// identifies the player: the bucket is a random draw of this install's own.
struct UpdaterState {
    double bucket = 0;  // uniform in [0, 1): inside a roll-out of share r when below r
    // The highest serial of a manifest whose signature verified: a lower one
    // is a replay. Set once any signed manifest verified, and from then on
    // every manifest must be signed.
    std::optional<std::uint64_t> highest_serial;
    // The newest online-key statement verified (its serial and key id): an
    // older one, or another key under the same serial, is refused.
    std::optional<std::uint64_t> key_serial;
    std::string online_key_id;
    // Ids of the build's release keys that a later key retired.
    std::vector<std::string> retired_keys;
};

// The state kept in `file`. A missing or unreadable file gives a fresh bucket,
// which is written back so that later runs decide the same way; without a
// file, the bucket is drawn for this run alone. A file that is not ours
// counts as nothing seen: the build's own requirements still hold.
UpdaterState load_state(const std::optional<std::filesystem::path>& file);

// The state in `file` as it is, writing nothing: none when missing or not ours.
std::optional<UpdaterState> read_state(const std::filesystem::path& file);
// The state a file's text holds; none when it is not what we write.
std::optional<UpdaterState> parse_state(std::string_view text);

// Replaces the file whole, so that a crash leaves the old state or the new.
std::expected<void, std::string> save_state(const std::filesystem::path& file,
                                            const UpdaterState& state);

}  // namespace dh::update
