/*
 * Turns version text into a Version, writes it back and puts two versions in order. Parsing is one
 * left-to-right pass over a shared position: the number reader and the identifier reader both
 * leave it on the first character they did not take, so they have to be called in the order the
 * parts stand in the text. A failure at a step ends the parse with its message as the error value.
 * Ordering works on the stored parts from major down to build metadata and stops at the first that
 * differs.
 */
#include "base/semver.hpp"

#include "base/text.hpp"

#include <vector>

namespace dh::base {
namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty text gives false, so an empty segment does not count as a number.
bool all_digits(std::string_view s) {
    for (char c : s)
        if (!is_digit(c)) return false;
    return !s.empty();
}

// Printable ASCII is quoted; a tab becomes "byte 0x09", so control and non-ASCII bytes do not get
// into messages raw.
std::string describe(char c) {
    if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
    return "byte 0x" + hex_byte(static_cast<std::uint8_t>(c));
}

// Reads one numeric part at `pos`, leaving `pos` after it.
std::expected<std::uint64_t, std::string> number(std::string_view text, std::size_t& pos,
                                                 const char* what) {
    if (pos >= text.size())
        return std::unexpected(std::string("unexpected end of input while parsing ") + what);
    if (!is_digit(text[pos]))
        return std::unexpected("unexpected character " + describe(text[pos]) + " while parsing " +
                               what);
    std::size_t start = pos;
    std::uint64_t value = 0;
    while (pos < text.size() && is_digit(text[pos])) {
        auto d = static_cast<std::uint64_t>(text[pos] - '0');
        // Checks before multiplying, since unsigned overflow would wrap silently. With value
        // 1844674407370955161 a next digit 5 still fits (it gives exactly UINT64_MAX), while 6
        // lowers the bound to ...160 and is refused.
        if (value > (UINT64_MAX - d) / 10)
            return std::unexpected(std::string("value of ") + what + " exceeds u64::MAX");
        value = value * 10 + d;
        ++pos;
    }
    // Tested only once the whole run is read, so "0" passes and "01" fails. A number that is also
    // too large reports the overflow instead.
    if (pos - start > 1 && text[start] == '0')
        return std::unexpected(std::string("invalid leading zero in ") + what);
    return value;
}

// Reads dot-separated identifiers up to `stop` (or the end).
std::expected<std::string, std::string> identifiers(std::string_view text, std::size_t& pos,
                                                    char stop, bool numeric_zero_check,
                                                    const char* what) {
    std::size_t start = pos;
    std::size_t seg = pos;
    // The loop also runs at the position just past the text, so the last segment goes through the
    // same checks as the others. From the start of "rc.1+b" with stop '+', it checks "rc" and "1"
    // and leaves `pos` on the '+', which the caller has to step over.
    for (;; ++pos) {
        // The length is tested first, so `text[pos]` is not read past the end.
        bool end = pos == text.size() || text[pos] == stop;
        if (end || text[pos] == '.') {
            std::string_view s = text.substr(seg, pos - seg);
            if (s.empty())
                return std::unexpected(std::string("empty identifier segment in ") + what);
            // Only segments made wholly of digits are concerned: "01" is refused, "0" and "01a"
            // pass. Build metadata turns the check off and may hold "001".
            if (numeric_zero_check && s.size() > 1 && s[0] == '0' && all_digits(s))
                return std::unexpected(std::string("invalid leading zero in ") + what);
            if (end) break;
            seg = pos + 1;
            continue;
        }
        if (!is_ident_char(text[pos]))
            return std::unexpected("unexpected character " + describe(text[pos]) + " in " + what);
    }
    return std::string(text.substr(start, pos - start));
}

// Numeric identifiers compare by value, whatever their length.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // The last digit is kept even when it is zero, so "000" becomes "0" and not an empty text.
    auto strip = [](std::string_view s) {
        std::size_t i = 0;
        while (i + 1 < s.size() && s[i] == '0') ++i;
        return s.substr(i);
    };
    std::string_view x = strip(a), y = strip(b);
    // Without leading zeros the longer number is the larger, and at equal length text order is
    // numeric order. "10" beats "9" by length; nothing is converted, so identifiers too long for
    // 64 bits still compare correctly.
    if (x.size() != y.size()) return x.size() <=> y.size();
    if (auto c = x.compare(y); c != 0) return c <=> 0;
    return std::strong_ordering::equal;
}

// The segments are views into `s`, whose characters must outlive them. An empty text gives one
// empty segment, not an empty list.
std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) {
        if (a.empty() && b.empty()) return std::strong_ordering::equal;
        // A version without pre-release ranks above one with.
        return a.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    auto xs = split(a), ys = split(b);
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        // Numbers compare by value and rank below identifiers with a letter or hyphen, so alpha.1
        // < alpha.beta. Two such identifiers compare by byte, which puts upper case before lower
        // case.
        if (xn && yn)
            c = compare_numeric(xs[i], ys[i]);
        else if (xn != yn)
            c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            c = xs[i].compare(ys[i]) <=> 0;
        if (c != 0) return c;
    }
    // All shared segments are equal here, so the longer list ranks higher: alpha < alpha.1.
    return xs.size() <=> ys.size();
}

// Absence counts the other way round from a pre-release: 1.0.0 ranks below 1.0.0+a.
std::strong_ordering compare_build(std::string_view a, std::string_view b) {
    if (a == b) return std::strong_ordering::equal;
    if (a.empty()) return std::strong_ordering::less;
    if (b.empty()) return std::strong_ordering::greater;
    auto xs = split(a), ys = split(b);
    for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
        bool xn = all_digits(xs[i]), yn = all_digits(ys[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (xn && yn) {
            c = compare_numeric(xs[i], ys[i]);
            // Equal in value: more leading zeros ranks higher, so 1 < 01 < 001.
            if (c == 0) c = xs[i].size() <=> ys[i].size();
        } else if (xn != yn) {
            c = xn ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = xs[i].compare(ys[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    return xs.size() <=> ys.size();
}

}  // namespace

std::expected<Version, std::string> Version::parse(std::string_view text) {
    if (text.empty())
        return std::unexpected(std::string("empty string, expected a semver version"));
    Version v;
    std::size_t pos = 0;
    auto major = number(text, pos, "major version number");
    if (!major) return std::unexpected(major.error());
    if (pos >= text.size() || text[pos] != '.')
        return std::unexpected(pos >= text.size()
                                   ? std::string("unexpected end of input while parsing "
                                                 "major version number")
                                   : "unexpected character " + describe(text[pos]) +
                                         " after major version number");
    ++pos;
    auto minor = number(text, pos, "minor version number");
    if (!minor) return std::unexpected(minor.error());
    if (pos >= text.size() || text[pos] != '.')
        return std::unexpected(pos >= text.size()
                                   ? std::string("unexpected end of input while parsing "
                                                 "minor version number")
                                   : "unexpected character " + describe(text[pos]) +
                                         " after minor version number");
    ++pos;
    auto patch = number(text, pos, "patch version number");
    if (!patch) return std::unexpected(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    // The pre-release has to be read before the build part. A '-' after the '+' belongs to the
    // build metadata, so "1.0.0+a-b" has build "a-b" and no pre-release.
    if (pos < text.size() && text[pos] == '-') {
        ++pos;
        auto pre = identifiers(text, pos, '+', true, "pre-release identifier");
        if (!pre) return std::unexpected(pre.error());
        v.pre = std::move(*pre);
    }
    if (pos < text.size() && text[pos] == '+') {
        ++pos;
        // The NUL stop means build metadata runs to the end of the text. A real NUL inside ends it
        // early and is then refused as a leftover character.
        auto build = identifiers(text, pos, '\0', false, "build metadata");
        if (!build) return std::unexpected(build.error());
        v.build = std::move(*build);
    }
    if (pos < text.size())
        return std::unexpected("unexpected character " + describe(text[pos]) +
                               " after patch version number");
    return v;
}

// Gives back exactly the text that was parsed, since parsing refuses leading zeros and keeps both
// identifier texts unchanged.
std::string Version::to_string() const {
    std::string s =
        std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

// Two parsed versions come out equal here only if operator== holds too, because the build step
// also separates 1 from 01.
std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
    return compare_build(a.build, b.build);
}

}  // namespace dh::base
