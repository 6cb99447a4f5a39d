/*
 * Sends diagnostics to standard error under one process-wide lock and sets up the process so that
 * a write to a broken pipe comes back as an error code.
 */
#include "platform/diagnostics.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/fatal.hpp"

namespace dh::platform {

std::mutex& stderr_mutex() {
    static std::mutex m;
    return m;
}

void write_stderr(std::string_view text) {
    std::lock_guard lock(stderr_mutex());
    while (!text.empty()) {
        ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // A short write leaves the rest for the next pass.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void init_process() {
    ::signal(SIGPIPE, SIG_IGN);
    route_terminate_to_fatal();
}

}  // namespace dh::platform
