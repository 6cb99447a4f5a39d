/*
 * Checks that another flavour's settings reach whatever is made from them: the window's address,
 * the start page, the embedded files, the updater section and the bundle marker. The constants
 * come from the same call as elsewhere, so these expectations hold only when this flavour is built
 * in.
 */
#include <gtest/gtest.h>

#include "context/context.hpp"

namespace dh::context {
namespace {

std::string text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

TEST(Flavour, CarriesItsOwnSiteUrl) {
    AppContext c = build_context(flavour_constants());
    EXPECT_EQ(c.config.windows.at(0).url.url->text(), "http://127.0.0.1:8123/");
    auto page = c.assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    // The page keeps the address as configured, without the slash that parsing adds to the
    // window's URL.
    EXPECT_NE(text(*page).find("window.location.href=\"http://127.0.0.1:8123\";"),
              std::string::npos);
}

TEST(Flavour, EmbedsEveryFileOfItsFrontEndFolder) {
    const AssetTable& t = flavour_constants().assets;
    ASSERT_EQ(t.entries().size(), 3u);
    EXPECT_EQ(text(*t.get("/page.html")), "<!doctype html><p>local page</p>\n");
    EXPECT_EQ(text(*t.get("/sub/app.js")), "console.log(\"Ünïcode\");\n");
    // The template is embedded under its final name, /index.html, and a folder is no entry of its
    // own.
    EXPECT_FALSE(t.get("/index.html.in").has_value());
    EXPECT_FALSE(t.get("/sub").has_value());
}

TEST(Flavour, UpdaterConfigReplacesEndpointAndKey) {
    AppContext c = build_context(flavour_constants());
    const base::JsonDocument& updater = c.config.plugins.at("updater");
    EXPECT_EQ(updater.value["endpoints"][0], "http://127.0.0.1:8124/latest.json");
    // Written twice in the setting: the reader of the section must see it.
    EXPECT_EQ(updater.duplicate_in(""), "pubkey");
    EXPECT_EQ(flavour_constants().bundle_marker, "__VIREO_BUNDLE_TYPE_VAR_NSS");
}

}  // namespace
}  // namespace dh::context
