#pragma once

#include <optional>
#include <string_view>

namespace dh::base {

// The standard reason phrase of an HTTP status; nothing for a status that
// has none.
std::optional<std::string_view> reason_phrase(long status);

}  // namespace dh::base
