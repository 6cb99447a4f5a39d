/*
 * Checks a strict JSON reader that returns the parsed value together with a record of repeated
 * member names, looked up by JSON Pointer. Errors come back as text, also for input nested far too
 * deeply.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

namespace dh::base {
namespace {

TEST(Json, KeepsMemberOrderAndReportsDuplicates) {
    auto d = parse_json(R"({"b":1,"a":{"x":1,"x":2,"y":3,"y":4},"b":5,"c":[{"k":0,"k":1}]})");
    ASSERT_TRUE(d.has_value()) << d.error();
    // The last value wins but keeps the place of the first, so b is 5 and still leads.
    EXPECT_EQ(d->value.dump(), R"({"b":5,"a":{"x":2,"y":4},"c":[{"k":1}]})");
    EXPECT_EQ(d->duplicate_in(""), "b");
    EXPECT_EQ(d->duplicate_in("/a"), "x");  // the first one repeated
    EXPECT_EQ(d->duplicate_in("/c/0"), "k");
    // The repeat belongs to the element at /c/0, not to the array around it.
    EXPECT_FALSE(d->duplicate_in("/c").has_value());
}

TEST(Json, DuplicatePointerEscapesNames) {
    auto d = parse_json(R"({"a/b~":{"k":1,"k":2}})");
    ASSERT_TRUE(d.has_value());
    // A JSON Pointer writes ~ as ~0 and / as ~1, so a/b~ becomes a~1b~0.
    EXPECT_EQ(d->duplicate_in("/a~1b~0"), "k");
}

TEST(Json, RejectsNonStrictText) {
    const char* cases[] = {
        "",    "{",        "{\"a\":1,}", "[1,]",  "// c\n1",   "{'a':1}",
        "1 2", "\"\xff\"", "NaN",        "1e400", "{\"a\" 1}",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        auto d = parse_json(text);
        ASSERT_FALSE(d.has_value());
        // The JSON library's own exception prefix must not leak into the message.
        EXPECT_EQ(d.error().find("[json.exception"), std::string::npos) << d.error();
    }
}

TEST(Json, DeepNestingIsAnErrorNotACrash) {
    std::string deep(100000, '[');
    auto d = parse_json(deep);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), "recursion limit exceeded");

    // Nesting of exactly max_json_depth parses and one level more fails, so the limit is
    // inclusive.
    std::string ok = std::string(max_json_depth, '[') + std::string(max_json_depth, ']');
    EXPECT_TRUE(parse_json(ok).has_value());
    std::string over = "[" + ok + "]";
    EXPECT_FALSE(parse_json(over).has_value());
}

TEST(Json, AWideObjectFindsItsDuplicateMember) {
    // Member names are looked up by hash. A pairwise search here would take
    // some 2 * 10^10 comparisons, far past this suite's time limit; speed
    // itself is the benchmarks' business.
    std::string text = "{";
    for (int i = 0; i < 200000; ++i)
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += "\"k0\":1}";
    auto d = parse_json(text);
    ASSERT_TRUE(d.has_value());
    // The second k0 replaces the first, so the count stays at 200000.
    EXPECT_EQ(d->value.size(), 200000u);
    EXPECT_EQ(d->duplicate_in(""), "k0");
}

}  // namespace
}  // namespace dh::base
