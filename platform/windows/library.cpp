#include "platform/library.hpp"

namespace dh::platform {

// Linked in statically.
std::expected<void, std::string> open_library(Library) {
    return {};
}

}  // namespace dh::platform
