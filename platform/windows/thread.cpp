/*
 * Runs a function on a thread with a chosen stack size while the caller waits, and keeps a name
 * per thread for the program and for debuggers.
 */
#include "platform/thread.hpp"

#include <memory>

#include "platform/windows/wide.hpp"

namespace dh::platform {
namespace {
thread_local std::string current_name;
}

std::expected<void, std::string> run_on_big_stack(std::size_t stack_size,
                                                  std::function<void()> fn) {
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    // With the reservation flag, stack_size is address space set aside, not memory committed at
    // once.
    HANDLE h = CreateThread(
        nullptr, stack_size,
        [](LPVOID arg) -> DWORD {
            (*static_cast<std::function<void()>*>(arg))();
            return 0;
        },
        task.get(), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (h == nullptr) return std::unexpected(error_text(GetLastError()));
    // The thread uses task through a bare pointer, so it must finish before this function returns
    // and frees it.
    WaitForSingleObject(h, INFINITE);
    CloseHandle(h);
    return {};
}

void set_thread_name(const char* name) {
    current_name = name;
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    // Looked up once; where the system lacks it, only current_name is set.
    static const auto set =
        system_function<SetThreadDescriptionFn>(L"kernel32.dll", "SetThreadDescription");
    if (set != nullptr) set(GetCurrentThread(), to_wide(name).c_str());
}

std::string thread_name() {
    return current_name.empty() ? "<unnamed>" : current_name;
}

}  // namespace dh::platform
