#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Small text helpers that every layer uses: one of each.
namespace dh::base {

// `s` without the leading, trailing or both kinds of `chars`.
constexpr std::string_view trim_left(std::string_view s, std::string_view chars = " \t") {
    const auto start = s.find_first_not_of(chars);
    return start == std::string_view::npos ? std::string_view{} : s.substr(start);
}
constexpr std::string_view trim_right(std::string_view s, std::string_view chars = " \t") {
    const auto end = s.find_last_not_of(chars);
    return end == std::string_view::npos ? std::string_view{} : s.substr(0, end + 1);
}
constexpr std::string_view trim(std::string_view s, std::string_view chars = " \t") {
    return trim_right(trim_left(s, chars), chars);
}

// Bytes read as text, without a copy.
inline std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// A byte as two hex digits, high first.
inline std::string hex_byte(std::uint8_t byte, bool upper = false) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    return {digits[byte >> 4], digits[byte & 15]};
}

// The value of a hex digit, or -1 for any other character.
constexpr int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Each "%" and two hex digits as the byte they name; a "%" without two
// digits after it stays as it is. The result is bytes, not checked UTF-8.
std::string percent_decode(std::string_view text);

// `text` with each of the `fields` (placeholder, what goes there) filled
// in, in one pass: what is filled in is never looked at again.
std::string fill_fields(std::string_view text,
                        std::span<const std::pair<std::string_view, std::string_view>> fields);

// The one text for a body over its limit: "<which> body is larger than the
// limit of N bytes" (which: "request" or "response").
std::string body_too_large(std::string_view which, std::size_t limit);

// Request or response headers in order; names compare without case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// A header's value by name, any case; nothing when absent.
const std::string* find_header(const Headers& headers, std::string_view name);

}  // namespace dh::base
