/*
 * Starts child processes with posix_spawn and answers questions about the running one: its path,
 * environment and arguments. The detached launches, shell_execute and start_detached, build a list
 * of strings and pass it to spawn_detached; run_and_wait sets up its own pipe and file actions but
 * shares pointers and clean_signals with them. The spawn calls return their error number instead
 * of setting errno, and os_text turns it into the text callers get. The recorded arguments are
 * shared state behind a mutex, and stay empty until set_command_line_arguments has run.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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
    // Copied at once, since a later change to the environment may invalidate the pointer getenv
    // gave.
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

namespace {

std::string os_text(int code) {
    return std::system_category().message(code);
}

// argv as posix_spawn wants it: pointers into `items`, then a null.
std::vector<char*> pointers(std::vector<std::string>& items) {
    std::vector<char*> out;
    // The pointers reach into the strings themselves, so `items` must stay alive and unchanged
    // until the spawn call has returned.
    for (auto& item : items) out.push_back(item.data());
    out.push_back(nullptr);
    return out;
}

// A child starts with no signal blocked and SIGPIPE at its default, whatever
// the calling thread or a library set for us.
void clean_signals(posix_spawnattr_t& attr, short flags) {
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // A blocked mask and an ignored signal both survive exec, so each has to be reset explicitly.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    // This call replaces the whole flag set, so the caller's flags are merged here. Without the
    // two added bits the mask and default set above would be ignored.
    posix_spawnattr_setflags(&attr, flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

// Starts `items` (the program first) in its own session, so it outlives us
// and our terminal; the program is looked up on PATH when `search`. Answers
// 0 or the error number.
int spawn_detached(std::vector<std::string> items, bool search) {
    std::vector<char*> raw = pointers(items);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    clean_signals(attr, POSIX_SPAWN_SETSID);
    pid_t pid;
    int started = search ? posix_spawnp(&pid, raw[0], nullptr, &attr, raw.data(), environ)
                         : posix_spawn(&pid, raw[0], nullptr, &attr, raw.data(), environ);
    posix_spawnattr_destroy(&attr);
    return started;
}

}  // namespace

std::expected<void, std::string> shell_execute(const std::string& /*verb*/, const std::string& file,
                                               const std::string& params) {
    std::vector<std::string> items{file};
    // `file` stays one item even when it contains spaces; only `params` is split.
    for (auto& a : base::split_windows_arguments(params)) items.push_back(std::move(a));
    if (int started = spawn_detached(std::move(items), true); started != 0)
        return std::unexpected(os_text(started));
    return {};
}

std::expected<ProcessResult, std::string> run_and_wait(const std::vector<std::string>& argv,
                                                       std::size_t keep, Keep what) {
    // An empty list would leave raw[0] null, with no program to start.
    if (argv.empty()) return std::unexpected(os_text(EINVAL));
    int fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies dup2 makes on 1 and
    // 2 lose that flag and stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(os_text(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (what == Keep::Everything)
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    else
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    std::vector<std::string> items = argv;
    std::vector<char*> raw = pointers(items);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    clean_signals(attr, 0);
    pid_t pid = -1;
    int started = posix_spawnp(&pid, raw[0], &actions, &attr, raw.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (started != 0) {
        ::close(fds[0]);
        return std::unexpected(os_text(started));
    }

    ProcessResult result;
    char buffer[4096];
    // End of file comes only when all copies of the write end are closed, so the parent's own had
    // to be closed first or this loop would never finish.
    for (;;) {
        ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.error_output.append(buffer, static_cast<std::size_t>(n));
        // Trimming only past twice `keep` avoids shifting the text on each read. With 4096-byte
        // reads and keep 65536, the 33rd read makes 135168 bytes and the first 69632 go.
        if (result.error_output.size() > 2 * keep)
            result.error_output.erase(0, result.error_output.size() - keep);
    }
    ::close(fds[0]);
    if (result.error_output.size() > keep)
        result.error_output.erase(0, result.error_output.size() - keep);

    int status = 0;
    // Waiting comes after reading: a child blocked on a full pipe would never exit.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::unexpected(os_text(errno));
    }
    // Exit code 3 gives 3; death by SIGKILL, signal 9, gives 137.
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::expected<void, std::string> start_detached(const std::filesystem::path& program,
                                                const std::vector<std::string>& args) {
    std::vector<std::string> items{program.string()};
    items.insert(items.end(), args.begin(), args.end());
    if (int started = spawn_detached(std::move(items), false); started != 0)
        return std::unexpected(os_text(started));
    return {};
}

void exit_process(int code) {
    // _exit does not flush stdio buffers, so pending output would be lost without these calls.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(code);
}

}  // namespace dh::platform
