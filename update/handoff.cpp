/*
 * Spaces out retries of an update that was handed to its installer but did not take, using a small
 * JSON record on disk. held_back and record_handoff work on an AvailableUpdate: both parse its
 * versions, load the record and pass it with the current time to a function that touches neither
 * file nor clock. held_back only reads, while record_handoff writes the new record back. Ask
 * held_back first: once the attempt is recorded, its own time stamp starts the next wait.
 */
#include "update/handoff.hpp"

#include <chrono>
#include <cstdio>
#include <limits>

#include "base/json.hpp"
#include "base/text.hpp"
#include "platform/diagnostics.hpp"
#include "platform/fs.hpp"

namespace dh::update {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// A time the record may hold: from 2000 to 9999, in whole seconds.
std::optional<std::int64_t> seconds_in(const base::Json& v, const char* key) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_integer()) return std::nullopt;
    auto n = it->get<std::int64_t>();
    // The bounds also keep the later additions of an hour or a day far from overflow.
    if (n < 946684800 || n > 253402300799) return std::nullopt;
    return n;
}

}  // namespace

std::optional<HandoffRecord> load_handoff(const std::filesystem::path& file) {
    auto bytes = platform::read_regular_file(file, 4096);
    if (!bytes) return std::nullopt;
    return parse_handoff(base::as_text(*bytes));
}

std::optional<HandoffRecord> parse_handoff(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const base::Json& v = doc->value;
    auto version = v.find("version");
    auto attempts = v.find("attempts");
    auto first = seconds_in(v, "first");
    auto last = seconds_in(v, "last");
    // Equal times are valid: a first attempt is stored with first and last the same.
    if (version == v.end() || !version->is_string() || attempts == v.end() ||
        !attempts->is_number_integer() || !first || !last || *last < *first)
        return std::nullopt;
    auto parsed = base::Version::parse(version->get<std::string>());
    auto count = attempts->get<std::int64_t>();
    // The count is checked while still 64 bits wide. Narrowed first, 2147483648 could turn
    // negative and pass for a first attempt, with its shorter wait.
    if (!parsed || count < 1 || count > std::numeric_limits<int>::max()) return std::nullopt;
    return HandoffRecord{std::move(*parsed), *first, *last, static_cast<int>(count)};
}

std::expected<void, std::string> save_handoff(const std::filesystem::path& file,
                                              const HandoffRecord& record) {
    // Keys and value types must match what parse_handoff demands; otherwise the record reads back
    // as none and no retry is held back.
    base::Json doc = base::Json::object();
    doc["version"] = record.version.to_string();
    doc["first"] = record.first;
    doc["last"] = record.last;
    doc["attempts"] = record.attempts;
    return platform::replace_file(file, doc.dump() + "\n");
}

HandoffRecord next_handoff(const std::optional<HandoffRecord>& before, const base::Version& current,
                           const base::Version& offered, std::int64_t now) {
    if (before && base::compare(before->version, offered) == 0 &&
        base::compare(current, offered) < 0) {
        HandoffRecord next = *before;
        next.last = now;
        // The count stops at the largest int, since incrementing past it would be undefined.
        if (next.attempts < std::numeric_limits<int>::max()) ++next.attempts;
        return next;
    }
    return HandoffRecord{offered, now, now, 1};
}

std::optional<std::int64_t> handoff_retry_at(const std::optional<HandoffRecord>& record,
                                             const base::Version& current,
                                             const base::Version& offered, std::int64_t now) {
    // Installed (or something else is offered): nothing to hold back.
    if (!record || base::compare(current, record->version) >= 0 ||
        base::compare(offered, record->version) != 0)
        return std::nullopt;
    // A first attempt at 1000000000 may be retried from 1000003600; if the second is made then,
    // the third waits until 1000090000.
    std::int64_t at = record->attempts <= 1 ? record->first + kHour : record->last + kDay;
    // A record from the future (the clock was set back) holds nothing back
    // for longer than one wait: a player is never locked out by a clock.
    if (at > now + kDay) return std::nullopt;
    if (at <= now) return std::nullopt;
    return at;
}

namespace {

std::int64_t unix_now(const AvailableUpdate& update) {
    const auto& clock = update.carried.now;
    return std::chrono::duration_cast<std::chrono::seconds>(
               (clock ? clock() : std::chrono::system_clock::now()).time_since_epoch())
        .count();
}

}  // namespace

std::optional<UpdateError> held_back(const AvailableUpdate& update) {
    const auto& file = update.carried.handoff_file;
    auto current = base::Version::parse(update.current_version);
    auto offered = base::Version::parse(update.version);
    // Without a record file or two readable versions, the update is let through rather than
    // blocked.
    if (!file || !current || !offered) return std::nullopt;
    auto at = handoff_retry_at(load_handoff(*file), *current, *offered, unix_now(update));
    if (!at) return std::nullopt;
    return UpdateError::of(UpdateErrorKind::Io, "the update to " + update.version +
                                                    " did not install; it is tried again after " +
                                                    utc_text(*at));
}

void record_handoff(const AvailableUpdate& update) {
    const auto& file = update.carried.handoff_file;
    auto current = base::Version::parse(update.current_version);
    auto offered = base::Version::parse(update.version);
    if (!file || !current || !offered) return;
    auto next = next_handoff(load_handoff(*file), *current, *offered, unix_now(update));
    if (auto saved = save_handoff(*file, next); !saved)
        platform::write_stderr("update: could not record the hand-off to " + update.version + ": " +
                               saved.error() + "\n");
}

std::string utc_text(std::int64_t seconds) {
    std::int64_t days = seconds / kDay, rest = seconds % kDay;
    // Division truncates toward zero, so times before 1970 need a borrow: -1 becomes day -1,
    // second 86399.
    if (rest < 0) {
        rest += kDay;
        --days;
    }
    // Days since 1970-01-01 to a proleptic Gregorian date.
    days += 719468;
    // Days now count from 0000-03-01, which puts a leap day at the end of its year. An era is 400
    // years, or 146097 days; the subtraction makes negative days round down.
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // The corrections remove leap days before dividing by 365. For 2000-02-29, doe is 146096, yoe
    // 399 and doy 365.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each five-month run from there has 153 days. Day 365 gives
    // mp 11, so d is 29 and m is 2.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the year begun the March before, hence the added one: 399 +
    // 1600 + 1 = 2000.
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    const auto hms = static_cast<unsigned>(rest);
    char out[64];
    std::snprintf(out, sizeof out, "%04lld-%02u-%02uT%02u:%02u:%02uZ", static_cast<long long>(y), m,
                  d, hms / 3600, hms % 3600 / 60, hms % 60);
    return out;
}

}  // namespace dh::update
