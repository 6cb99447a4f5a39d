// Starting a program as the desktop's user, from an elevated process.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>

namespace dh::platform {
namespace {

bool this_process_elevated() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
    CloseHandle(token);
    return ok && elevation.TokenIsElevated != 0;
}

// An installer running as administrator with no desktop shell to borrow a
// token from: the program must not come back with the installer's rights,
// so nothing starts. (Wine's processes are elevated, and a Wine prefix run
// off-screen has no shell window.)
TEST(DesktopUser, AnElevatedProcessWithoutADesktopShellStartsNothing) {
    if (!this_process_elevated() || GetShellWindow() != nullptr)
        GTEST_SKIP() << "needs an elevated process and no desktop shell";
    const auto marker = std::filesystem::temp_directory_path() / "dh-desktop-user-started";
    std::filesystem::remove(marker);
    auto started = start_as_desktop_user("cmd.exe", "/c echo started> \"" + marker.string() + "\"");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), "there is no desktop shell to start it from");
    Sleep(2000);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace dh::platform
#endif
