// A stand-in installer for the Wine hand-off test: writes the command line
// it was started with, then its arguments as Windows splits them, each
// ended by a NUL, to the file named by RECORD_FILE.
#include <windows.h>

#include <shellapi.h>

#include <string>

#include "tests/fixtures/wide.hpp"

using dh::test::utf8;

int wmain(int, wchar_t**) {
    wchar_t target[MAX_PATH];
    if (GetEnvironmentVariableW(L"RECORD_FILE", target, MAX_PATH) == 0) return 2;
    std::string out = utf8(GetCommandLineW());
    out += '\0';
    int n = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    for (int i = 0; i < n; ++i) {
        out += utf8(argv[i]);
        out += '\0';
    }
    HANDLE h = CreateFileW(target, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
    CloseHandle(h);
    return 0;
}
