#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace dh::platform {

// The running executable's absolute path.
std::expected<std::filesystem::path, std::string> current_exe();

// The process's command-line arguments, the program itself first.
std::vector<std::string> command_line_arguments();
// Recorded by main() at start-up, where the arguments are at hand.
void set_command_line_arguments(int argc, char** argv);

}  // namespace dh::platform
