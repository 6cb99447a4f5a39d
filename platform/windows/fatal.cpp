#include "platform/fatal.hpp"

// windows.h declares __fastfail.
#include "platform/windows/wide.hpp"

#include <commctrl.h>

#include <string>

#include "platform/diagnostics.hpp"
#include "platform/thread.hpp"

namespace dh::platform {

void fail_fast() {
    // Ended at once with exit code 7: no handlers, no unwinding, no DLL
    // detach. __fastfail alone would end it with 0xC0000409
    // (STATUS_STACK_BUFFER_OVERRUN), not the 7 that callers are told.
    TerminateProcess(GetCurrentProcess(), FAST_FAIL_FATAL_APP_EXIT);
    // Not reached: TerminateProcess on the calling process does not return.
#if defined(_MSC_VER)
    __fastfail(FAST_FAIL_FATAL_APP_EXIT);
#else
    // mingw-w64 lacks the intrinsic, so it is written out: int 0x29, code in ecx.
    asm volatile("int $0x29" : : "c"(FAST_FAIL_FATAL_APP_EXIT));
    __builtin_unreachable();
#endif
}

void fatal_startup(std::string_view message, std::source_location where) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) {
        const std::wstring text = to_wide(message);
        TASKDIALOGCONFIG config{};
        config.cbSize = sizeof config;
        config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION;
        config.dwCommonButtons = TDCBF_OK_BUTTON;
        config.pszWindowTitle = L"Error";
        config.pszMainIcon = TD_ERROR_ICON;
        config.pszContent = text.c_str();
        TaskDialogIndirect(&config, nullptr, nullptr, nullptr);  // a failure to show is ignored
    }
    fatal(message, where);
}

void fatal(std::string_view message, std::source_location where) {
    write_stderr("thread '" + thread_name() + "' failed at " + where.file_name() + ":" +
                 std::to_string(where.line()) + ": " + std::string(message) + "\n");
    fail_fast();
}

}  // namespace dh::platform
