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
    EXPECT_EQ(u->without_credentials().text(), "https://Example.COM:8443/a/b?x=1");

    auto root = Url::parse("https://play.duskhollow.example");
    ASSERT_TRUE(root.has_value());
    EXPECT_EQ(root->text(), "https://play.duskhollow.example/");
    EXPECT_EQ(root->path(), "/");
    EXPECT_FALSE(root->user().has_value());
}

TEST(Url, CopiesAreIndependent) {
    auto a = Url::parse("https://a.example/x");
    ASSERT_TRUE(a.has_value());
    Url b = *a;
    b = b.without_credentials();
    EXPECT_EQ(a->text(), b.text());
    EXPECT_EQ(a->host(), "a.example");
}

TEST(Url, RejectsBadText) {
    for (const char* text : {"", "not a url", "https://", "https://exa mple.com/"}) {
        SCOPED_TRACE(text);
        auto u = Url::parse(text);
        EXPECT_FALSE(u.has_value());
        if (!u) {
            EXPECT_FALSE(u.error().empty());
        }
    }
    EXPECT_FALSE(Url::parse(std::string_view("https://a.example/\0x", 21)).has_value());
}

}  // namespace
}  // namespace dh::base
