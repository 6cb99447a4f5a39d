#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace dh::platform {

// The running executable's absolute path.
std::expected<std::filesystem::path, std::string> current_exe();

// An environment variable's value, as UTF-8; nothing when it is unset.
// Windows reads it as UTF-16; text that is not valid UTF-16 (an unpaired
// surrogate) comes back in WTF-8, which strict UTF-8 checks refuse.
std::optional<std::string> environment_variable(const char* name);

// The process's command-line arguments, the program itself first.
std::vector<std::string> command_line_arguments();
// Recorded by main() at start-up, where the arguments are at hand.
void set_command_line_arguments(int argc, char** argv);

}  // namespace dh::platform

namespace dh::platform {

// Opens `file` through the system shell with `params` as its command line,
// without waiting and without examining the result. Elsewhere than Windows
// the file is started as a detached process, `params` split by the Windows
// rules, and a file without a folder part is looked up on PATH.
void shell_execute(const std::string& verb, const std::string& file, const std::string& params);

// Ends the process at once with `code`, running no destructors: worker
// threads may still be busy.
[[noreturn]] void exit_process(int code);

}  // namespace dh::platform
