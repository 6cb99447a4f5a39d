/*
 * Turns a compiled-in table of command groups into the grants that decide which page may call
 * which command. The table becomes a catalogue of named permissions, the default sets of "core"
 * and "updater" are resolved through it into command keys, and each key receives one grant. A
 * caller then looks a key up among the allowed or denied entries and asks the entries found there
 * whether they cover the calling page, window and web view. Resolving needs the finished
 * catalogue, so the order of these steps is fixed.
 */
#include "context/grants.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

namespace dh::context {
namespace {

using namespace std::string_view_literals;

// The views own nothing. They point at string literals, which live as long as the program.
struct GroupData {
    std::string_view key;
    // The commands of the group's default set (granted to the site's pages
    // through "core" and "updater"), then the ones it defines but does not
    // grant. A command goes in the list that says what it is.
    std::vector<std::string_view> granted;
    std::vector<std::string_view> not_granted;
    // For "core": the other groups' default sets that its own takes in.
    std::vector<std::string_view> default_sets;
};

// The catalogue of the host's command groups.
const std::vector<GroupData>& groups() {
    // Built on the first call and kept until exit, so the returned reference stays valid. Default
    // sets refer to other groups by key, so a group renamed here must also be renamed in the
    // "core" list, or resolving fails.
    static const std::vector<GroupData> data = {
        {"core",
         {},
         {},
         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
          "core:tray:default"}},
        {"core:app",
         {"version", "name", "vireo_version", "identifier", "bundle_type", "register_listener",
          "remove_listener", "supports_multiple_windows"},
         {"app_hide", "app_show", "default_window_icon", "fetch_data_store_identifiers",
          "remove_data_store", "set_app_theme", "set_dock_visibility"},
         {}},
        {"core:event", {"listen", "unlisten", "emit", "emit_to"}, {}, {}},
        {"core:image", {"new", "from_bytes", "from_path", "rgba", "size"}, {}, {}},
        {"core:menu",
         {"new",
          "append",
          "prepend",
          "insert",
          "remove",
          "remove_at",
          "items",
          "get",
          "popup",
          "create_default",
          "set_as_app_menu",
          "set_as_window_menu",
          "text",
          "set_text",
          "is_enabled",
          "set_enabled",
          "set_accelerator",
          "set_as_windows_menu_for_nsapp",
          "set_as_help_menu_for_nsapp",
          "is_checked",
          "set_checked",
          "set_icon"},
         {},
         {}},
        {"core:path",
         {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
          "is_absolute"},
         {},
         {}},
        {"core:resources", {"close"}, {}, {}},
        {"core:tray",
         {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
          "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
          "set_show_menu_on_left_click"},
         {},
         {}},
        {"core:webview",
         {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"},
         {"clear_all_browsing_data", "create_webview", "create_webview_window", "print", "reparent",
          "set_webview_auto_resize", "set_webview_background_color", "set_webview_focus",
          "set_webview_position", "set_webview_size", "set_webview_zoom", "webview_close",
          "webview_hide", "webview_show"},
         {}},
        {"core:window",
         {"get_all_windows",    "scale_factor",
          "inner_position",     "outer_position",
          "inner_size",         "outer_size",
          "is_fullscreen",      "is_minimized",
          "is_maximized",       "is_focused",
          "is_decorated",       "is_resizable",
          "is_maximizable",     "is_minimizable",
          "is_closable",        "is_visible",
          "is_enabled",         "title",
          "current_monitor",    "primary_monitor",
          "monitor_from_point", "available_monitors",
          "cursor_position",    "theme",
          "is_always_on_top",   "activity_name",
          "scene_identifier",   "internal_toggle_maximize"},
         {"center",
          "close",
          "create",
          "destroy",
          "hide",
          "maximize",
          "minimize",
          "request_user_attention",
          "set_always_on_bottom",
          "set_always_on_top",
          "set_background_color",
          "set_badge_count",
          "set_badge_label",
          "set_closable",
          "set_content_protected",
          "set_cursor_grab",
          "set_cursor_icon",
          "set_cursor_position",
          "set_cursor_visible",
          "set_decorations",
          "set_effects",
          "set_enabled",
          "set_focus",
          "set_focusable",
          "set_fullscreen",
          "set_icon",
          "set_ignore_cursor_events",
          "set_max_size",
          "set_maximizable",
          "set_min_size",
          "set_minimizable",
          "set_overlay_icon",
          "set_position",
          "set_progress_bar",
          "set_resizable",
          "set_shadow",
          "set_simple_fullscreen",
          "set_size",
          "set_size_constraints",
          "set_skip_taskbar",
          "set_theme",
          "set_title",
          "set_title_bar_style",
          "set_visible_on_all_workspaces",
          "show",
          "start_dragging",
          "start_resize_dragging",
          "toggle_maximize",
          "unmaximize",
          "unminimize"},
         {}},
        {"updater", {"check", "download", "install", "download_and_install"}, {}, {}},
    };
    return data;
}

// "set_title" -> "set-title"
std::string dashed(std::string_view command) {
    // Permission identifiers use dashes while command keys keep underscores, so this result must
    // not be used to build a command key.
    std::string s(command);
    std::replace(s.begin(), s.end(), '_', '-');
    return s;
}

// "core:window" -> "window"; "updater" stays as it is.
std::string_view short_name(std::string_view group) {
    // The colon is part of the prefix, so the bare group "core" comes back whole as well.
    constexpr auto prefix = "core:"sv;
    return group.starts_with(prefix) ? group.substr(prefix.size()) : group;
}

}  // namespace

// The page's origin must fit first, then one matching label is enough, be it the window's or the
// web view's. An entry with both lists empty covers nothing.
bool GrantEntry::covers(bool page_is_local, std::string_view page_url,
                        std::string_view window_label, std::string_view webview_label) const {
    if (std::holds_alternative<LocalContext>(context)) {
        if (!page_is_local) return false;
    } else {
        // A local page is never covered by a remote entry, even when its URL would match the
        // pattern.
        if (page_is_local) return false;
        // The pattern is parsed on each call, and one that does not parse covers nothing instead
        // of reporting an error.
        auto pattern = base::Glob::parse(std::get<RemoteContext>(context).url_pattern);
        if (!pattern || !pattern->matches(page_url)) return false;
    }
    for (const auto& w : windows)
        if (w.matches(window_label)) return true;
    for (const auto& w : webviews)
        if (w.matches(webview_label)) return true;
    return false;
}

// Null means that the key has no entries. Otherwise the pointer leads into the map, so it must not
// outlive this object or the removal of that key.
const std::vector<GrantEntry>* PermissionGrants::allowed_for(std::string_view key) const {
    auto it = allowed.find(std::string(key));
    return it == allowed.end() ? nullptr : &it->second;
}

const std::vector<GrantEntry>* PermissionGrants::denied_for(std::string_view key) const {
    auto it = denied.find(std::string(key));
    return it == denied.end() ? nullptr : &it->second;
}

// Each command gets both an "allow-" and a "deny-" definition, but the default set names only the
// allowing ones of granted commands. "app_hide" in "core:app" thus yields "allow-app-hide" and
// "deny-app-hide", and the default set holds neither.
std::map<std::string, PermissionManifest> permission_catalogue() {
    std::map<std::string, PermissionManifest> out;
    for (const auto& g : groups()) {
        PermissionManifest m;
        m.default_set.identifier = "default";
        for (auto c : g.granted) m.default_set.permissions.push_back("allow-" + dashed(c));
        // These are full names such as "core:path:default"; granted_commands tells them from plain
        // permissions by their ending.
        for (auto s : g.default_sets) m.default_set.permissions.emplace_back(s);
        // A copy, because the list is extended here and the shared table must stay as it is.
        std::vector<std::string_view> commands = g.granted;
        commands.insert(commands.end(), g.not_granted.begin(), g.not_granted.end());
        for (auto c : commands) {
            std::string allow = "allow-" + dashed(c), deny = "deny-" + dashed(c);
            // The map key is dashed, but the definition keeps the command as written, since that
            // spelling goes into the command key.
            m.permissions[allow] = {allow, {std::string(c)}, {}};
            m.permissions[deny] = {deny, {}, {std::string(c)}};
        }
        out.emplace(std::string(g.key), std::move(m));
    }
    return out;
}

// Works through a stack of names until it is empty. The default of "core" leads to that of
// "core:window", whose "allow-title" gives "plugin:window|title". Only allow lists are read, and
// one unknown name fails the whole call.
std::expected<std::vector<std::string>, std::string> granted_commands(
    const std::map<std::string, PermissionManifest>& catalogue) {
    // The set drops duplicates and sorts, so the order in which the stack is emptied does not show
    // in the result.
    std::set<std::string> keys;
    // Each item is (group key, permission or set identifier).
    std::vector<std::pair<std::string, std::string>> pending = {{"core", "default"},
                                                                {"updater", "default"}};
    // Also ends the loop should two default sets ever name each other.
    std::set<std::string> expanded_sets;
    while (!pending.empty()) {
        // The pair is copied out because pop_back destroys the original.
        auto [group, ident] = pending.back();
        pending.pop_back();
        auto g = catalogue.find(group);
        if (g == catalogue.end())
            return std::unexpected("unknown permission group `" + group + "`");
        if (ident == "default") {
            // A set named twice is resolved once.
            if (!expanded_sets.insert(group).second) continue;
            // A member ending in ":default" names another group: "core:path:default" loses its
            // last 8 characters and leaves "core:path". Any other member is a permission of the
            // group at hand.
            for (const auto& member : g->second.default_set.permissions) {
                constexpr auto suffix = ":default"sv;
                if (std::string_view(member).ends_with(suffix))
                    pending.emplace_back(member.substr(0, member.size() - suffix.size()),
                                         "default");
                else
                    pending.emplace_back(group, member);
            }
            continue;
        }
        auto def = g->second.permissions.find(ident);
        if (def == g->second.permissions.end())
            return std::unexpected("unknown permission `" + group + ":" + ident + "`");
        for (const auto& command : def->second.allow_commands)
            keys.insert("plugin:" + std::string(short_name(group)) + "|" + command);
    }
    return std::vector<std::string>(keys.begin(), keys.end());
}

// Fails as a whole if a default set does not resolve or the window pattern does not parse. Denied
// entries and scopes are left empty.
std::expected<PermissionGrants, std::string> build_permission_grants() {
    PermissionGrants grants;
    grants.manifests = permission_catalogue();
    auto commands = granted_commands(grants.manifests);
    if (!commands) return std::unexpected(commands.error());
    for (const auto& key : *commands) {
        // Parsed anew for each key, because the pattern is moved into that key's entry.
        auto pattern = base::Glob::parse("main");
        if (!pattern) return std::unexpected(pattern.error());
        // With no web view patterns, only the window label can match, and the local context shuts
        // out remote pages.
        GrantEntry entry{LocalContext{}, {std::move(*pattern)}, {}, std::nullopt};
        grants.allowed.emplace(key, std::vector<GrantEntry>{std::move(entry)});
    }
    return grants;
}

}  // namespace dh::context
