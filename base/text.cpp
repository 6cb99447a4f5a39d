/*
 * Text helpers that build their result in one forward pass, so output is not scanned again, plus a
 * header lookup.
 */
#include "base/text.hpp"

#include "base/ascii.hpp"

namespace dh::base {

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bound keeps both digits inside the text; "%4" at the end stays. "%2541" gives "%41",
        // not "A".
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out +=
                static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string fill_fields(std::string_view text,
                        std::span<const std::pair<std::string_view, std::string_view>> fields) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        bool filled = false;
        // The first match in list order wins, so a longer placeholder must precede its own prefix.
        // An empty one would match without advancing.
        for (const auto& [field, value] : fields)
            if (!field.empty() && text.substr(at).starts_with(field)) {
                out += value;
                at += field.size();
                filled = true;
                break;
            }
        if (!filled) out += text[at++];
    }
    return out;
}

std::string body_too_large(std::string_view which, std::size_t limit) {
    return std::string(which) + " body is larger than the limit of " + std::to_string(limit) +
           " bytes";
}

// With repeated names the first wins. The pointer refers into `headers` and lasts only while that
// entry does.
const std::string* find_header(const Headers& headers, std::string_view name) {
    for (const auto& [n, v] : headers)
        if (equal_ignoring_ascii_case(n, name)) return &v;
    return nullptr;
}

}  // namespace dh::base
