#pragma once
// Helpers shared by the fuzz targets: views of the fuzzer's bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace dh::fuzz {

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The input cut at each `separator`, into at most `parts` pieces (the last
// keeps the rest).
inline std::vector<std::string_view> split(std::string_view in, char separator, std::size_t parts) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        auto at = in.find(separator);
        if (at == std::string_view::npos) break;
        out.push_back(in.substr(0, at));
        in.remove_prefix(at + 1);
    }
    out.push_back(in);
    return out;
}

inline std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A broken invariant: abort, so the fuzzer keeps the input.
inline void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace dh::fuzz
