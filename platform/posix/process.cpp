#include "platform/process.hpp"

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/cmdline.hpp"

extern char** environ;

namespace dh::platform {
namespace {
std::mutex args_mutex;
std::vector<std::string> args;
}  // namespace

std::expected<std::filesystem::path, std::string> current_exe() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec.message());
    return p;
}

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::vector<std::string> command_line_arguments() {
    std::lock_guard lock(args_mutex);
    return args;
}

void set_command_line_arguments(int argc, char** argv) {
    std::lock_guard lock(args_mutex);
    args.assign(argv, argv + argc);
}

void shell_execute(const std::string& /*verb*/, const std::string& file,
                   const std::string& params) {
    std::vector<std::string> split = base::split_windows_arguments(params);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(file.c_str()));
    for (auto& a : split) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Its own session, so it outlives us and our terminal.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    posix_spawnp(&pid, file.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
}

void exit_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace dh::platform
