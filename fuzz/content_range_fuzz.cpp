// A resumed download's Content-Range and Content-Length, as a server sends
// them: the first line is the offset asked for, the second the header.
#include <charconv>

#include "input.hpp"
#include "update/download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = dh::fuzz::split(dh::fuzz::text(data, size), '\n', 3);
    if (parts.size() < 2) return 0;
    std::uint64_t start = 0;
    std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), start);
    dh::update::HeaderMap headers = {{"Content-Range", std::string(parts[1])}};
    if (parts.size() == 3) headers.emplace_back("Content-Length", std::string(parts[2]));
    std::optional<std::uint64_t> total;
    if (dh::update::is_the_rest(headers, start, total) && !total) __builtin_trap();
    (void)dh::update::content_length(headers);
    return 0;
}
