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
    SetLastError(ERROR_SUCCESS);
    DWORD n =
        GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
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
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    for (int i = 0; argv != nullptr && i < n; ++i) out.push_back(to_utf8(argv[i]));
    LocalFree(argv);
    return out;
}

void set_command_line_arguments(int, char**) {}

std::expected<void, std::string> shell_execute(const std::string& verb, const std::string& file,
                                               const std::string& params) {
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

void exit_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ExitProcess(static_cast<UINT>(code));
}

}  // namespace dh::platform
