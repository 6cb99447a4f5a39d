// Native Win32 menus drawn from portable entries: a window's menu bar, and
// popups. Each drawn menu numbers its entries for WM_COMMAND.

#include <memory>

#include "host/win32/win32.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

// The order of the modifiers is fixed, whatever order the entry was written in: ctrl, shift and
// key S give "Ctrl+Shift+S".
std::string accelerator_text(const Accelerator& a) {
    std::string out;
    if (a.ctrl) out += "Ctrl+";
    if (a.alt) out += "Alt+";
    if (a.shift) out += "Shift+";
    if (a.super) out += "Win+";
    return out + a.key;
}

// Win32 marks the mnemonic with "&" where GTK uses "_".
std::wstring menu_text(const MenuEntry& e) {
    std::string text;
    // "_File" becomes "&File", with F as mnemonic, and "R&D" becomes "R&&D", which Win32 shows as
    // a single "&".
    for (char c : e.text) {
        if (c == '&')
            text += "&&";
        else if (c == '_')
            text += '&';
        else
            text += c;
    }
    if (e.accelerator) {
        // Win32 sets the text after a tab in a column of its own.
        text += '\t';
        text += accelerator_text(*e.accelerator);
    }
    return platform::to_wide(text);
}

// Numbers run depth first through submenus, and an entry's number is first_command plus its index
// in drawn.entries. From 100, the list Open, a submenu of A and B, then Quit gives 100, 101, 102
// and 103; separators and the submenu's own line take none.
void fill(HMENU menu, const std::vector<MenuEntry>& entries, DrawnMenu& drawn) {
    for (const MenuEntry& e : entries) {
        if (e.kind == MenuEntry::Kind::Predefined && e.predefined == PredefinedItem::Separator) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        UINT flags = MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED);
        if (e.kind == MenuEntry::Kind::Submenu) {
            HMENU sub = CreatePopupMenu();
            // The same drawn is passed down, so numbers stay unique across the whole menu.
            fill(sub, e.items, drawn);
            AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub),
                        menu_text(e).c_str());
            continue;
        }
        if (e.kind == MenuEntry::Kind::Check && e.checked) flags |= MF_CHECKED;
        // Taken before the push, while the size is still the index the new entry will get.
        // accelerated_command and choose both rely on this match.
        const UINT command = drawn.first_command + static_cast<UINT>(drawn.entries.size());
        drawn.entries.push_back({e.kind, e.id, e.predefined, e.checked, e.enabled, e.accelerator});
        AppendMenuW(menu, flags, command, menu_text(e).c_str());
    }
}

// The virtual-key code of an accelerator's key name; 0 for none.
UINT virtual_key(const std::string& key) {
    // The virtual-key codes of A to Z and 0 to 9 equal their ASCII codes. A lower-case letter is
    // not accepted and ends at 0.
    if (key.size() == 1 && ((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= '0' && key[0] <= '9')))
        return static_cast<UINT>(key[0]);
    if (key.size() >= 2 && key[0] == 'F') {
        int n = 0;
        for (char c : key.substr(1)) {
            if (c < '0' || c > '9') return 0;
            n = n * 10 + (c - '0');
        }
        // "F5" gives VK_F1 + 4, which is VK_F5; "F25" is out of range and gives 0.
        return n >= 1 && n <= 24 ? static_cast<UINT>(VK_F1 + n - 1) : 0;
    }
    // These are key positions, not characters: Plus and Equal share one code, so they differ only
    // by the modifiers asked for.
    static const std::pair<const char*, UINT> named[] = {
        {"Space", VK_SPACE},       {"Tab", VK_TAB},
        {"Enter", VK_RETURN},      {"Escape", VK_ESCAPE},
        {"Backspace", VK_BACK},    {"Delete", VK_DELETE},
        {"Insert", VK_INSERT},     {"Home", VK_HOME},
        {"End", VK_END},           {"PageUp", VK_PRIOR},
        {"PageDown", VK_NEXT},     {"Up", VK_UP},
        {"Down", VK_DOWN},         {"Left", VK_LEFT},
        {"Right", VK_RIGHT},       {"Plus", VK_OEM_PLUS},
        {"Equal", VK_OEM_PLUS},    {"Minus", VK_OEM_MINUS},
        {"Comma", VK_OEM_COMMA},   {"Period", VK_OEM_PERIOD},
        {"Slash", VK_OEM_2},       {"Semicolon", VK_OEM_1},
        {"Quote", VK_OEM_7},       {"Backquote", VK_OEM_3},
        {"BracketLeft", VK_OEM_4}, {"BracketRight", VK_OEM_6},
        {"Backslash", VK_OEM_5}};
    for (const auto& [name, vk] : named)
        if (key == name) return vk;
    return 0;
}

}  // namespace

// Modifiers must match exactly: Ctrl+S does not fire while Shift is held too. Disabled entries are
// passed over, and of two entries with the same accelerator the first drawn wins.
std::optional<UINT> accelerated_command(const DrawnMenu& drawn, const KeyPress& press) {
    for (std::size_t i = 0; i < drawn.entries.size(); ++i) {
        const DrawnMenu::Entry& e = drawn.entries[i];
        if (!e.enabled || !e.accelerator) continue;
        const Accelerator& a = *e.accelerator;
        if (a.ctrl == press.ctrl && a.shift == press.shift && a.alt == press.alt &&
            a.super == press.super && virtual_key(a.key) == press.key)
            return drawn.first_command + static_cast<UINT>(i);
    }
    return std::nullopt;
}

DrawnMenu draw_menu(const std::vector<MenuEntry>& entries, bool bar, MenuActivate activate,
                    UINT first_command) {
    DrawnMenu drawn;
    drawn.first_command = first_command;
    // Shared so that choose can hold the callback through a call that replaces this DrawnMenu.
    drawn.activate = std::make_shared<MenuActivate>(std::move(activate));
    drawn.menu = bar ? CreateMenu() : CreatePopupMenu();
    fill(drawn.menu, entries, drawn);
    return drawn;
}

// False means the number is not from this menu; true means it is, even when the entry has nothing
// to do.
bool choose(const DrawnMenu& drawn, UINT command, HWND window) {
    // The lower bound is tested first because the subtraction is unsigned and would wrap. With
    // first_command 100 and four entries, 100 to 103 pass.
    if (command < drawn.first_command || command - drawn.first_command >= drawn.entries.size())
        return false;
    const DrawnMenu::Entry& e = drawn.entries[command - drawn.first_command];
    if (e.kind != MenuEntry::Kind::Predefined) {
        std::optional<bool> checked;
        // The callback gets the state after the click, the opposite of the one drawn; the drawn
        // entry itself is not changed here.
        if (e.kind == MenuEntry::Kind::Check) checked = !e.checked;
        auto activate = drawn.activate;  // the call may redraw the menu
        (*activate)(e.id, checked);
        return true;
    }
    switch (e.predefined) {
        case PredefinedItem::Hide:
        case PredefinedItem::Minimize:
            ShowWindow(window, SW_MINIMIZE);
            break;
        case PredefinedItem::Maximize:
            // Works as a toggle: a window already maximized goes back to its former size.
            ShowWindow(window, IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
            break;
        case PredefinedItem::CloseWindow:
            PostMessageW(window, WM_CLOSE, 0, 0);
            break;
        case PredefinedItem::Quit:
            // Quit takes the same path as CloseWindow: a posted WM_CLOSE, handled after this
            // command returns.
            PostMessageW(window, WM_CLOSE, 0, 0);
            break;
        case PredefinedItem::About:
            PostMessageW(window, kShowAbout, 0, 0);
            break;
        case PredefinedItem::Cut:
        case PredefinedItem::Copy:
        case PredefinedItem::Paste:
        case PredefinedItem::SelectAll:
        case PredefinedItem::Undo:
        case PredefinedItem::Redo:
            // The item itself travels in wParam, so one message serves all six edit commands.
            PostMessageW(window, kEditCommand, static_cast<WPARAM>(e.predefined), 0);
            break;
        // Full screen and the entries of another desktop system have
        // nothing to act on here yet.
        default:
            break;
    }
    return true;
}

}  // namespace dh::host::win32
