/*
 * Checks the application context that build_context makes from the flavour's constants: window
 * settings, identity, configuration, updater section and decoded icon. The tests share one
 * read-only context, built by the first test that asks for it. The expected values belong to this
 * flavour; another one gives other addresses and another marker.
 */
#include "context/context.hpp"

#include <gtest/gtest.h>

namespace dh::context {
namespace {

const AppContext& ctx() {
    static const AppContext c = build_context(flavour_constants());
    return c;
}

TEST(Context, MainWindow) {
    // Stops the test here when the count is off, since the next line indexes the list.
    ASSERT_EQ(ctx().config.windows.size(), 1u);
    const WindowSettings& w = ctx().config.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_TRUE(w.create);
    EXPECT_EQ(w.title, "Duskhollow Gaming");
    EXPECT_EQ(w.width, 1280);
    EXPECT_EQ(w.height, 800);
    EXPECT_EQ(w.min_width, 400);
    EXPECT_EQ(w.min_height, 600);
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
    EXPECT_TRUE(w.resizable && w.maximizable && w.minimizable && w.closable);
    EXPECT_TRUE(w.visible && w.focus && w.decorations);
    EXPECT_FALSE(w.skip_taskbar || w.center || w.zoom_hotkeys_enabled || w.incognito);
    EXPECT_TRUE(w.drag_drop_enabled);
    // Unset is a state of its own, distinct from an explicit false.
    EXPECT_FALSE(w.devtools.has_value());
    // The address is dereferenced next, so the kind has to be settled first.
    ASSERT_EQ(w.url.kind, WindowUrl::Kind::External);
    // Parsing adds the closing slash; the script in the start page holds the same address without
    // it.
    EXPECT_EQ(w.url.url->text(), "https://play.duskhollow.example/");
    EXPECT_EQ(ctx().config.dev_url, w.url.url);
}

TEST(Context, IdentityAndRecord) {
    const AppIdentity& id = ctx().identity;
    EXPECT_EQ(id.name, "Duskhollow");
    // The identity holds a parsed version, while the configuration further down keeps the plain
    // text.
    EXPECT_EQ(id.version, base::Version::parse("0.1.5").value());
    EXPECT_EQ(id.version.to_string(), "0.1.5");
    EXPECT_EQ(id.package_name, "duskhollow");
    EXPECT_TRUE(id.authors.empty() && id.description.empty());

    const AppConfig& c = ctx().config;
    EXPECT_EQ(c.product_name, "Duskhollow");
    EXPECT_EQ(c.version, "0.1.5");
    EXPECT_EQ(c.identifier, "com.corvane.duskhollow");
    EXPECT_FALSE(c.executable_name.has_value());
    EXPECT_FALSE(c.with_global_api);
    EXPECT_FALSE(c.tray_icon.has_value());
    EXPECT_EQ(c.frontend_dist, "./dist");
    EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                        "icons/128x128@2x.png", "icons/icon.icns",
                                                        "icons/icon.ico"}));
    EXPECT_FALSE(c.security.csp.has_value());
    EXPECT_FALSE(c.security.asset_protocol_enabled);
    EXPECT_TRUE(c.security.capabilities.empty());
    EXPECT_FALSE(ctx().global_api_scripts.has_value());
}

TEST(Context, UpdaterSectionKeepsMemberOrder) {
    const auto& plugins = ctx().config.plugins;
    ASSERT_EQ(plugins.size(), 1u);
    const base::JsonDocument& updater = plugins.at("updater");
    EXPECT_TRUE(updater.duplicates.empty());
    // Comparing the dumped text makes the order of members count: endpoints must come before
    // pubkey.
    EXPECT_EQ(updater.value.dump(),
              R"({"endpoints":["https://updates.duskhollow.example/desktop/latest.json"],)"
              R"("pubkey":")" +
                  std::string(flavour_constants().update_pubkey) + R"("})");
    // The committed key: Base64 of a two-line minisign public key file.
    EXPECT_EQ(flavour_constants().update_pubkey.size(), 152u);
    EXPECT_EQ(flavour_constants().bundle_marker, "__VIREO_BUNDLE_TYPE_VAR_MSI");
}

TEST(Context, DefaultWindowIcon) {
    ASSERT_TRUE(ctx().default_window_icon.has_value());
    const Icon& icon = *ctx().default_window_icon;
    EXPECT_EQ(icon.width, 32u);
    EXPECT_EQ(icon.height, 32u);
    // 32 * 32 pixels of four bytes each make 4096; the indexes below rely on that size.
    ASSERT_EQ(icon.rgba.size(), 4096u);
    // Corners of the rounded square are transparent, the middle is opaque.
    EXPECT_EQ(icon.rgba[3], 0);
    // Alpha is the fourth byte of a pixel, so row 16, column 16 has it at (16 * 32 + 16) * 4 + 3 =
    // 2115.
    EXPECT_EQ(icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

}  // namespace
}  // namespace dh::context
