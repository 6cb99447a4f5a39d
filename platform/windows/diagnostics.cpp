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
    // A console shows its own code page's reading of bytes; it is given
    // UTF-16. A pipe or a file gets the UTF-8 itself.
    if (DWORD mode = 0; GetConsoleMode(h, &mode)) {
        std::wstring wide = to_wide(text);
        std::wstring_view left = wide;
        while (!left.empty()) {
            DWORD n = 0;
            if (!WriteConsoleW(h, left.data(), static_cast<DWORD>(left.size()), &n, nullptr) ||
                n == 0)
                return;
            left.remove_prefix(n);
        }
        return;
    }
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
