#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/semver.hpp"
#include "update/error.hpp"
#include "update/service.hpp"

namespace dh::update {

// What the program keeps of its last hand-off to an installer, beside
// updater.json: which version, when it was first and last handed off, and
// how often. Nothing in it identifies the player.
struct HandoffRecord {
    base::Version version;
    std::int64_t first = 0;  // seconds since 1970, UTC
    std::int64_t last = 0;
    int attempts = 1;

    bool operator==(const HandoffRecord&) const = default;
};

// The record in `file`; nothing when it is missing or not what we wrote
// (a folder, a FIFO, huge, unreadable, malformed): then nothing is held back.
std::optional<HandoffRecord> load_handoff(const std::filesystem::path& file);
// The record a file's text holds; none when it is not what we write.
std::optional<HandoffRecord> parse_handoff(std::string_view text);

// Replaces the file whole.
std::expected<void, std::string> save_handoff(const std::filesystem::path& file,
                                              const HandoffRecord& record);

// The record after one more hand-off of `offered` at `now`: a retry of the
// recorded version, still not installed, counts on; anything else starts anew.
HandoffRecord next_handoff(const std::optional<HandoffRecord>& before, const base::Version& current,
                           const base::Version& offered, std::int64_t now);

// When the program still runs an older version than the recorded one and
// the same version is offered again, its installer did not install: the
// earliest time it is handed off again (1 hour after the first attempt,
// then a day after each). Nothing when it may go now.
std::optional<std::int64_t> handoff_retry_at(const std::optional<HandoffRecord>& record,
                                             const base::Version& current,
                                             const base::Version& offered, std::int64_t now);

// The failure the update task reports while a retry of `update` waits, or
// nothing (also when the update keeps no record).
std::optional<UpdateError> held_back(const AvailableUpdate& update);

// Records one more hand-off of `update` before its installer starts. A
// record that cannot be written is one line on standard error; the update
// goes ahead, unrecorded.
void record_handoff(const AvailableUpdate& update);

// "YYYY-MM-DDThh:mm:ssZ".
std::string utc_text(std::int64_t seconds);

}  // namespace dh::update
