/*
 * Runs glob patterns in two tables: some must parse and then match or miss a label, the others
 * must be refused by the parser. Matching is case-sensitive and has to use up the whole label.
 */
#include "base/glob.hpp"

#include <gtest/gtest.h>

namespace dh::base {
namespace {

TEST(Glob, Matches) {
    struct Case {
        const char* pattern;
        const char* label;
        bool match;
    };
    // In "[]]" the first ] is a member of the set and the second closes it. The last row has no b
    // to find, so a backtracking matcher tries many splits before it fails.
    const Case cases[] = {
        {"main", "main", true},     {"main", "Main", false},
        {"main", "main2", false},   {"main", "mai", false},
        {"main", "", false},        {"*", "", true},
        {"*", "anything", true},    {"m*", "main", true},
        {"*n", "main", true},       {"m*n", "mn", true},
        {"m*n", "mainx", false},    {"?ain", "main", true},
        {"?ain", "ain", false},     {"[mn]ain", "nain", true},
        {"[a-c]x", "bx", true},     {"[a-c]x", "dx", false},
        {"[!a-c]x", "dx", true},    {"[!a-c]x", "ax", false},
        {"[]]", "]", true},         {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false}, {"**", "x", true},
        {"w-*", "w-1", true},       {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.label);
        auto g = Glob::parse(c.pattern);
        ASSERT_TRUE(g.has_value()) << g.error();
        EXPECT_EQ(g->matches(c.label), c.match);
    }
}

TEST(Glob, RejectsBadPatterns) {
    // Three sets are never closed; the fourth has a range that runs backwards.
    for (const char* p : {"[", "[abc", "a[!", "[z-a]"}) {
        SCOPED_TRACE(p);
        EXPECT_FALSE(Glob::parse(p).has_value());
    }
}

}  // namespace
}  // namespace dh::base
