#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dh::base {

using Json = nlohmann::ordered_json;

// A parsed JSON text together with what a parsed value cannot show: which
// objects named a member more than once. The value keeps the first position
// and the last value of a repeated member.
struct JsonDocument {
    struct Duplicate {
        std::string object;  // JSON Pointer of the object, "" for the root
        std::string key;     // a member name repeated in it
    };

    Json value;
    // Every repeated name once, in the order the repeats appear.
    std::vector<Duplicate> duplicates;

    // The first repeated member name of the object at `pointer`, if any.
    std::optional<std::string> duplicate_in(std::string_view pointer) const;
    // Whether `key` is repeated in the object at `pointer`.
    bool is_duplicate(std::string_view pointer, std::string_view key) const;
};

// Nesting deeper than this is refused, so no document can exhaust the stack
// of code that walks or copies the value.
inline constexpr std::size_t max_json_depth = 128;

// Strict RFC 8259: no comments, no trailing commas, valid UTF-8, one value
// and nothing but white space after it.
std::expected<JsonDocument, std::string> parse_json(std::string_view text);

// "invalid type: string \"x\", expected a boolean": the reader's text for a
// value of the wrong type.
std::string json_type_error(const Json& value, std::string_view expected);

// JSON Pointer token escaping ("~" -> "~0", "/" -> "~1").
std::string json_pointer_token(std::string_view key);

}  // namespace dh::base
