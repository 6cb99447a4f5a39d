#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dh::base {

// A date and time with a UTC offset, as RFC 3339 writes it.
struct OffsetDateTime {
    std::int32_t year = 0;
    std::uint8_t month = 1, day = 1;
    std::uint8_t hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
    std::int32_t offset_seconds = 0;

    // YYYY-MM-DDThh:mm:ss[.fraction](Z|+hh:mm), the fraction without
    // trailing zeros.
    std::string to_string() const;

    bool operator==(const OffsetDateTime&) const = default;
};

// YYYY-MM-DD, any one separator character, hh:mm:ss, an optional fraction
// (kept to the nanosecond), then "Z", "z" or +hh:mm / -hh:mm. A failure names
// the faulty component: "the 'hour' component could not be parsed".
std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view text);

}  // namespace dh::base
