#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace dh::base {

// A Semantic Versioning 2.0.0 value. Pre-release and build metadata are kept
// as their dot-separated texts; both are empty when absent.
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre;
    std::string build;

    // Strict: three numeric parts without leading zeros, identifiers of
    // [0-9A-Za-z-], no empty identifiers, no leading zeros in numeric
    // pre-release identifiers, nothing before or after.
    static std::expected<Version, std::string> parse(std::string_view text);

    // major.minor.patch, then "-pre" and "+build" when present.
    std::string to_string() const;

    bool operator==(const Version&) const = default;
};

// SemVer 2.0.0 precedence, then a tie-break on build metadata so that
// releases differing only there still have an order (see semver.cpp).
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace dh::base
