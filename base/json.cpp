/*
 * Parses JSON text into an ordered value while recording which objects repeat a member name. The
 * library's parser sends events to a builder, which keeps a stack with one frame for each open
 * container and attaches each new value to the top frame. A handler that returns false stops the
 * parse, with the reason left in the builder's error text. The helpers below look up the recorded
 * repeats by JSON Pointer and word the messages for values of the wrong type.
 */
#include "base/json.hpp"

#include <unordered_map>
#include <unordered_set>

namespace dh::base {
namespace {

// Builds the value from SAX events so that repeated names and the depth can
// be seen; nlohmann's own DOM builder hides both.
class Builder {
  public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    JsonDocument doc;
    std::string error;

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t&) {
        error = "binary values are not JSON";
        return false;
    }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& f = stack_.back();
        // The index holds the names already placed in this object, and the reported set keeps a
        // third occurrence from being recorded again. {"a":1,"a":2,"a":3} records "a" once. This
        // must run before k is moved from.
        if (f.index.contains(k) && f.reported.insert(k).second)
            doc.duplicates.push_back({pointer(), k});
        f.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        std::string what = ex.what();
        // Drop the library's "[json.exception.parse_error.101] " tag.
        if (!what.empty() && what.front() == '[') {
            auto end = what.find("] ");
            if (end != std::string::npos) what = what.substr(end + 2);
        }
        error = what;
        return false;
    }

  private:
    // An open container. The node pointer stays valid because a parent's storage grows only when
    // the parent receives another value, and by then the child's frame has been popped.
    struct Frame {
        Json* node;
        std::string key;
        std::unordered_set<std::string> reported;
        // Member name -> position, so that wide objects stay linear to build.
        std::unordered_map<std::string, std::size_t> index;
    };

    // Builds the path of the innermost open container from the frames above it in the tree. An
    // object contributes the key being filled; an array contributes its last index, since open()
    // has already appended the child. In {"a":[1,{"b":1,"b":2}]} the second "b" is recorded under
    // "/a/1".
    std::string pointer() const {
        std::string p;
        for (std::size_t i = 1; i < stack_.size(); ++i) {
            const Frame& parent = stack_[i - 1];
            p += '/';
            if (parent.node->is_object())
                p += json_pointer_token(parent.key);
            else
                p += std::to_string(parent.node->size() - 1);
        }
        return p;
    }

    // Attaches a value to the innermost container, or makes it the root, and returns its final
    // address so that open() can point a frame at it.
    Json* place(Json&& v) {
        if (stack_.empty()) {
            doc.value = std::move(v);
            return &doc.value;
        }
        Frame& f = stack_.back();
        if (f.node->is_object()) {
            // Works on the vector beneath the ordered map, because the map's own insertion
            // searches all members for the key each time. The index does that lookup instead, so
            // both must be updated together.
            auto& members =
                static_cast<Json::object_t::Container&>(f.node->get_ref<Json::object_t&>());
            auto [it, fresh] = f.index.try_emplace(f.key, members.size());
            if (fresh) {
                members.emplace_back(f.key, std::move(v));
                return &members.back().second;
            }
            // A repeated name overwrites the value in its first position.
            Json& slot = members[it->second].second;
            slot = std::move(v);
            return &slot;
        }
        f.node->push_back(std::move(v));
        return &f.node->back();
    }

    bool put(Json&& v) {
        place(std::move(v));
        return true;
    }

    bool open(Json&& container) {
        // Checked before the push, so 128 nested containers are accepted and the 129th is refused.
        // Scalars do not count.
        if (stack_.size() >= max_json_depth) {
            error = "recursion limit exceeded";
            return false;
        }
        Json* node = place(std::move(container));
        stack_.push_back({node, {}, {}, {}});
        return true;
    }

    bool close() {
        stack_.pop_back();
        return true;
    }

    std::vector<Frame> stack_;
};

}  // namespace

// The pointer must be spelled as the builder writes it, with its tokens escaped by
// json_pointer_token.
std::optional<std::string> JsonDocument::duplicate_in(std::string_view pointer) const {
    for (const auto& d : duplicates)
        if (d.object == pointer) return d.key;
    return std::nullopt;
}

bool JsonDocument::is_duplicate(std::string_view pointer, std::string_view key) const {
    for (const auto& d : duplicates)
        if (d.object == pointer && d.key == key) return true;
    return false;
}

std::string json_type_error(const Json& value, std::string_view expected) {
    std::string found;
    switch (value.type()) {
        case Json::value_t::null:
            found = "null";
            break;
        case Json::value_t::boolean:
            found = "boolean `" + value.dump() + "`";
            break;
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            found = "integer `" + value.dump() + "`";
            break;
        case Json::value_t::number_float:
            found = "floating point `" + value.dump() + "`";
            break;
        case Json::value_t::string:
            // dump() supplies the quotes and escapes, so the text x reads: string "x". Arrays and
            // objects are named without their contents, which could be long.
            found = "string " + value.dump();
            break;
        case Json::value_t::array:
            found = "sequence";
            break;
        case Json::value_t::object:
            found = "map";
            break;
        default:
            found = "value";
            break;
    }
    return "invalid type: " + found + ", expected " + std::string(expected);
}

// A single pass keeps the "~" of an inserted "~1" from being escaped again: "a/b~c" becomes
// "a~1b~0c".
std::string json_pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

std::expected<JsonDocument, std::string> parse_json(std::string_view text) {
    Builder b;
    bool ok = false;
    try {
        // The last two arguments demand the end of input after the value and refuse comments.
        ok = Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, true, false);
    } catch (const std::exception& ex) {
        // Allocation failure is the only thing left that throws here.
        return std::unexpected(std::string(ex.what()));
    }
    if (!ok) return std::unexpected(b.error.empty() ? std::string("invalid JSON") : b.error);
    return std::move(b.doc);
}

}  // namespace dh::base
