// Native Win32 menus drawn from portable entries: a window's menu bar, and
// popups. Each drawn menu numbers its entries for WM_COMMAND.

#include <memory>

#include "host/win32/win32.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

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
    for (char c : e.text) {
        if (c == '&')
            text += "&&";
        else if (c == '_')
            text += '&';
        else
            text += c;
    }
    if (e.accelerator) text += "\t" + accelerator_text(*e.accelerator);
    return platform::to_wide(text);
}

void fill(HMENU menu, const std::vector<MenuEntry>& entries, DrawnMenu& drawn) {
    for (const MenuEntry& e : entries) {
        if (e.kind == MenuEntry::Kind::Predefined && e.predefined == PredefinedItem::Separator) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            continue;
        }
        UINT flags = MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED);
        if (e.kind == MenuEntry::Kind::Submenu) {
            HMENU sub = CreatePopupMenu();
            fill(sub, e.items, drawn);
            AppendMenuW(menu, flags | MF_POPUP, reinterpret_cast<UINT_PTR>(sub),
                        menu_text(e).c_str());
            continue;
        }
        if (e.kind == MenuEntry::Kind::Check && e.checked) flags |= MF_CHECKED;
        const UINT command = drawn.first_command + static_cast<UINT>(drawn.entries.size());
        drawn.entries.push_back({e.kind, e.id, e.predefined, e.checked});
        AppendMenuW(menu, flags, command, menu_text(e).c_str());
    }
}

}  // namespace

DrawnMenu draw_menu(const std::vector<MenuEntry>& entries, bool bar, MenuActivate activate,
                    UINT first_command) {
    DrawnMenu drawn;
    drawn.first_command = first_command;
    drawn.activate = std::make_shared<MenuActivate>(std::move(activate));
    drawn.menu = bar ? CreateMenu() : CreatePopupMenu();
    fill(drawn.menu, entries, drawn);
    return drawn;
}

bool choose(const DrawnMenu& drawn, UINT command, HWND window) {
    if (command < drawn.first_command || command - drawn.first_command >= drawn.entries.size())
        return false;
    const DrawnMenu::Entry& e = drawn.entries[command - drawn.first_command];
    if (e.kind != MenuEntry::Kind::Predefined) {
        std::optional<bool> checked;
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
            ShowWindow(window, IsZoomed(window) ? SW_RESTORE : SW_MAXIMIZE);
            break;
        case PredefinedItem::CloseWindow:
            PostMessageW(window, WM_CLOSE, 0, 0);
            break;
        case PredefinedItem::Quit:
            PostMessageW(window, WM_CLOSE, 0, 0);
            break;
        case PredefinedItem::About: {
            wchar_t title[256] = L"";
            GetWindowTextW(window, title, 256);
            MessageBoxW(window, title, L"About", MB_OK | MB_ICONINFORMATION);
            break;
        }
        // The web view's editing commands, full screen and the entries of
        // another desktop system have nothing to act on here yet.
        default:
            break;
    }
    return true;
}

}  // namespace dh::host::win32
