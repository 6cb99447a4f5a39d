/*
 * Turns the text forms of menu data into typed values: shortcut strings become an Accelerator and
 * names become a PredefinedItem, which in turn has a default label. A shortcut is read left to
 * right and split at "+"; the parts before the last must name modifiers, and the last goes through
 * the key lookup, which settles on one spelling per key. Text that fits nothing comes back as an
 * error or an empty optional. Nothing here keeps state between calls.
 */
#include "host/menu.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "base/ascii.hpp"

namespace dh::host {
namespace {

// Named keys, with the other names they go by.
constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kKeyNames{{
    {"Space", "Space"},
    {"Tab", "Tab"},
    {"Enter", "Enter"},
    {"Return", "Enter"},
    {"Escape", "Escape"},
    {"Esc", "Escape"},
    {"Backspace", "Backspace"},
    {"Delete", "Delete"},
    {"Del", "Delete"},
    {"Insert", "Insert"},
    {"Home", "Home"},
    {"End", "End"},
    {"PageUp", "PageUp"},
    {"PageDown", "PageDown"},
    {"Up", "Up"},
    {"ArrowUp", "Up"},
    {"Down", "Down"},
    {"ArrowDown", "Down"},
    {"Left", "Left"},
    {"ArrowLeft", "Left"},
    {"Right", "Right"},
    {"ArrowRight", "Right"},
    {"Plus", "Plus"},
    {"Minus", "Minus"},
    {"Comma", "Comma"},
    {"Period", "Period"},
    {"Slash", "Slash"},
    {"Semicolon", "Semicolon"},
    {"Quote", "Quote"},
    {"Backquote", "Backquote"},
    {"BracketLeft", "BracketLeft"},
    {"BracketRight", "BracketRight"},
    {"Backslash", "Backslash"},
    {"Equal", "Equal"},
    {"=", "Equal"},
    {"-", "Minus"},
}};

// Tries three forms in turn: a single letter or digit, an F key, then the name table. The result
// has one spelling whatever the input's case: "a" gives "A", "f5" gives "F5", "esc" gives
// "Escape".
std::optional<std::string> key_name(std::string_view token) {
    // A lone "F" is caught here as the letter, so the next branch asks for two characters. The
    // casts matter because the cctype functions are undefined for negative values, which a
    // non-ASCII char can have.
    if (token.size() == 1 && std::isalnum(static_cast<unsigned char>(token[0])))
        return std::string(1,
                           static_cast<char>(std::toupper(static_cast<unsigned char>(token[0]))));
    if (token.size() >= 2 && (token[0] == 'F' || token[0] == 'f') &&
        std::all_of(token.begin() + 1, token.end(),
                    [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        int n = std::stoi(std::string(token.substr(1)));
        // A leading zero is refused too: "F24" passes, "F25" and "F05" do not.
        if (n < 1 || n > 24 || token[1] == '0') return std::nullopt;
        std::string key = "F";
        key += std::to_string(n);
        return key;
    }
    // "=" and "-" get this far because they are not alphanumeric. "+" has no entry;
    // parse_accelerator swaps it for "Plus" before the call.
    for (auto [name, canonical] : kKeyNames)
        if (base::equal_ignoring_ascii_case(token, name)) return std::string(canonical);
    return std::nullopt;
}

// A new PredefinedItem needs a row here, a larger count and a case in predefined_text.
constexpr std::array<std::pair<std::string_view, PredefinedItem>, 17> kPredefined{{
    {"Separator", PredefinedItem::Separator},
    {"Copy", PredefinedItem::Copy},
    {"Cut", PredefinedItem::Cut},
    {"Paste", PredefinedItem::Paste},
    {"SelectAll", PredefinedItem::SelectAll},
    {"Undo", PredefinedItem::Undo},
    {"Redo", PredefinedItem::Redo},
    {"Minimize", PredefinedItem::Minimize},
    {"Maximize", PredefinedItem::Maximize},
    {"Fullscreen", PredefinedItem::Fullscreen},
    {"Hide", PredefinedItem::Hide},
    {"HideOthers", PredefinedItem::HideOthers},
    {"ShowAll", PredefinedItem::ShowAll},
    {"CloseWindow", PredefinedItem::CloseWindow},
    {"Quit", PredefinedItem::Quit},
    {"About", PredefinedItem::About},
    {"Services", PredefinedItem::Services},
}};

}  // namespace

// Modifiers may come in any order, but exactly one key must come last: "Shift+Ctrl+Q" works,
// "Q+Ctrl" and "Ctrl" alone do not.
std::expected<Accelerator, std::string> parse_accelerator(std::string_view text) {
    auto invalid = [&] {
        return std::unexpected("invalid accelerator `" + std::string(text) + "`");
    };
    Accelerator out;
    std::string_view rest = text;
    while (true) {
        // "Ctrl++" names the plus key: a "+" right after a separator is a key.
        std::size_t plus = rest.find('+', 1);
        std::string_view token = rest.substr(0, plus);
        // No separator is left, so the token is the key. For "Ctrl++" the first round leaves "+";
        // the search from index 1 finds nothing in it, and it becomes "Plus". Empty text also ends
        // up here and fails in key_name.
        if (plus == std::string_view::npos) {
            auto key = key_name(token == "+" ? "Plus" : token);
            if (!key) return invalid();
            out.key = *key;
            return out;
        }
        bool* modifier = nullptr;
        for (auto [name, flag] : std::initializer_list<std::pair<std::string_view, bool*>>{
                 {"Ctrl", &out.ctrl},
                 {"Control", &out.ctrl},
                 {"CmdOrCtrl", &out.ctrl},
                 {"CommandOrControl", &out.ctrl},
                 {"CmdOrControl", &out.ctrl},
                 {"CommandOrCtrl", &out.ctrl},
                 {"Shift", &out.shift},
                 {"Alt", &out.alt},
                 {"Option", &out.alt},
                 {"Cmd", &out.super},
                 {"Command", &out.super},
                 {"Super", &out.super},
                 {"Meta", &out.super}})
            if (base::equal_ignoring_ascii_case(token, name)) modifier = flag;
        // A flag already set means the modifier was given twice, perhaps under another name:
        // "Ctrl+CmdOrCtrl+A" is refused because both names share one flag.
        if (modifier == nullptr || *modifier) return invalid();
        *modifier = true;
        rest = rest.substr(plus + 1);
        // Text that ends in its separator, such as "Ctrl+", has no key.
        if (rest.empty()) return invalid();
    }
}

// Case counts here, unlike for keys and modifiers: "Copy" matches, "copy" gives nothing.
std::optional<PredefinedItem> parse_predefined(std::string_view name) {
    for (auto [text, item] : kPredefined)
        if (text == name) return item;
    return std::nullopt;
}

// The views point at string literals, so they stay valid for the whole run. The switch has no
// default, which lets a compiler warn when a new enumerator lacks a case.
std::string_view predefined_text(PredefinedItem item) {
    switch (item) {
        case PredefinedItem::Separator:
            return "";
        case PredefinedItem::Copy:
            return "_Copy";
        case PredefinedItem::Cut:
            return "Cu_t";
        case PredefinedItem::Paste:
            return "_Paste";
        case PredefinedItem::SelectAll:
            return "Select _All";
        case PredefinedItem::Undo:
            return "_Undo";
        case PredefinedItem::Redo:
            return "_Redo";
        case PredefinedItem::Minimize:
            return "_Minimize";
        case PredefinedItem::Maximize:
            return "Ma_ximize";
        case PredefinedItem::Fullscreen:
            return "_Fullscreen";
        case PredefinedItem::Hide:
            return "_Hide";
        case PredefinedItem::HideOthers:
            return "Hide _Others";
        case PredefinedItem::ShowAll:
            return "Show _All";
        case PredefinedItem::CloseWindow:
            return "_Close Window";
        case PredefinedItem::Quit:
            return "_Quit";
        case PredefinedItem::About:
            return "_About";
        case PredefinedItem::Services:
            return "_Services";
    }
    return "";
}

}  // namespace dh::host
