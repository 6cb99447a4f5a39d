/*
 * Interprets Windows proxy setting strings without any system call, so results depend on the
 * arguments alone. manual_proxy_for and proxy_bypassed both cut their list with entries, whose
 * views point into the caller's string, and walk it in order. The first returns an owned copy; the
 * second tests entries against the host with wildcard.
 */
#include <cctype>
#include <string_view>
#include <vector>

#include "base/ascii.hpp"
#include "platform/proxy.hpp"

namespace dh::platform {
namespace {

// Entries split at ';' or white space, empty ones dropped.
std::vector<std::string_view> entries(std::string_view list) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // Runs one past the end so that the last entry is closed without a trailing separator.
    for (std::size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ';' && list[i] != ' ' && list[i] != '\t' &&
            list[i] != '\r' && list[i] != '\n')
            continue;
        if (i > start) out.push_back(list.substr(start, i - start));
        start = i + 1;
    }
    return out;
}

char lower(char c) {
    return base::ascii_lower(c);
}

// '*' matches any run of characters; the rest case-insensitively.
bool wildcard(std::string_view pattern, std::string_view text) {
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(text[t])) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // On a mismatch the latest '*' takes one more character and matching resumes after it.
            // For "*.b" against "a.c.b", the failure at 'c' restarts the ".b" part from text
            // position 2.
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace

std::optional<std::string> manual_proxy_for(std::string_view setting, std::string_view scheme) {
    std::optional<std::string> bare;
    for (std::string_view e : entries(setting)) {
        auto eq = e.find('=');
        if (eq == std::string_view::npos) {
            // The first bare entry is only a fallback: "a:1;https=b:2" gives b:2 for https and a:1
            // for http.
            if (!bare) bare = std::string(e);
            continue;
        }
        std::string_view value = e.substr(eq + 1);
        if (base::equal_ignoring_ascii_case(e.substr(0, eq), scheme) && !value.empty())
            return std::string(value);
    }
    return bare;
}

bool proxy_bypassed(std::string_view bypass, std::string_view host) {
    // An IPv6 literal loses its brackets, so "[::1]" is compared as "::1".
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    for (std::string_view e : entries(bypass)) {
        // "<local>": a plain name without a dot, as the Internet settings mean it.
        if (e == "<local>") {
            // The colon test keeps IPv6 literals, which may have no dot, from counting as local
            // names.
            if (host.find('.') == std::string_view::npos &&
                host.find(':') == std::string_view::npos)
                return true;
            continue;
        }
        if (auto scheme = e.find("://"); scheme != std::string_view::npos) e = e.substr(scheme + 3);
        if (wildcard(e, host)) return true;
    }
    return false;
}

}  // namespace dh::platform
