#pragma once

#include <string>
#include <string_view>

namespace dh::base {

// Whether `a` and `b` are equal when ASCII letters are compared without
// case; other bytes must match exactly.
// The one case rule of the program: ASCII letters only, never the locale's
// (gtk_init sets the locale from the environment, and std::tolower follows it).
constexpr char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

constexpr bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// `text` with its ASCII letters lower-cased; other bytes as they are.
inline std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace dh::base
