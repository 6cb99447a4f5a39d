/*
 * Holds the start-up settings as plain data: windows, security policy, plugin sections and the
 * program's identity. AppConfig gathers the windows and the security settings, and each
 * WindowSettings carries the WindowUrl it first loads. Nothing here checks a value or a link
 * between fields, so the code that fills a struct has to keep them consistent. An empty optional
 * means "not set", which readers must handle apart from a real value.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/semver.hpp"
#include "base/url.hpp"

namespace dh::context {

// What the window first loads: a page of the local asset scheme, or a URL.
struct WindowUrl {
    // The kind decides which member below counts. Setting External or CustomProtocol does not fill
    // url, so set both together; the defaults describe a local index.html.
    enum class Kind { App, External, CustomProtocol };
    Kind kind = Kind::App;
    std::string app_path = "index.html";  // for Kind::App
    std::optional<base::Url> url;         // for the other two kinds
};

struct Color {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// Clamp to the monitor's work area: either on, or with a margin.
struct PreventOverflow {
    // With the optional around PreventOverflow in WindowSettings there are three states: no
    // object, an object without a margin, and an object with one.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> margin;
};

enum class Theme { Light, Dark };
enum class ScrollBarStyle { Default, Overlay };
enum class BackgroundThrottling { Disabled, Suspend, Throttle };

struct WindowSettings {
    std::string label;
    bool create = true;
    WindowUrl url;
    std::string title;
    double width = 800;
    double height = 600;
    // Each bound is set by itself, so a minimum width can stand without a minimum height, and
    // nothing here keeps a minimum below its maximum.
    std::optional<double> min_width, min_height;
    std::optional<double> max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    std::optional<PreventOverflow> prevent_overflow;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool maximized = false;
    bool fullscreen = false;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool decorations = true;
    bool transparent = false;
    bool shadow = true;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool skip_taskbar = false;
    bool content_protected = false;
    std::optional<Theme> theme;
    std::optional<std::vector<std::string>> window_effects;
    std::optional<Color> background_color;
    std::optional<std::string> user_agent;
    bool drag_drop_enabled = true;
    bool zoom_hotkeys_enabled = false;
    // Unset is kept apart from an explicit false, so a reader can tell "no choice made" from
    // "off".
    std::optional<bool> devtools;
    bool incognito = false;
    bool javascript_disabled = false;
    bool general_autofill_enabled = true;
    bool browser_extensions_enabled = false;
    bool use_https_scheme = false;
    std::optional<base::Url> proxy_url;
    std::optional<std::string> additional_browser_args;
    std::optional<std::string> data_directory;
    std::optional<BackgroundThrottling> background_throttling;
    ScrollBarStyle scroll_bar_style = ScrollBarStyle::Default;
    std::optional<std::string> window_classname;
    std::optional<std::string> parent;
};

// A content security policy: one policy text, or directive -> sources.
using Csp = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

// Either the flag form, or the directive names whose modification is off.
using DisableCspModification = std::variant<bool, std::vector<std::string>>;

struct SecuritySettings {
    std::optional<Csp> csp;
    std::optional<Csp> dev_csp;
    bool freeze_prototype = false;
    // Starts in the flag form. Assigning a list of names switches the variant to its other form,
    // so test which one is held before reading it.
    DisableCspModification disable_asset_csp_modification = false;
    bool asset_protocol_enabled = false;
    std::vector<std::string> asset_protocol_scope;
    std::optional<std::string> isolation;
    std::vector<base::Json> capabilities;
    std::optional<std::map<std::string, std::string>> headers;
};

struct AppConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> executable_name;
    std::optional<std::string> version;
    std::string identifier;
    // build_context puts a single window here, the one labelled "main".
    std::vector<WindowSettings> windows;
    SecuritySettings security;
    bool with_global_api = false;
    std::optional<base::Json> tray_icon;
    std::string frontend_dist;
    // build_context parses this from the same site URL that the main window loads.
    std::optional<base::Url> dev_url;
    std::vector<std::string> bundle_icons;
    // Plugin name -> its settings as written, duplicates noted.
    std::map<std::string, base::JsonDocument> plugins;
};

// app_identity fills name, version and package_name; authors and description stay empty there.
struct AppIdentity {
    std::string name;
    base::Version version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// An RGBA image borrowed from static data.
struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // The pixels are not copied and must outlive every copy of the Icon. At four bytes a pixel, a
    // 32 by 32 image needs 4096 bytes; the struct does not check that the size fits.
    std::span<const std::uint8_t> rgba;
};

}  // namespace dh::context
