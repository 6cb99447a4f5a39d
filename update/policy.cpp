/*
 * Reads the release policy out of a manifest and keeps the updater's own state in a small JSON
 * file between runs. Policy reading is strict: one malformed member fails the whole read, while an
 * absent one stays unset. State reading is lenient beyond the bucket, dropping bad members one by
 * one. load_state always yields a state, drawing a bucket when read_state finds none. save_state
 * writes the members that parse_state reads, so the two have to change together.
 */
#include "update/policy.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace dh::update {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last.
    // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080
    // - 719468 is 0.
    y -= m <= 2;
    // Rounds down for negative years too: -1 gives era -1 and yoe 399, where plain division would
    // leave a negative yoe to wrap.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // From March on, each five months hold 153 days. The -3 wraps in unsigned arithmetic, so March
    // becomes month 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t unix_seconds(const base::OffsetDateTime& t) {
    // Subtracting the offset gives UTC: 12:00 with an offset of 7200 seconds counts as 10:00.
    return days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 +
           t.second - t.offset_seconds;
}

// The largest draw is 1 - 2^-53, so a roll-out of 1 takes in every bucket, and parse_state accepts
// whatever was drawn here.
double fresh_bucket() {
    std::array<std::byte, 8> raw;
    platform::random_bytes(raw);
    // 53 random bits: every double in [0, 1) with that spacing equally likely.
    return static_cast<double>(std::bit_cast<std::uint64_t>(raw) >> 11) * 0x1.0p-53;
}

// 16 hex digits, as minisign names a key.
bool is_key_id(const std::string& text) {
    // Lowercase digits fail, so an id saved in lower case would be dropped at the next read.
    return text.size() == 16 && text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

}  // namespace

std::expected<ReleasePolicy, std::string> read_policy(const base::Json& manifest) {
    ReleasePolicy p;
    if (!manifest.is_object()) return p;
    if (auto it = manifest.find("rollout"); it != manifest.end()) {
        // The type test has to come first, as the later ones read the value as a number. A member
        // that is present but null is an error, not an absence.
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0 ||
            it->get<double>() > 1)
            return std::unexpected(std::string("invalid `rollout`: expected a number from 0 to 1"));
        p.rollout = it->get<double>();
    }
    if (auto it = manifest.find("withdrawn"); it != manifest.end()) {
        const std::string bad = "invalid `withdrawn`: expected a list of versions";
        if (!it->is_array()) return std::unexpected(bad);
        for (const auto& v : *it) {
            if (!v.is_string()) return std::unexpected(bad);
            // Written as the manifest's own "version" may be: "v" prefixes are dropped.
            std::string_view bare = v.get_ref<const std::string&>();
            while (bare.starts_with('v')) bare.remove_prefix(1);
            auto version = base::Version::parse(bare);
            // One unreadable entry fails the whole list; skipping it would leave a version meant
            // to be blocked installable.
            if (!version) return std::unexpected(bad);
            p.withdrawn.push_back(std::move(*version));
        }
    }
    if (auto it = manifest.find("serial"); it != manifest.end()) {
        // Whole numbers a double holds exactly, from 1: no sign, no fraction.
        if (!it->is_number_unsigned() || it->get<std::uint64_t>() < 1 ||
            it->get<std::uint64_t>() > (std::uint64_t{1} << 53))
            return std::unexpected(
                std::string("invalid `serial`: expected a whole number from 1 to 2^53"));
        // A missing serial passes here; the check itself refuses a signed manifest without one.
        p.serial = it->get<std::uint64_t>();
    }
    if (auto it = manifest.find("expires"); it != manifest.end()) {
        const std::string bad = "invalid `expires`: expected an RFC 3339 date and time";
        if (!it->is_string()) return std::unexpected(bad);
        auto when = base::parse_rfc3339(it->get<std::string>());
        if (!when) return std::unexpected(bad);
        p.expires = *when;
    }
    return p;
}

bool expired(const base::OffsetDateTime& expires, std::chrono::system_clock::time_point at) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch());
    // Both sides are whole seconds and the comparison is strict, so the manifest still holds
    // during the expiry second: with expiry at 100, 100.9 counts as 100 and passes, while 101 is
    // expired.
    return now.count() > unix_seconds(expires);
}

std::optional<UpdaterState> read_state(const std::filesystem::path& file) {
    // At most a kilobyte or so is ever written; anything else is not ours.
    auto bytes = platform::read_regular_file(file, 16384);
    if (!bytes) return std::nullopt;
    return parse_state(base::as_text(*bytes));
}

std::optional<UpdaterState> parse_state(std::string_view text) {
    auto doc = base::parse_json(text);
    if (!doc || !doc->value.is_object()) return std::nullopt;
    const base::Json& v = doc->value;
    // The bucket is the one required member. Without a valid one the whole text is refused,
    // serials and retired keys included, and load_state starts a new state.
    auto bucket = v.find("bucket");
    if (bucket == v.end() || !bucket->is_number() || !std::isfinite(bucket->get<double>()) ||
        bucket->get<double>() < 0 || bucket->get<double>() >= 1)
        return std::nullopt;
    UpdaterState state;
    state.bucket = bucket->get<double>();
    if (auto h = v.find("highest_serial"); h != v.end() && h->is_number_unsigned())
        state.highest_serial = h->get<std::uint64_t>();
    // The key members are read whole or not at all: a half-read key memory
    // could pair a serial with the wrong key.
    auto key_serial = v.find("key_serial");
    auto online = v.find("online_key_id");
    if (key_serial != v.end() && key_serial->is_number_unsigned() && online != v.end() &&
        online->is_string() && is_key_id(online->get_ref<const std::string&>())) {
        state.key_serial = key_serial->get<std::uint64_t>();
        state.online_key_id = online->get<std::string>();
    }
    // Each id stands alone, so a bad entry is skipped and the rest are kept.
    if (auto retired = v.find("retired_keys"); retired != v.end() && retired->is_array()) {
        for (const auto& id : *retired)
            if (id.is_string() && is_key_id(id.get_ref<const std::string&>()))
                state.retired_keys.push_back(id.get<std::string>());
    }
    return state;
}

UpdaterState load_state(const std::optional<std::filesystem::path>& file) {
    if (file)
        if (auto state = read_state(*file)) return *state;
    UpdaterState state;
    state.bucket = fresh_bucket();
    // A failed write is ignored: the bucket still serves this run, but the next run may draw
    // another.
    if (file) (void)save_state(*file, state);
    return state;
}

std::expected<void, std::string> save_state(const std::filesystem::path& file,
                                            const UpdaterState& state) {
    base::Json doc = base::Json::object();
    doc["bucket"] = state.bucket;
    if (state.highest_serial) doc["highest_serial"] = *state.highest_serial;
    if (state.key_serial) {
        doc["key_serial"] = *state.key_serial;
        doc["online_key_id"] = state.online_key_id;
    }
    // The newest few: a build carries two release keys, so older ids name
    // keys no build of today trusts.
    constexpr std::size_t kKept = 16;
    // The list must run from oldest to newest, since the front is cut: of 20 ids the first 4 go.
    // The min keeps a shorter list from stepping back past its beginning.
    if (!state.retired_keys.empty())
        doc["retired_keys"] = std::vector<std::string>(
            state.retired_keys.end() -
                static_cast<std::ptrdiff_t>(std::min(state.retired_keys.size(), kKept)),
            state.retired_keys.end());
    return platform::replace_file(file, doc.dump() + "\n");
}

}  // namespace dh::update
