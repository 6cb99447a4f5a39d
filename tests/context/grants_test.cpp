/*
 * Checks which commands a page may call. Default sets in the permission catalogue are expanded
 * into command keys, each key gets its grant entries, and an entry decides by origin, window and
 * webview whether it covers a call. The tests look at the derived table, at single decisions, and
 * at the catalogue beneath them. The table is built once and shared read-only; the failure test
 * alters a catalogue of its own.
 */
#include "context/grants.hpp"

#include <gtest/gtest.h>

namespace dh::context {
namespace {

const PermissionGrants& grants() {
    // A derivation that fails makes value() throw, so the test that asked for the table fails too.
    static const PermissionGrants g = build_permission_grants().value();
    return g;
}

// Answers as a caller would: find the key, then accept the call if one of its entries covers it.
// The local flag and the page address are chosen together so that they agree, and the window's
// label also serves as the webview's.
bool covered(std::string_view key, bool local, std::string_view window) {
    const auto* entries = grants().allowed_for(key);
    // Null means that nobody was granted this key, which is a plain refusal.
    if (entries == nullptr) return false;
    for (const auto& e : *entries)
        if (e.covers(local, local ? "http://vireo.localhost/" : "https://play.duskhollow.example/",
                     window, window))
            return true;
    return false;
}

TEST(Grants, NinetySixLocalGrantsForMain) {
    EXPECT_EQ(grants().allowed.size(), 96u);
    EXPECT_TRUE(grants().denied.empty());
    EXPECT_TRUE(grants().command_scopes.empty());
    EXPECT_TRUE(grants().global_scopes.empty());
    for (const auto& [key, entries] : grants().allowed) {
        SCOPED_TRACE(key);
        EXPECT_TRUE(key.starts_with("plugin:"));
        // A single entry per key shows that overlapping default sets did not grant a command
        // twice.
        ASSERT_EQ(entries.size(), 1u);
        const GrantEntry& e = entries[0];
        EXPECT_TRUE(std::holds_alternative<LocalContext>(e.context));
        ASSERT_EQ(e.windows.size(), 1u);
        EXPECT_EQ(e.windows[0].text(), "main");
        // The window pattern alone is enough for coverage; the webview list may stay empty.
        EXPECT_TRUE(e.webviews.empty());
        EXPECT_FALSE(e.scope_id.has_value());
    }
}

TEST(Grants, GroupCounts) {
    std::map<std::string, int> per_group;
    // The prefix "plugin:" has 7 characters. In "plugin:window|title" the bar is at 13, so 13 - 7
    // = 6 characters from position 7 give "window".
    for (const auto& [key, _] : grants().allowed) ++per_group[key.substr(7, key.find('|') - 7)];
    // The counts add up to the 96 keys of the whole table, so a command that moves between groups
    // shows here even when the total stays the same.
    EXPECT_EQ(per_group, (std::map<std::string, int>{{"app", 8},
                                                     {"event", 4},
                                                     {"image", 5},
                                                     {"menu", 22},
                                                     {"path", 8},
                                                     {"resources", 1},
                                                     {"tray", 12},
                                                     {"updater", 4},
                                                     {"webview", 4},
                                                     {"window", 28}}));
}

TEST(Grants, Coverage) {
    struct Case {
        const char* key;
        bool local;
        const char* window;
        bool covered;
    };
    // Each refused row changes one thing about a call that might otherwise pass: the command, the
    // origin, the window's label or the spelling of the key. The label "main2" shows that "main"
    // is no prefix match, and "plugin:core:window|title" shows that keys leave out the "core:" of
    // the catalogue's group names.
    const Case cases[] = {
        {"plugin:window|title", true, "main", true},
        {"plugin:app|version", true, "main", true},
        {"plugin:app|vireo_version", true, "main", true},
        {"plugin:updater|check", true, "main", true},
        {"plugin:updater|download_and_install", true, "main", true},
        {"plugin:window|internal_toggle_maximize", true, "main", true},
        {"plugin:tray|set_show_menu_on_left_click", true, "main", true},
        // in the catalogue, but not granted
        {"plugin:window|set_title", true, "main", false},
        {"plugin:webview|print", true, "main", false},
        {"plugin:app|app_hide", true, "main", false},
        // remote pages are never covered
        {"plugin:updater|check", false, "main", false},
        {"plugin:window|title", false, "main", false},
        // other windows
        {"plugin:window|title", true, "Main", false},
        {"plugin:window|title", true, "main2", false},
        {"plugin:window|title", true, "", false},
        // keys match exactly
        {"plugin:window|Title", true, "main", false},
        {"PLUGIN:window|title", true, "main", false},
        {"window|title", true, "main", false},
        {"plugin:core:window|title", true, "main", false},
        {"plugin:window|title ", true, "main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + (c.local ? " local " : " remote ") + c.window);
        EXPECT_EQ(covered(c.key, c.local, c.window), c.covered);
    }
}

TEST(Grants, CatalogueHoldsAllowDenyPairs) {
    const auto& manifests = grants().manifests;
    ASSERT_EQ(manifests.size(), 11u);
    std::size_t definitions = 0;
    for (const auto& [group, m] : manifests) {
        SCOPED_TRACE(group);
        EXPECT_EQ(m.default_set.identifier, "default");
        EXPECT_TRUE(m.default_set.description.empty());
        definitions += m.permissions.size();
        for (const auto& [id, def] : m.permissions) {
            EXPECT_EQ(id, def.identifier);
            if (id.starts_with("allow-")) {
                ASSERT_EQ(def.allow_commands.size(), 1u);
                EXPECT_TRUE(def.deny_commands.empty());
                // "allow-" has 6 characters, so allow-set-title leaves set-title and its partner
                // is deny-set-title. Both must name the same command, one to permit it and one to
                // block it.
                auto deny = m.permissions.find("deny-" + id.substr(6));
                ASSERT_NE(deny, m.permissions.end()) << id;
                EXPECT_EQ(deny->second.deny_commands, def.allow_commands);
                EXPECT_TRUE(deny->second.allow_commands.empty());
            } else {
                ASSERT_TRUE(id.starts_with("deny-")) << id;
                // Looks for the partner from the other side too, so a deny without its allow
                // cannot hide in the total.
                EXPECT_TRUE(m.permissions.contains("allow-" + id.substr(5))) << id;
            }
        }
    }
    // As each definition has its partner, these are 167 pairs.
    EXPECT_EQ(definitions, 334u);
    const auto& window = manifests.at("core:window").permissions;
    EXPECT_EQ(window.at("allow-set-title").allow_commands, std::vector<std::string>{"set_title"});
    // A default set can list another group's default set, so expansion has to follow such names
    // down to single permissions.
    EXPECT_EQ(manifests.at("core").default_set.permissions.front(), "core:path:default");
    EXPECT_EQ(manifests.at("core:app").default_set.permissions.front(), "allow-version");
}

TEST(Grants, DerivationFailsOnAnUnknownMember) {
    auto catalogue = permission_catalogue();
    // The short name is looked up within its own group, which is why the error below reports it
    // with "core:event:" in front.
    catalogue.at("core:event").default_set.permissions.push_back("allow-nothing");
    auto keys = granted_commands(catalogue);
    ASSERT_FALSE(keys.has_value());
    EXPECT_EQ(keys.error(), "unknown permission `core:event:allow-nothing`");

    // Starts from an unaltered catalogue again; otherwise the bad member from above would cause
    // the failure by itself.
    catalogue = permission_catalogue();
    // A missing group must stop the derivation and not just drop that group's grants.
    catalogue.erase("core:tray");
    EXPECT_FALSE(granted_commands(catalogue).has_value());
}

}  // namespace
}  // namespace dh::context
