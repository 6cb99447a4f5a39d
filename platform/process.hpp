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
// without waiting for it to end. Fails, with the system's reason, when it
// could not be started: a missing file, a declined elevation prompt.
// Elsewhere than Windows the file is started as a detached process, `params`
// split by the Windows rules, and a file without a folder part is looked up
// on PATH.
std::expected<void, std::string> shell_execute(const std::string& verb, const std::string& file,
                                               const std::string& params);

// Windows only. Starts `file` with `params` as its command line as the
// desktop's user. A process that is not elevated starts it itself; an
// elevated one (an installer run as administrator) borrows the token of the
// desktop shell's process, so the program does not inherit administrator
// rights. With no desktop shell to borrow from it starts nothing and says so.
std::expected<void, std::string> start_as_desktop_user(const std::string& file,
                                                       const std::string& params);

// What a finished process left: its exit code (128 + the signal when one
// ended it) and the tail of its standard error.
struct ProcessResult {
    int exit_code = 0;
    std::string error_output;
};

// Which of a child's outputs run_and_wait keeps.
enum class Keep {
    // Standard error; standard output goes to /dev/null.
    Errors,
    // Both, in the order written.
    Everything,
};

// POSIX only. Runs `argv` (the program, looked up on PATH, first) and waits
// for it to end. Its standard input is /dev/null; the last `keep` bytes of
// what `what` names are kept in `error_output`. Fails only when it cannot be
// started.
std::expected<ProcessResult, std::string> run_and_wait(const std::vector<std::string>& argv,
                                                       std::size_t keep = 64 * 1024,
                                                       Keep what = Keep::Errors);

// POSIX only. Starts `program` with `args` as a detached process in its own
// session, arguments passed exactly as given.
std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args);

// Ends the process at once with `code`, running no destructors: worker
// threads may still be busy.
[[noreturn]] void exit_process(int code);

}  // namespace dh::platform
