#include "host/bridge/call.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <utility>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "base/utf8.hpp"

namespace dh::host::bridge {
namespace {

// What an HTTP header value may hold to be read as text.
bool visible_text(std::string_view v) {
    return std::ranges::all_of(v, [](char c) {
        auto u = static_cast<unsigned char>(c);
        return u == '\t' || (u >= 0x20 && u <= 0x7e);
    });
}

// The content type must stay first in this list, because the OPTIONS answer removes the first
// header.
WebResponse refuse(int status, std::string_view text) {
    return WebResponse{status,
                       {{"Content-Type", "text/plain"},
                        {"Access-Control-Allow-Origin", "*"},
                        {"Access-Control-Expose-Headers", "Vireo-Response"}},
                       {text.begin(), text.end()}};
}

// The type/subtype of a Content-Type value, lower case; nothing when it is
// not one.
std::optional<std::string> media_essence(std::string_view value) {
    std::string essence(base::trim(value.substr(0, value.find(';'))));
    auto slash = essence.find('/');
    auto token = [](std::string_view t) {
        return !t.empty() && std::ranges::all_of(t, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) ||
                   std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
        });
    };
    if (slash == std::string::npos || !token(std::string_view(essence).substr(0, slash)) ||
        !token(std::string_view(essence).substr(slash + 1)))
        return std::nullopt;
    return base::ascii_lowered(essence);
}

}  // namespace

// The whole text must be the number. "12a" fails because parsing stops before the end,
// "4294967296" because it overflows, and "-1" or " 1" because neither a sign nor a space is
// accepted.
std::optional<std::uint32_t> parse_u32(std::string_view v) {
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return std::nullopt;
    return n;
}

std::expected<Call, WebResponse> parse_http_call(const WebRequest& request) {
    if (request.method == "OPTIONS") {
        WebResponse r = refuse(200, "");
        r.headers.erase(r.headers.begin());  // no body, so no type
        r.headers.emplace_back("Access-Control-Allow-Headers", "*");
        return std::unexpected(std::move(r));
    }
    if (request.method != "POST")
        return std::unexpected(refuse(405, "only POST and OPTIONS are allowed"));

    Call call;
    // The command is the path without its first character.
    std::string_view url = request.url;
    url = url.substr(0, url.find_first_of("?#"));
    auto scheme_end = url.find("://");
    std::string_view rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    auto slash = rest.find('/');
    std::string_view path = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    call.command = base::percent_decode_lossy(path);

    const Headers& h = request.headers;
    const std::string* key = find_header(h, "Vireo-Invoke-Key");
    if (key == nullptr) return std::unexpected(refuse(500, "missing Vireo-Invoke-Key header"));
    if (!visible_text(*key))
        return std::unexpected(refuse(500, "Vireo invoke key header value must be a string"));
    call.key = *key;

    const std::string* origin = find_header(h, "Origin");
    if (origin == nullptr) return std::unexpected(refuse(500, "missing Origin header"));
    if (!visible_text(*origin))
        return std::unexpected(refuse(500, "Origin header value must be a string"));
    if (!base::Url::parse(*origin))
        return std::unexpected(refuse(500, "Origin header is not a valid URL"));
    call.url = *origin;

    const std::string* callback = find_header(h, "Vireo-Callback");
    if (callback == nullptr) return std::unexpected(refuse(500, "missing Vireo-Callback header"));
    if (!visible_text(*callback))
        return std::unexpected(refuse(500, "Vireo callback header value must be a string"));
    auto callback_id = parse_u32(*callback);
    if (!callback_id)
        return std::unexpected(refuse(500, "Vireo callback header value must be a numeric string"));
    call.callback = *callback_id;

    const std::string* error = find_header(h, "Vireo-Error");
    if (error == nullptr) return std::unexpected(refuse(500, "missing Vireo-Error header"));
    if (!visible_text(*error))
        return std::unexpected(refuse(500, "Vireo error header value must be a string"));
    auto error_id = parse_u32(*error);
    if (!error_id)
        return std::unexpected(refuse(500, "Vireo error header value must be a numeric string"));
    call.error = *error_id;

    std::string essence = "application/octet-stream";
    if (const std::string* type = find_header(h, "Content-Type")) {
        auto parsed = media_essence(*type);
        if (!parsed) return std::unexpected(refuse(500, "unknown content type"));
        essence = *parsed;
    }
    if (essence != "application/json" && essence != "application/octet-stream")
        return std::unexpected(refuse(500, "content type " + essence + " is not implemented"));
    call.media = std::move(essence);

    // What is left is the page's own.
    for (const auto& [name, value] : h) {
        static constexpr std::string_view ours[] = {"Vireo-Invoke-Key", "Vireo-Callback",
                                                    "Vireo-Error", "Content-Type", "Origin"};
        if (std::ranges::none_of(
                ours, [&](std::string_view o) { return base::equal_ignoring_ascii_case(o, name); }))
            call.headers.emplace_back(name, value);
    }
    return call;
}

std::expected<void, WebResponse> read_http_payload(Call& call, const WebRequest& request,
                                                   std::size_t limit) {
    std::vector<std::uint8_t> body;
    if (request.read_body) {
        auto read = request.read_body(limit);
        if (!read) return std::unexpected(refuse(500, read.error()));
        body = std::move(*read);
    } else {
        body = request.body;
    }
    if (body.size() > limit)
        return std::unexpected(refuse(500, base::body_too_large("request", limit)));
    if (call.media == "application/json") {
        if (!body.empty()) {
            auto doc = base::parse_json(base::as_text(body));
            if (!doc) return std::unexpected(refuse(500, doc.error()));
            call.payload.json = std::move(doc->value);
        }
    } else {
        call.payload.raw = true;
        call.payload.bytes = std::move(body);
    }
    return {};
}

std::expected<Call, std::string> parse_message_call(std::string_view text, std::string source_url) {
    auto doc = base::parse_json(text);
    if (!doc) return std::unexpected(doc.error());
    const base::Json& v = doc->value;
    auto member = [&](const char* name) -> const base::Json* {
        auto it = v.find(name);
        return it == v.end() ? nullptr : &*it;
    };
    if (!v.is_object()) return std::unexpected(base::json_type_error(v, "struct Message"));
    Call call;
    call.url = std::move(source_url);
    const base::Json* cmd = member("cmd");
    if (cmd == nullptr) return std::unexpected(std::string("missing field `cmd`"));
    if (!cmd->is_string()) return std::unexpected(base::json_type_error(*cmd, "a string"));
    call.command = cmd->get<std::string>();
    for (auto [name, out] : {std::pair{"callback", &call.callback}, {"error", &call.error}}) {
        const base::Json* id = member(name);
        if (id == nullptr) return std::unexpected("missing field `" + std::string(name) + "`");
        if (!id->is_number_unsigned() || id->get<std::uint64_t>() > UINT32_MAX)
            return std::unexpected(base::json_type_error(*id, "u32"));
        *out = id->get<std::uint32_t>();
    }
    if (const base::Json* payload = member("payload")) call.payload.json = *payload;
    const base::Json* key = member("__VIREO_INVOKE_KEY__");
    if (key == nullptr) return std::unexpected(std::string("missing field `__VIREO_INVOKE_KEY__`"));
    if (!key->is_string()) return std::unexpected(base::json_type_error(*key, "a string"));
    call.key = key->get<std::string>();
    if (const base::Json* token = member("__VIREO_LOCAL_TOKEN__"); token && token->is_string())
        call.local_token = token->get<std::string>();
    if (const base::Json* options = member("options"); options && options->is_object()) {
        if (auto hs = options->find("headers"); hs != options->end() && hs->is_object())
            for (const auto& [name, value] : hs->items())
                if (value.is_string()) call.headers.emplace_back(name, value.get<std::string>());
    }
    return call;
}

namespace {

// Invalid UTF-8 is replaced where the default would throw. Characters beyond ASCII are left as
// they are, so `script_json` finds U+2028 and U+2029 as raw bytes.
std::string dumped(const base::Json& v) {
    return v.dump(-1, ' ', false, base::Json::error_handler_t::replace);
}

// JSON text as a script reads it. A member named "__proto__" would set the
// object's prototype in a literal; written as a computed key it is an own
// member, as JSON.parse makes it.
void literal(const base::Json& v, std::string& out) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            // `exchange` returns the old value, so the comma is left out before the first member
            // only.
            if (!std::exchange(first, false)) out += ',';
            const std::string key = dumped(base::Json(it.key()));
            out += it.key() == "__proto__" ? "[" + key + "]" : key;
            out += ':';
            literal(it.value(), out);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const base::Json& item : v) {
            if (!std::exchange(first, false)) out += ',';
            literal(item, out);
        }
        out += ']';
    } else {
        out += dumped(v);
    }
}

}  // namespace

std::string script_json(const base::Json& value) {
    // "</" could end an inline script; U+2028 and U+2029 end a line in
    // older engines. Escaped, they read the same inside a JSON string.
    std::string text;
    literal(value, text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In JSON text a '<' can occur only inside a string, so the escape always lands where it
        // is read back as the same character.
        if (text[i] == '<') {
            out += "\\u003c";
        } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0) {
            out += "\\u2028";
            // The character is three bytes long: two are skipped here and the third by the loop's
            // own step.
            i += 2;
        } else if (text.compare(i, 3, "\xE2\x80\xA9") == 0) {
            out += "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace dh::host::bridge
