#include "platform/process.hpp"

#include <mutex>
#include <system_error>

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

std::vector<std::string> command_line_arguments() {
    std::lock_guard lock(args_mutex);
    return args;
}

void set_command_line_arguments(int argc, char** argv) {
    std::lock_guard lock(args_mutex);
    args.assign(argv, argv + argc);
}

}  // namespace dh::platform
