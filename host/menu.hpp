#pragma once

// Native menus in portable terms: what the menu commands keep, handed to a
// backend to draw as a window's menu bar or as a popup.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dh::host {

struct DecodedImage;

// A key combination such as "CmdOrCtrl+Shift+Q". On these desktops Cmd is
// the Super key and CmdOrCtrl is Ctrl.
struct Accelerator {
    bool ctrl = false, shift = false, alt = false, super = false;
    // "A".."Z", "0".."9", "F1".."F24", or a named key: "Space", "Tab",
    // "Enter", "Escape", "Backspace", "Delete", "Insert", "Home", "End",
    // "PageUp", "PageDown", "Up", "Down", "Left", "Right", "Plus", "Minus",
    // "Comma", "Period", "Slash", "Semicolon", "Quote", "Backquote",
    // "BracketLeft", "BracketRight", "Backslash", "Equal".
    std::string key;
};

std::expected<Accelerator, std::string> parse_accelerator(std::string_view text);

// Menu entries whose action the system supplies.
enum class PredefinedItem {
    Separator,
    Copy,
    Cut,
    Paste,
    SelectAll,
    Undo,
    Redo,
    Minimize,
    Maximize,
    Fullscreen,
    Hide,
    HideOthers,
    ShowAll,
    CloseWindow,
    Quit,
    About,
    Services
};

std::optional<PredefinedItem> parse_predefined(std::string_view name);
// The entry's default text, empty for a separator.
std::string_view predefined_text(PredefinedItem item);

struct MenuEntry {
    enum class Kind { Submenu, Item, Check, Icon, Predefined };
    Kind kind = Kind::Item;
    std::string id;
    std::string text;  // with "_" before the mnemonic letter, if any
    bool enabled = true;
    bool checked = false;  // Check
    std::optional<Accelerator> accelerator;
    std::shared_ptr<const DecodedImage> icon;  // Icon, when it has one
    PredefinedItem predefined = PredefinedItem::Separator;
    std::vector<MenuEntry> items;  // Submenu
};

// What the user chose: the entry's id, and a check entry's new state.
using MenuActivate = std::function<void(const std::string& id, std::optional<bool> checked)>;

}  // namespace dh::host
