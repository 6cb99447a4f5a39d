#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dh::host {

// The media type that a file's leading signature bytes announce, or nothing
// when no signature matches.
std::optional<std::string_view> sniff_media_type(std::span<const std::uint8_t> bytes);

// The media type for a path by its last "."-separated part ("text/html"
// when none is known).
std::string_view media_type_for_name(std::string_view name);

}  // namespace dh::host
