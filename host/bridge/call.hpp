#pragma once

#include <cstdint>
#include <expected>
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
    Headers headers;  // extra headers the page passed
    std::string key;  // the invoke key presented
    // Message channel: the run's proof of a local document, which only
    // those documents are given, where the engine names no sender.
    std::string local_token;
    std::string url;    // the Origin header, or the sending document's URL
    std::string media;  // HTTP: the body's type, read only once the call is allowed
};

// A command's answer: success with JSON text or raw bytes, or failure with
// a JSON value (in practice a text). Made by its three factories.
struct Answer {
    enum class Shape { Value, Data, Failure };
    Shape shape = Shape::Value;
    std::string json = "null";        // Value and Failure
    std::vector<std::uint8_t> bytes;  // Data

    bool ok() const { return shape != Shape::Failure; }
    bool raw() const { return shape == Shape::Data; }

    static Answer value(const base::Json& v) {
        Answer a;
        a.json = v.dump();
        return a;
    }
    static Answer data(std::vector<std::uint8_t> b) {
        Answer a;
        a.shape = Shape::Data;
        a.json.clear();
        a.bytes = std::move(b);
        return a;
    }
    static Answer failure(std::string_view text) {
        Answer a;
        a.shape = Shape::Failure;
        a.json = base::Json(std::string(text)).dump();
        return a;
    }
};

// The HTTP endpoint's request as a call, or the answer to give at once. Only
// the headers are read: the body waits for read_http_payload.
std::expected<Call, WebResponse> parse_http_call(const WebRequest& request);

// Reads the body of `request` (at most `limit` bytes) into the call's
// payload; fails with the answer to give instead when it is too large,
// unreadable or not the JSON it says it is.
std::expected<void, WebResponse> read_http_payload(Call& call, const WebRequest& request,
                                                   std::size_t limit);

// A decimal unsigned 32-bit number and nothing else.
std::optional<std::uint32_t> parse_u32(std::string_view v);

// A message-channel text as a call, or the parser's message.
std::expected<Call, std::string> parse_message_call(std::string_view text, std::string source_url);

// A header's value by name, any case; nothing when absent.
using base::find_header;

// JSON for a script the host runs in a page: it cannot end the script or
// the line, whatever the value holds.
std::string script_json(const base::Json& value);

}  // namespace dh::host::bridge
