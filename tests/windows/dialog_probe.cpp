// Reads a dialog the program shows under Wine: waits for the top-level
// window titled by the first argument, prints the class and text of each of
// its controls as JSON lines, then presses its OK button and waits for the
// dialog to go.
#include <windows.h>

#include <cstdio>
#include <string>

#include "tests/fixtures/wide.hpp"

using dh::test::utf8;

static std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

static HWND ok_button = nullptr;

static BOOL CALLBACK each_control(HWND control, LPARAM) {
    wchar_t name[128] = {}, text[2048] = {};
    GetClassNameW(control, name, 128);
    GetWindowTextW(control, text, 2048);
    std::printf("{\"class\": %s, \"text\": %s}\n", quoted(utf8(name)).c_str(),
                quoted(utf8(text)).c_str());
    if (lstrcmpiW(name, L"Button") == 0 && lstrcmpW(text, L"OK") == 0) ok_button = control;
    return TRUE;
}

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return 2;
    HWND dialog = nullptr;
    for (int i = 0; i < 600 && dialog == nullptr; ++i) {
        dialog = FindWindowW(nullptr, argv[1]);
        if (dialog == nullptr) Sleep(100);
    }
    if (dialog == nullptr) return 1;
    Sleep(500);  // let it finish laying out
    EnumChildWindows(dialog, each_control, 0);
    std::fflush(stdout);
    if (ok_button == nullptr) return 3;
    PostMessageW(ok_button, BM_CLICK, 0, 0);
    // Gone before the probe ends, so a probe started next finds the next dialog.
    for (int i = 0; i < 100 && IsWindow(dialog); ++i) Sleep(100);
    return IsWindow(dialog) ? 4 : 0;
}
