#include "platform/diagnostics.hpp"

#include <mutex>

#include "platform/fatal.hpp"
#include "platform/windows/wide.hpp"

namespace dh::platform {

void write_stderr(std::string_view text) {
    static std::mutex m;
    std::lock_guard lock(m);
    // A program started from the desktop has no standard error; the text is
    // then dropped.
    HANDLE h = GetStdHandle(STD_ERROR_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        DWORD n = 0;
        if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n == 0)
            return;
        text.remove_prefix(n);
    }
}

void init_process() {
    route_terminate_to_fatal();
}

}  // namespace dh::platform
