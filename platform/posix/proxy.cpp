#include "platform/proxy.hpp"

namespace dh::platform {

std::expected<std::optional<std::string>, std::string> system_proxy(const std::string&,
                                                                    std::chrono::milliseconds) {
    // No system-wide setting to follow: the proxy variables are the system's.
    return std::nullopt;
}

}  // namespace dh::platform
