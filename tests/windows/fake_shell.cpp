// Stands in for the desktop shell under Wine, which has none: registers a
// hidden window of its own as the shell window (what explorer.exe is on
// Windows), writes the file named by its first argument once it has, and
// ends when the file named by its second appears, or after two minutes.
#include <windows.h>

#include <filesystem>

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    HWND window = CreateWindowExW(0, L"STATIC", L"shell", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
    using SetShellWindowFn = BOOL(WINAPI*)(HWND);
    auto set_shell = reinterpret_cast<SetShellWindowFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SetShellWindow")));
    if (window == nullptr || set_shell == nullptr || !set_shell(window) ||
        GetShellWindow() != window)
        return 3;
    HANDLE ready = CreateFileW(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    CloseHandle(ready);
    for (int i = 0; i < 1200 && !std::filesystem::exists(argv[2]); ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        Sleep(100);
    }
    return 0;
}
