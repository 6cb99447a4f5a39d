// The bridge's HTTP endpoint. Input: the URL, header lines "Name: value",
// an empty line, then the body.
#include "host/bridge/call.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto in = dh::fuzz::text(data, size);
    auto head_end = in.find("\n\n");
    // With no empty line, head_end is npos, so the whole input becomes the head and the body stays
    // empty; "u\nA: b\n\nxy" gives the body "xy".
    std::string_view head = in.substr(0, head_end);
    std::string_view body = head_end == std::string_view::npos ? "" : in.substr(head_end + 2);
    // split returns at least one piece even for empty input, so lines[0] exists; a 64th piece
    // keeps its remaining newlines, which can end up in a header value.
    auto lines = dh::fuzz::split(head, '\n', 64);
    dh::host::WebRequest request;
    request.method = "POST";
    request.url = std::string(lines[0]);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        auto colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        auto value = lines[i].substr(colon + 1);
        if (value.starts_with(' ')) value.remove_prefix(1);
        request.headers.emplace_back(std::string(lines[i].substr(0, colon)), std::string(value));
    }
    request.body.assign(body.begin(), body.end());
    auto parsed = dh::host::bridge::parse_http_call(request);
    if (auto* response = std::get_if<dh::host::WebResponse>(&parsed)) {
        dh::fuzz::check(response->status >= 200 && response->status < 600);
    } else {
        auto& call = std::get<dh::host::bridge::Call>(parsed);
        // A value here means the payload was refused, which must be a 500; a refusal from the
        // parse step may carry any status from 200 to 599.
        if (auto refused = dh::host::bridge::read_http_payload(call, request, 1024))
            dh::fuzz::check(refused->status == 500);
    }
    return 0;
}
