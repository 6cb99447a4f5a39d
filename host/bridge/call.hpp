#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "host/webview.hpp"

namespace dh::host::bridge {

// What a page hands over with a call: JSON, or raw bytes.
struct Payload {
    bool raw = false;
    base::Json json = base::Json::object();
    std::vector<std::uint8_t> bytes;
};

// One call as it reached the host, on either path.
struct Call {
    std::string command;
    std::uint32_t callback = 0;
    std::uint32_t error = 0;
    Payload payload;
    Headers headers;    // extra headers the page passed
    std::string key;    // the invoke key presented
    std::string url;    // the Origin header, or the sending document's URL
    std::string media;  // HTTP: the body's type, read only once the call is allowed
};

// A command's answer: success with JSON text or raw bytes, or failure with
// a JSON value (in practice a text).
struct Answer {
    bool ok = true;
    bool raw = false;
    std::string json = "null";
    std::vector<std::uint8_t> bytes;

    static Answer value(const base::Json& v) { return {true, false, v.dump(), {}}; }
    static Answer data(std::vector<std::uint8_t> b) { return {true, true, "", std::move(b)}; }
    static Answer failure(std::string_view text) {
        return {false, false, base::Json(std::string(text)).dump(), {}};
    }
};

// The HTTP endpoint's request as a call, or the answer to give at once. Only
// the headers are read: the body waits for read_http_payload.
std::variant<Call, WebResponse> parse_http_call(const WebRequest& request);

// Reads the body of `request` (at most `limit` bytes) into the call's
// payload; the answer to give instead when it is too large, unreadable or
// not the JSON it says it is.
std::optional<WebResponse> read_http_payload(Call& call, const WebRequest& request,
                                             std::size_t limit);

// A decimal unsigned 32-bit number and nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view v);

// A message-channel text as a call, or the parser's message.
std::variant<Call, std::string> parse_message_call(std::string_view text, std::string source_url);

// A header's value by name, any case; nothing when absent.
using base::find_header;

// JSON for a script the host runs in a page: it cannot end the script or
// the line, whatever the value holds.
std::string script_json(const base::Json& value);

}  // namespace dh::host::bridge
