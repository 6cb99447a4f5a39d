// The program's one case rule: ASCII letters only, whatever the locale.
#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <clocale>

namespace dh::base {
namespace {

TEST(Ascii, OnlyAsciiLettersFoldAndTheLocaleHasNoSay) {
    // gtk_init takes the locale from the environment; a byte of another
    // script must never fold onto an ASCII letter, nor the other way round.
    std::setlocale(LC_ALL, "");
    struct Case {
        std::string_view a, b;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"VIREO.LOCALHOST", "vireo.localhost", true},
        {"I", "i", true},
        {"\xC4\xB0", "i", false},  // the Turkish dotted capital I
        {"\xC9", "\xE9", false},   // Latin-1 É and é stay apart
        {"ab", "abc", false},
        {"", "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(equal_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_lowered("HTML\xC9.Js"), "html\xC9.js");
    std::setlocale(LC_ALL, "C");
}

}  // namespace
}  // namespace dh::base
