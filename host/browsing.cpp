#include "host/browsing.hpp"

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace dh::host {

namespace pages {
extern const std::string_view error;
}
namespace {

constexpr std::size_t kMaxName = 200;

// Cuts `s` to at most `n` bytes without splitting a UTF-8 sequence.
std::string cut(std::string s, std::size_t n) {
    // s[n] is the first byte to go. While it is a continuation byte the cut lies inside a
    // character, so n moves back: for "aé" (61 C3 A9) and n = 2, s[2] is A9, n becomes 1 and "a"
    // is left.
    if (s.size() <= n) return s;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

// Both kinds of quotes are escaped too, so the result fits inside a quoted attribute as well as
// between tags.
std::string html_escape(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

std::string safe_file_name(std::string_view suggested) {
    // Both separators count on every platform: `a/b\c.txt` gives `c.txt`, and a name that ends in
    // one gives an empty rest and so "download".
    const std::size_t slash = suggested.find_last_of("/\\");
    if (slash != std::string_view::npos) suggested.remove_prefix(slash + 1);
    // This comes before the length limit because cut finds character boundaries by their UTF-8
    // bytes.
    const std::string text = base::to_utf8_lossy(
        {reinterpret_cast<const std::uint8_t*>(suggested.data()), suggested.size()});
    std::string name;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Testing single bytes is enough: every byte of a multi-byte UTF-8 character is 0x80 or
        // above, so none is dropped or replaced here.
        if (u < 0x20 || u == 0x7F) continue;
        // Reserved on the desktops the file may travel to.
        name += std::string_view(":*?\"<>|").find(c) != std::string_view::npos ? '_' : c;
    }
    // Not hidden, and neither "." nor "..".
    const std::size_t first = name.find_first_not_of(". ");
    // ".profile" becomes "profile", and ".." becomes empty. Trailing dots and spaces go next, so
    // "a.txt. " ends as "a.txt".
    name = first == std::string::npos ? "" : name.substr(first);
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    if (name.empty()) return "download";
    if (name.size() <= kMaxName) return name;
    // The last dot starts an extension only if it and what follows take at most 16 bytes; a longer
    // tail is cut like the rest of the name.
    const std::size_t dot = name.rfind('.');
    const std::string ext =
        dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
    // The extension's bytes are set aside before the cut: 300 letters and ".zip" become 196
    // letters and ".zip", 200 bytes together.
    return cut(name.substr(0, name.size() - ext.size()), kMaxName - ext.size()) + ext;
}

std::optional<std::filesystem::path> unique_path(
    const std::filesystem::path& folder, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& exists) {
    // `name` has to be a plain file name, as safe_file_name returns: joining an absolute path
    // would replace `folder` instead of extending it.
    const std::filesystem::path first = folder / base::utf8_path(name);
    if (!exists(first)) return first;
    // A dot in first place starts no extension, so ".profile" becomes ".profile (1)". Just the
    // last extension is split off: "a.tar.gz" becomes "a.tar (1).gz".
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string ext = stem.size() == name.size() ? "" : name.substr(dot);
    for (int n = 1; n <= 999; ++n) {
        std::string candidate = stem;
        candidate.append(" (").append(std::to_string(n)).append(")").append(ext);
        const std::filesystem::path path = folder / base::utf8_path(candidate);
        if (!exists(path)) return path;
    }
    return std::nullopt;
}

std::string load_failure_text(LoadFailure kind, std::string_view detail) {
    switch (kind) {
        case LoadFailure::HostNotFound:
            return "The game's server could not be found. Check your internet connection.";
        case LoadFailure::Refused:
            return "The game's server is not answering right now. Try again in a moment.";
        case LoadFailure::TimedOut:
            return "The game's server took too long to answer.";
        case LoadFailure::Offline:
            return "Your computer is not connected to the internet.";
        // Listed instead of a default, so a compiler that checks enum switches can report a kind
        // added later.
        case LoadFailure::Other:
            break;
    }
    return "The page could not be loaded (" + std::string(detail) + ").";
}

std::string error_page(std::string_view app_name, std::string_view reason,
                       std::string_view retry_script, std::string_view button) {
    const std::string app = html_escape(app_name), why = html_escape(reason),
                      retry = html_escape(retry_script), label = html_escape(button);
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"@APP@", app}, {"@REASON@", why}, {"@RETRY@", retry}, {"@BUTTON@", label}};
    return base::fill_fields(pages::error, fields);
}

}  // namespace dh::host
