/*
 * Fills the span by looping on getrandom, which may deliver fewer bytes than asked; an interrupted
 * call is retried, and an empty span makes no call.
 */
#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/fatal.hpp"

namespace dh::platform {

void random_bytes(std::span<std::byte> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            fatal(std::string("random source failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace dh::platform
