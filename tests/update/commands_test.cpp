// The updater commands' argument handling, without a page.
#include "update/commands.hpp"

#include <gtest/gtest.h>

namespace dh::update {
namespace {

TEST(UpdaterCommands, HeaderPairs) {
    using base::Json;
    // A failure of the JSON's form, such as a bare object, a lone name or a number as the value,
    // gets this one text, which names the command passed in. A bad name or value inside a proper
    // pair has its own shorter text.
    const std::string shape =
        "invalid args `headers` for command `check`: expected an array of [name, value] string "
        "pairs";
    // A tab and a non-ASCII letter may stand in a value, while a line break or NUL may not, since
    // a line break would let one value start a second header.
    struct Case {
        Json value;
        std::string error;  // empty: accepted
    } cases[] = {
        {Json::array(), ""},
        {Json::parse(R"([["X-Test","1"],["Accept","text/plain"]])"), ""},
        {Json::parse(R"([["X-Tab","a\tb"],["X-Latin","\u00e9"]])"), ""},
        {Json::parse(R"({"X-Test":"1"})"), shape},
        {Json::parse(R"([["X-Test"]])"), shape},
        {Json::parse(R"([["X-Test",1]])"), shape},
        {Json::parse(R"([["X","1","2"]])"), shape},
        {Json::parse(R"([["bad name","1"]])"), "invalid HTTP header name"},
        {Json::parse(R"([["","1"]])"), "invalid HTTP header name"},
        {Json::parse(R"([["X:Y","1"]])"), "invalid HTTP header name"},
        {Json::parse(R"([["X-Test","a\r\nInjected: yes"]])"), "failed to parse header value"},
        {Json::parse(R"([["X-Test","a\u0000b"]])"), "failed to parse header value"},
    };
    for (const Case& c : cases) {
        auto r = header_pairs(c.value, "check");
        if (c.error.empty()) {
            // The streamed operands are evaluated only when the expectation fails, so r.error() is
            // not read from a result that holds a value.
            EXPECT_TRUE(r.has_value()) << c.value << ": " << r.error();
        } else {
            ASSERT_FALSE(r.has_value()) << c.value;
            EXPECT_EQ(r.error(), c.error) << c.value;
        }
    }
    auto kept = header_pairs(Json::parse(R"([["B","2"],["A","1"]])"), "check");
    EXPECT_EQ(*kept, (HeaderMap{{"B", "2"}, {"A", "1"}}));  // in order
}

}  // namespace
}  // namespace dh::update
