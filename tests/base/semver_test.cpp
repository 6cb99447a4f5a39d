/*
 * Checks parsing, printing and ranking of semantic versions. Accepted text splits into three
 * numbers, a pre-release and build metadata, and prints back unchanged; refused text gives an
 * exact message. Ranking goes through compare, which also orders versions that differ in build
 * metadata alone.
 */
#include "base/semver.hpp"

#include <gtest/gtest.h>

namespace dh::base {
namespace {

TEST(Semver, ParsesAndPrintsCanonicalText) {
    struct Case {
        const char* text;
        std::uint64_t major, minor, patch;
        const char* pre;
        const char* build;
    };
    // An empty pre or build means that the part is absent. Build identifiers may start with zeros,
    // as 001 does, and so may 0a in a pre-release, since its letter makes it a word and not a
    // number. The largest accepted number is 2^64 - 1.
    const Case cases[] = {
        {"0.1.5", 0, 1, 5, "", ""},
        {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
        {"1.0.0+001.sha-5114f85", 1, 0, 0, "", "001.sha-5114f85"},
        {"1.2.3-rc.0+build.7", 1, 2, 3, "rc.0", "build.7"},
        {"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
        {"1.0.0-0a.--", 1, 0, 0, "0a.--", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = Version::parse(c.text);
        ASSERT_TRUE(v.has_value()) << v.error();
        EXPECT_EQ(v->major, c.major);
        EXPECT_EQ(v->minor, c.minor);
        EXPECT_EQ(v->patch, c.patch);
        EXPECT_EQ(v->pre, c.pre);
        EXPECT_EQ(v->build, c.build);
        EXPECT_EQ(v->to_string(), c.text);
    }
}

TEST(Semver, RejectsWhatStrictSemverRejects) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The message names the part being read when the fault appears: "1.0" ends right after its
    // minor number, so minor is named, not patch. The last row is 2^64, which must be reported and
    // not wrap to 0.
    const Case cases[] = {
        {"", "empty string, expected a semver version"},
        {"0.1", "unexpected end of input while parsing minor version number"},
        {"00.1.6", "invalid leading zero in major version number"},
        {"1.01.0", "invalid leading zero in minor version number"},
        {"v1.0.0", "unexpected character 'v' while parsing major version number"},
        {"1.0.0-", "empty identifier segment in pre-release identifier"},
        {"1.0.0-a..b", "empty identifier segment in pre-release identifier"},
        {"1.0.0-01", "invalid leading zero in pre-release identifier"},
        {"1.0.0+", "empty identifier segment in build metadata"},
        {"1.0.0+a_b", "unexpected character '_' in build metadata"},
        {"1.0.0 ", "unexpected character ' ' after patch version number"},
        {"1.0", "unexpected end of input while parsing minor version number"},
        {"1.0.0.0", "unexpected character '.' after patch version number"},
        {"18446744073709551616.0.0", "value of major version number exceeds u64::MAX"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = Version::parse(c.text);
        ASSERT_FALSE(v.has_value());
        EXPECT_EQ(v.error(), c.error);
    }
}

}  // namespace
}  // namespace dh::base

namespace dh::base {
namespace {

// Each version ranks strictly below the next.
TEST(Semver, Ranking) {
    // A pre-release ranks below its release, numbers rank below words, and beta.2 is below beta.11
    // because numbers compare by value. No build metadata ranks below some, and for equal build
    // numbers more leading zeros rank higher: 1, 01, 001, then 2.
    const char* ascending[] = {
        "0.1.4",      "0.1.5-alpha",  "0.1.5-alpha.1", "0.1.5-alpha.beta",
        "0.1.5-beta", "0.1.5-beta.2", "0.1.5-beta.11", "0.1.5-rc.1",
        "0.1.5",      "0.1.5+0",      "0.1.5+00",      "0.1.5+1",
        "0.1.5+01",   "0.1.5+001",    "0.1.5+2",       "0.1.5+2.0",
        "0.1.5+10",   "0.1.5+a",      "0.1.5+b",       "0.1.6",
        "0.2.0",      "1.0.0",        "10.0.0",
    };
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            auto a = Version::parse(ascending[i]).value();
            auto b = Version::parse(ascending[j]).value();
            SCOPED_TRACE(std::string(ascending[i]) + " vs " + ascending[j]);
            // The table is sorted, so comparing the indexes gives the expected answer for all 23 *
            // 23 = 529 pairs, in both directions and for each version against itself.
            EXPECT_EQ(compare(a, b), i <=> j);
        }
    }
}

TEST(Semver, RankingOfEqualAndAlikeVersions) {
    auto v = [](const char* t) { return Version::parse(t).value(); };
    EXPECT_EQ(compare(v("1.0.0+a.b"), v("1.0.0+a.b")), std::strong_ordering::equal);
    // Both numbers exceed 64 bits, yet the one with fewer digits must be less, although 9 sorts
    // after 1 as text.
    EXPECT_EQ(compare(v("1.0.0+99999999999999999999999"), v("1.0.0+100000000000000000000000")),
              std::strong_ordering::less);
    EXPECT_EQ(compare(v("1.0.0-alpha.99999999999999999999"), v("1.0.0-alpha.a")),
              std::strong_ordering::less);
}

}  // namespace
}  // namespace dh::base
