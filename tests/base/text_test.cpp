#include "base/text.hpp"

#include <gtest/gtest.h>

namespace dh::base {
namespace {

TEST(Text, TrimTakesOnlyTheCharactersItIsGiven) {
    struct Case {
        std::string_view in, chars, left, right, both;
    };
    const Case cases[] = {
        {" \tx y\t ", " \t", "x y\t ", " \tx y", "x y"},
        {"", " \t", "", "", ""},
        {" \t ", " \t", "", "", ""},
        // An ar header field is padded with spaces only: a tab stays.
        {"12\t  ", " ", "12\t  ", "12\t", "12\t"},
        // A header line's end goes only where it is asked to.
        {"\r\nv\r\n", " \t", "\r\nv\r\n", "\r\nv\r\n", "\r\nv\r\n"},
        {"v \r\n", " \t\r\n", "v \r\n", "v", "v"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trim_left(c.in, c.chars), c.left);
        EXPECT_EQ(trim_right(c.in, c.chars), c.right);
        EXPECT_EQ(trim(c.in, c.chars), c.both);
    }
}

TEST(Text, PercentDecodeLeavesWhatIsNotAnEscape) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a%41b", "aAb"},
        {"%7e%7E", "~~"},
        {"%", "%"},
        {"%4", "%4"},
        {"%4g%zz", "%4g%zz"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%00", std::string_view("\0", 1)},
        {"%C3%A9", "\xC3\xA9"},
        {"%ff", "\xff"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

TEST(Text, FieldsAreFilledInOnePass) {
    const std::pair<std::string_view, std::string_view> fields[] = {{"@A@", "@B@"}, {"@B@", "b"}};
    EXPECT_EQ(fill_fields("<@A@|@B@|@A@@>", fields), "<@B@|b|@B@@>");
    EXPECT_EQ(fill_fields("@A", fields), "@A");
    EXPECT_EQ(fill_fields("", fields), "");
}

TEST(Text, HexAndHeaders) {
    EXPECT_EQ(hex_byte(0x0f), "0f");
    EXPECT_EQ(hex_byte(0xa5, true), "A5");
    EXPECT_EQ(hex_digit_value('G'), -1);
    const Headers h = {{"Content-Type", "a"}, {"content-type", "b"}, {"X", ""}};
    ASSERT_NE(find_header(h, "CONTENT-TYPE"), nullptr);
    EXPECT_EQ(*find_header(h, "CONTENT-TYPE"), "a");  // the first of its name
    EXPECT_EQ(*find_header(h, "x"), "");
    EXPECT_EQ(find_header(h, "Content-Typ"), nullptr);
    EXPECT_EQ(body_too_large("request", 5), "request body is larger than the limit of 5 bytes");
}

}  // namespace
}  // namespace dh::base
