/*
 * Reads and writes RFC 3339 timestamps. The parser moves one position through the text from left
 * to right, and each component is checked for its digits and then for its range before the next is
 * read, so the error names the first faulty one. The fields keep the local time as written; the
 * offset is stored beside them and not applied. Writing produces a normal form, which may differ
 * from the text that was read.
 */
#include "base/rfc3339.hpp"

#include <cstdio>

namespace dh::base {
namespace {

std::string component_error(const char* name) {
    return std::string("the '") + name + "' component could not be parsed";
}

std::string range_error(const char* name) {
    return std::string("the '") + name + "' component is out of range";
}

// Reads exactly n digits, with no sign or blanks. A failure may leave a partial number in out, so
// callers use it only on success.
bool digits(std::string_view text, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > text.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// The bounds check lets callers probe positions past the end of the text.
bool literal(std::string_view text, std::size_t pos, char c) {
    return pos < text.size() && text[pos] == c;
}

// The month must already be within 1 to 12, since it indexes the table. 2000 is a leap year, 1900
// is not.
int days_in_month(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::expected<OffsetDateTime, std::string> parse_rfc3339(std::string_view t) {
    OffsetDateTime dt;
    int v = 0;
    std::size_t p = 0;

    if (!digits(t, p, 4, v)) return std::unexpected(component_error("year"));
    dt.year = v;
    p += 4;
    if (!literal(t, p, '-') || !digits(t, p + 1, 2, v))
        return std::unexpected(component_error("month"));
    if (v < 1 || v > 12) return std::unexpected(range_error("month"));
    dt.month = static_cast<std::uint8_t>(v);
    p += 3;
    if (!literal(t, p, '-') || !digits(t, p + 1, 2, v))
        return std::unexpected(component_error("day"));
    // Needs the year and month stored above, because the limit depends on both: 2023-02-29 is
    // refused, 2024-02-29 accepted.
    if (v < 1 || v > days_in_month(dt.year, dt.month)) return std::unexpected(range_error("day"));
    dt.day = static_cast<std::uint8_t>(v);
    p += 3;

    // Any single character separates date and time: one UTF-8 sequence,
    // so that the time after a multi-byte separator is read as the time.
    if (p >= t.size()) return std::unexpected(component_error("hour"));
    const auto lead = static_cast<unsigned char>(t[p]);
    // The lead byte gives the length of the sequence. For the bytes C2 A0 the width is 2: the loop
    // steps onto A0 and the increment after it reaches the hour. A sequence cut short ends at the
    // first byte that is not a continuation.
    std::size_t width = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    while (width > 1 && p + 1 < t.size() && (static_cast<unsigned char>(t[p + 1]) & 0xC0) == 0x80) {
        ++p;
        --width;
    }
    ++p;
    if (!digits(t, p, 2, v)) return std::unexpected(component_error("hour"));
    if (v > 23) return std::unexpected(range_error("hour"));
    dt.hour = static_cast<std::uint8_t>(v);
    p += 2;
    if (!literal(t, p, ':') || !digits(t, p + 1, 2, v))
        return std::unexpected(component_error("minute"));
    if (v > 59) return std::unexpected(range_error("minute"));
    dt.minute = static_cast<std::uint8_t>(v);
    p += 3;
    if (!literal(t, p, ':') || !digits(t, p + 1, 2, v))
        return std::unexpected(component_error("second"));
    // A leap second written as 60 is refused too.
    if (v > 59) return std::unexpected(range_error("second"));
    dt.second = static_cast<std::uint8_t>(v);
    p += 3;

    if (literal(t, p, '.')) {
        ++p;
        std::size_t start = p;
        std::uint32_t ns = 0;
        std::size_t kept = 0;
        while (p < t.size() && t[p] >= '0' && t[p] <= '9') {
            // Digits past the ninth are read and dropped.
            if (kept < 9) {
                ns = ns * 10 + static_cast<std::uint32_t>(t[p] - '0');
                ++kept;
            }
            ++p;
        }
        if (p == start) return std::unexpected(component_error("subsecond"));
        // Scales the digits read to nanoseconds: ".5" gives 5 with one digit kept, and eight
        // multiplications make it 500000000. With nine digits at most, the value fits in 32 bits.
        for (; kept < 9; ++kept) ns *= 10;
        dt.nanosecond = ns;
    }

    if (literal(t, p, 'Z') || literal(t, p, 'z')) {
        ++p;
    } else if (literal(t, p, '+') || literal(t, p, '-')) {
        int sign = t[p] == '-' ? -1 : 1;
        int h = 0, m = 0;
        if (!digits(t, p + 1, 2, h)) return std::unexpected(component_error("offset hour"));
        if (h > 23) return std::unexpected(range_error("offset hour"));
        if (!literal(t, p + 3, ':') || !digits(t, p + 4, 2, m))
            return std::unexpected(component_error("offset minute"));
        if (m > 59) return std::unexpected(range_error("offset minute"));
        // The sign covers hours and minutes alike, so "-05:30" gives -(18000 + 1800) = -19800.
        dt.offset_seconds = sign * (h * 3600 + m * 60);
        p += 6;
    } else {
        // The offset is required; a text that ends after the seconds fails here as well.
        return std::unexpected(component_error("offset hour"));
    }

    if (p != t.size())
        return std::unexpected(
            std::string("unexpected trailing characters; the end of input was expected"));
    return dt;
}

std::string OffsetDateTime::to_string() const {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02u:%02u:%02u", year, month, day, hour, minute,
                  second);
    std::string s = buf;
    // A nonzero value has a nonzero digit, which stops the trimming of zeros: 500000000 becomes
    // ".5". Zero is left out altogether.
    if (nanosecond != 0) {
        std::snprintf(buf, sizeof buf, ".%09u", nanosecond);
        std::string frac = buf;
        while (frac.back() == '0') frac.pop_back();
        s += frac;
    }
    // "+00:00" and "-00:00" both parse to 0 and are therefore written as "Z".
    if (offset_seconds == 0) {
        s += "Z";
    } else {
        // Splits the magnitude and writes the sign separately, as dividing a negative number would
        // give negative parts. 19800 gives 5 hours and 330 % 60 = 30 minutes.
        int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
        std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset_seconds < 0 ? '-' : '+', off / 3600,
                      (off / 60) % 60);
        s += buf;
    }
    return s;
}

}  // namespace dh::base
