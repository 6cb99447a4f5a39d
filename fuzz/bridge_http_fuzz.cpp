// The bridge's HTTP endpoint. Input: the URL, header lines "Name: value",
// an empty line, then the body.
#include "host/bridge/call.hpp"
#include "input.hpp"

// Whatever the input, a refused call must carry a status from 200 to 599, and a payload that
// cannot be read must give 500.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = dh::fuzz::text(data, size);
    // Without an empty line the whole input is the head and the body is empty.
    auto head_end = in.find("\n\n");
    std::string_view head = in.substr(0, head_end);
    std::string_view body = head_end == std::string_view::npos ? "" : in.substr(head_end + 2);
    auto lines = dh::fuzz::split(head, '\n', 64);
    dh::host::WebRequest request;
    request.method = "POST";
    // split returns at least one piece, so the first line exists even for empty input.
    request.url = std::string(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        auto value = lines[i].substr(colon + 1);
        // Only one space is dropped; further ones stay in the value.
        if (value.starts_with(' ')) value.remove_prefix(1);
        request.headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(value));
    }
    request.body.assign(body.begin(), body.end());
    auto parsed = dh::host::bridge::parse_http_call(request);
    if (!parsed) {
        dh::fuzz::check(parsed.error().status >= 200 && parsed.error().status < 600);
    } else {
        auto read = dh::host::bridge::read_http_payload(*parsed, request, 1024);
        if (!read) dh::fuzz::check(read.error().status == 500);
    }
    return 0;
}
