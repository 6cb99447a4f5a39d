/*
 * Splits a parameter string in one pass, building the current argument while a quote counter and a
 * backslash count decide what each quote means.
 */
#include "base/cmdline.hpp"

namespace dh::base {

std::vector<std::string> split_windows_arguments(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    auto blank = [&](std::size_t k) { return k < s.size() && (s[k] == ' ' || s[k] == '\t'); };
    while (blank(i)) ++i;
    if (i >= s.size()) return out;
    std::string arg;
    int quotes = 0;  // 1 while inside quotes
    std::size_t backslashes = 0;
    while (i < s.size()) {
        char c = s[i];
        if ((c == ' ' || c == '\t') && quotes == 0) {
            out.push_back(std::move(arg));
            arg.clear();
            backslashes = 0;
            while (blank(i)) ++i;
            // Trailing blanks end the list without adding an empty argument.
            if (i >= s.size()) return out;
            continue;
        }
        // Backslashes are copied as they come, because only a following quote shows whether they
        // escape; the quote branch then trims the surplus.
        if (c == '\\') {
            arg += c;
            ++backslashes;
            ++i;
            continue;
        }
        if (c == '"') {
            if (backslashes % 2 == 0) {
                // 2n backslashes and a quote: n backslashes, and the quote groups.
                arg.resize(arg.size() - backslashes / 2);
                ++quotes;
            } else {
                // 2n+1 backslashes and a quote: n backslashes and a literal quote.
                arg.resize(arg.size() - backslashes / 2 - 1);
                arg += '"';
            }
            ++i;
            backslashes = 0;
            // In "a""b" the counter runs 1, 2, 3; the third adds a literal quote and resets it,
            // giving a"b.
            while (i < s.size() && s[i] == '"') {
                if (++quotes == 3) {
                    arg += '"';
                    quotes = 0;
                }
                ++i;
            }
            if (quotes == 2) quotes = 0;
            continue;
        }
        arg += c;
        backslashes = 0;
        ++i;
    }
    // An unclosed quote runs to the end of the input, and a final "" still yields an empty
    // argument.
    out.push_back(std::move(arg));
    return out;
}

}  // namespace dh::base
