/*
 * Checks a URL type that parses text into a normalised form and hands out its parts. Parsing
 * either yields a URL or a non-empty error, and a URL can be copied and stripped of its
 * credentials without touching its source.
 */
#include "base/url.hpp"

#include <gtest/gtest.h>

namespace dh::base {
namespace {

TEST(Url, ParsesAndNormalises) {
    auto u = Url::parse("https://user:pw@Example.COM:8443/a/b?x=1");
    ASSERT_TRUE(u.has_value()) << u.error();
    EXPECT_EQ(u->scheme(), "https");
    EXPECT_EQ(u->port(), "8443");
    EXPECT_EQ(u->path(), "/a/b");
    EXPECT_EQ(u->query(), "x=1");
    EXPECT_EQ(u->user(), "user");
    EXPECT_EQ(u->password(), "pw");
    // The host keeps its letters as written, so equal hosts can still differ in text.
    EXPECT_EQ(u->without_credentials().text(), "https://Example.COM:8443/a/b?x=1");

    auto root = Url::parse("https://play.duskhollow.example");
    ASSERT_TRUE(root.has_value());
    // An empty path becomes /, which then shows in the full text too.
    EXPECT_EQ(root->text(), "https://play.duskhollow.example/");
    EXPECT_EQ(root->path(), "/");
    EXPECT_FALSE(root->user().has_value());
}

TEST(Url, CopiesAreIndependent) {
    auto a = Url::parse("https://a.example/x");
    ASSERT_TRUE(a.has_value());
    Url b = *a;
    // Assigning to b must leave a intact; data shared between the copies would show in the checks
    // below.
    b = b.without_credentials();
    EXPECT_EQ(a->text(), b.text());
    EXPECT_EQ(a->host(), "a.example");
}

// As WHATWG reads them: outer blanks dropped, tabs and newlines removed,
// spaces inside encoded.
TEST(Url, SpacesAreEncodedAsBrowsersDo) {
    // The blank after f is trimmed before encoding, so no %20 ends that result.
    const std::pair<const char*, const char*> cases[] = {
        {"https://dl.example/Dusk hollow 0.1.6.msi",
         "https://dl.example/Dusk%20hollow%200.1.6.msi"},
        {" \t https://a.example/a b?c d#e f \n", "https://a.example/a%20b?c%20d#e%20f"},
        {"https://a.exa\tmple/x\ny", "https://a.example/xy"},
    };
    for (const auto& [text, want] : cases) {
        auto u = Url::parse(text);
        ASSERT_TRUE(u.has_value()) << text << ": " << u.error();
        EXPECT_EQ(u->text(), want);
    }
}

TEST(Url, RejectsBadText) {
    // A space is encoded in a path but refused in a host.
    for (const char* text : {"", "not a url", "https://", "https://exa mple.com/"}) {
        SCOPED_TRACE(text);
        auto u = Url::parse(text);
        EXPECT_FALSE(u.has_value());
        if (!u) {
            EXPECT_FALSE(u.error().empty());
        }
    }
    // The explicit length carries the text past its NUL byte; read as a C string it would end at
    // the slash and parse.
    EXPECT_FALSE(Url::parse(std::string_view("https://a.example/\0x", 21)).has_value());
}

}  // namespace
}  // namespace dh::base
