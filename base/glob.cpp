/*
 * Compiles a glob pattern into a list of tokens and matches labels against it. Parsing reports a
 * malformed character class, so matching never has to deal with one. Apart from a star, a token
 * consumes exactly one char of the label, and the whole label must be consumed for a match.
 */
#include "base/glob.hpp"

#include <cstdint>

namespace dh::base {

std::expected<Glob, std::string> Glob::parse(std::string_view pattern) {
    Glob g;
    g.text_ = std::string(pattern);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '*') {
            // Consecutive stars mean the same as one.
            if (g.tokens_.empty() || g.tokens_.back().kind != Token::Star)
                g.tokens_.push_back({Token::Star, 0, false, {}});
        } else if (c == '?') {
            g.tokens_.push_back({Token::Any, 0, false, {}});
        } else if (c == '[') {
            Token t{Token::Class, 0, false, {}};
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '!') {
                t.negated = true;
                ++j;
            }
            // Remembers where the members begin, after any "!". Since "]" cannot close the class
            // there, "[]a]" holds "]" and "a", and "[]" is unclosed.
            std::size_t first = j;
            bool closed = false;
            for (; j < pattern.size(); ++j) {
                // A "]" right after the opening is a member, not the end.
                if (pattern[j] == ']' && j != first) {
                    closed = true;
                    break;
                }
                // A "-" forms a range only between two members, so in "[a-]" it stands for itself.
                if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    if (pattern[j] > pattern[j + 2])
                        return std::unexpected("invalid range pattern at position " +
                                               std::to_string(i));
                    t.ranges.emplace_back(pattern[j], pattern[j + 2]);
                    j += 2;
                } else {
                    t.ranges.emplace_back(pattern[j], pattern[j]);
                }
            }
            if (!closed)
                return std::unexpected("unclosed character class at position " + std::to_string(i));
            g.tokens_.push_back(std::move(t));
            // Leaves i on the closing "]"; the loop's own increment steps past it.
            i = j;
        } else {
            g.tokens_.push_back({Token::Literal, c, false, {}});
        }
    }
    return g;
}

bool Glob::token_matches(const Token& t, char c) const {
    switch (t.kind) {
        case Token::Literal:
            return t.ch == c;
        case Token::Any:
            return true;
        case Token::Class: {
            bool in = false;
            for (auto [lo, hi] : t.ranges)
                if (c >= lo && c <= hi) in = true;
            return in != t.negated;
        }
        // matches() handles stars before it calls this, as a star has no single character to
        // compare.
        case Token::Star:
            break;
    }
    return false;
}

bool Glob::matches(std::string_view label) const {
    // Greedy match with backtracking to the last star: linear in practice,
    // never exponential.
    std::size_t ti = 0, li = 0;
    std::size_t star_t = SIZE_MAX, star_l = 0;
    while (li < label.size()) {
        if (ti < tokens_.size() && tokens_[ti].kind == Token::Star) {
            star_t = ti++;
            star_l = li;
        } else if (ti < tokens_.size() && token_matches(tokens_[ti], label[li])) {
            ++ti;
            ++li;
        } else if (star_t != SIZE_MAX) {
            // Lets the last star take one more character and retries from the token after it. For
            // "a*bc" on "abbc" the first "b" fits but "c" fails, so the star takes that "b" and
            // the rest matches. Earlier stars need no retry, because the last one can absorb any
            // extra text.
            ti = star_t + 1;
            li = ++star_l;
        } else {
            return false;
        }
    }
    while (ti < tokens_.size() && tokens_[ti].kind == Token::Star) ++ti;
    // Tokens left over after the label ends mean failure. An empty pattern has none, so it matches
    // only an empty label.
    return ti == tokens_.size();
}

}  // namespace dh::base
