/*
 * Answers what the process needs to know about itself (its path, environment and arguments),
 * starts other programs and ends the process. Text crosses into UTF-16 just before a system call
 * and back right after it, and system failures in the calls that return std::expected come back as
 * error_text. A start for the desktop's user goes through shell_execute when this process is not
 * elevated; otherwise it borrows the token of the desktop shell's process.
 */
#include "platform/process.hpp"

// windows.h comes before the other system headers.
#include "platform/windows/wide.hpp"

#include <shellapi.h>

#include <cstdio>

namespace dh::platform {

std::expected<std::filesystem::path, std::string> current_exe() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::unexpected(error_text(GetLastError()));
        // A path that does not fit is cut and n equals the buffer size, so only a smaller n proves
        // it whole. The buffer grows 260, 520, 1040 and so on until it is.
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name = to_wide(name);
    std::wstring value(256, L'\0');
    // An empty variable also gives 0, so the error code must be cleared first: a stale
    // ERROR_ENVVAR_NOT_FOUND would make it look unset.
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
    // When the buffer is too small, n counts the terminator as well: a value of 300 characters
    // gives 301 here, then 300 from the second call, and the final resize drops the terminator.
    if (n > value.size()) {
        value.resize(n);
        n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
    }
    if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    value.resize(n);
    return to_wtf8(value);
}

std::vector<std::string> command_line_arguments() {
    // The wide command line, not the narrow argv: names are Unicode.
    int n = 0;
    // The result is one block holding the array and its strings, so a single LocalFree releases it
    // after the copies are made. On failure it is null and the list comes back empty.
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 0; argv != nullptr && i < n; ++i) out.push_back(to_utf8(argv[i]));
    LocalFree(argv);
    return out;
}

// Nothing to keep: command_line_arguments asks the system each time.
void set_command_line_arguments(int, char**) {}

std::expected<void, std::string> shell_execute(const std::string& verb, const std::string& file,
                                               const std::string& params) {
    // Named, because info holds bare pointers into them until the call returns.
    const std::wstring wide_verb = to_wide(verb), wide_file = to_wide(file),
                       wide_params = to_wide(params);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // NOASYNC: the answer (a declined elevation prompt included) is known
    // when the call returns, not later on a thread of the shell's.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = wide_verb.c_str();
    info.lpFile = wide_file.c_str();
    info.lpParameters = wide_params.c_str();
    info.nShow = SW_SHOW;
    if (!ShellExecuteExW(&info)) return std::unexpected(error_text(GetLastError()));
    return {};
}

namespace {

// Closes its handle on each early return. A copy would close the same handle twice.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
};

bool elevated() {
    Handle token;
    // A true answer on failure sends start_as_desktop_user down the path that takes the shell's
    // token, not this process's own.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.h)) return true;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // Unknown counts as elevated: the safe guess for what follows.
    if (!GetTokenInformation(token.h, TokenElevation, &elevation, sizeof elevation, &size))
        return true;
    return elevation.TokenIsElevated != 0;
}

}  // namespace

std::expected<void, std::string> start_as_desktop_user(const std::string& file,
                                                       const std::string& params) {
    if (!elevated()) return shell_execute("open", file, params);

    HWND shell = GetShellWindow();
    DWORD pid = 0;
    if (shell == nullptr || GetWindowThreadProcessId(shell, &pid) == 0 || pid == 0)
        return std::unexpected("there is no desktop shell to start it from");
    Handle process, token, primary;
    process.h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process.h == nullptr) return std::unexpected(error_text(GetLastError()));
    if (!OpenProcessToken(process.h, TOKEN_DUPLICATE, &token.h))
        return std::unexpected(error_text(GetLastError()));
    // CreateProcessWithTokenW needs a primary token with the query, duplicate and assign rights.
    if (!DuplicateTokenEx(token.h,
                          TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE |
                              TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, &primary.h))
        return std::unexpected(error_text(GetLastError()));
    // The quotes keep a path with spaces as one argument: C:\My Games\a.exe with -x becomes "C:\My
    // Games\a.exe" -x. params goes in as it is, so the caller quotes inside it. The buffer is a
    // writable local, as process creation may modify the command line.
    std::wstring command = L"\"" + to_wide(file) + L"\"";
    if (!params.empty()) command += L" " + to_wide(params);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessWithTokenW(primary.h, 0, to_wide(file).c_str(), command.data(), 0, nullptr,
                                 nullptr, &startup, &info))
        return std::unexpected(error_text(GetLastError()));
    // Closing these only gives up our references; the new process runs on.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return {};
}

void exit_process(int code) {
    // Flushed by hand, as ExitProcess does not return and no destructors of the callers' locals
    // run.
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(code));
}

}  // namespace dh::platform
