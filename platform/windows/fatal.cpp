#include "platform/fatal.hpp"

// windows.h declares __fastfail.
#include "platform/windows/wide.hpp"

#include <string>

#include "platform/diagnostics.hpp"
#include "platform/thread.hpp"

namespace dh::platform {

void fail_fast() {
    // __fastfail(FAST_FAIL_FATAL_APP_EXIT): no handlers, no unwinding.
#if defined(_MSC_VER)
    __fastfail(FAST_FAIL_FATAL_APP_EXIT);
#else
    // mingw-w64 lacks the intrinsic, so it is written out: int 0x29, code in ecx.
    asm volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT));
    __builtin_unreachable();
#endif
}

void fatal(std::string_view message, std::source_location where) {
    write_stderr("thread '" + thread_name() + "' failed at " + where.file_name() + ":" +
                 std::to_string(where.line()) + ": " + std::string(message) + "\n");
    fail_fast();
}

}  // namespace dh::platform
