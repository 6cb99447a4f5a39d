// One copy per user: a lock file and a socket in the user's runtime folder.
// The lock says whether a copy runs; the socket is how a later start asks it
// to come forward. Both are the user's own, mode 0600; anything else found
// there (a link, another owner's file) is removed, never trusted.

#include "platform/instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/diagnostics.hpp"
#include "platform/fs.hpp"

namespace dh::platform {

struct SingleInstance::Held {
    int lock = -1;
    int listener = -1;
    int wake[2] = {-1, -1};  // ends the thread
    std::string socket_path;
    std::thread thread;

    ~Held() {
        if (thread.joinable()) {
            if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
            thread.join();
        }
        for (int fd : {listener, wake[0], wake[1]})
            if (fd >= 0) ::close(fd);
        if (listener >= 0) ::unlink(socket_path.c_str());
        if (lock >= 0) ::close(lock);  // releases the lock
    }
};

namespace {

using namespace std::chrono_literals;

std::atomic<bool> ending_now{false};

constexpr auto kAnswerWait = 2s;     // a first copy that says nothing
constexpr auto kTakeOverWait = 30s;  // a first copy on its way out

void say(const std::string& line) {
    write_stderr("single instance: " + line + "\n");
}

// The runtime folder: the user's own, else (no XDG_RUNTIME_DIR) the cache,
// made if need be, for the user alone.
std::filesystem::path folder() {
    if (auto runtime = known_folder(KnownFolder::Runtime)) return *runtime;
    auto cache = known_folder(KnownFolder::Cache);
    if (!cache) return {};
    std::error_code ec;
    if (!std::filesystem::exists(*cache, ec)) {
        std::filesystem::create_directories(cache->parent_path(), ec);
        if (::mkdir(cache->c_str(), 0700) != 0 && errno != EEXIST) return {};
    }
    return *cache;
}

// Our regular file, or nothing there; anything else is removed.
bool usable(const std::string& path, mode_t kind) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT;
    if ((st.st_mode & S_IFMT) == kind && st.st_uid == ::getuid()) return true;
    return ::unlink(path.c_str()) == 0;
}

int open_lock(const std::string& path) {
    if (!usable(path, S_IFREG)) return -1;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    (void)::fchmod(fd, 0600);
    return fd;
}

bool fill(sockaddr_un& address, const std::string& path) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    return true;
}

// Asks the first copy to come forward: its one-line answer, "" for none.
std::string ask(const std::string& path) {
    sockaddr_un address{};
    if (!fill(address, path)) return "";
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
        return "";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::send(fd, "show\n", 5, MSG_NOSIGNAL) == 5) {
        const auto until = std::chrono::steady_clock::now() + kAnswerWait;
        char buffer[32];
        while (answer.find('\n') == std::string::npos && answer.size() < sizeof buffer) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(n));
        }
    } else {
        answer = "unreachable\n";
    }
    ::close(fd);
    return answer;
}

bool lock_within(int fd, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

SingleInstance SingleInstance::take(std::string_view name) {
    SingleInstance guard;
    const std::filesystem::path dir = folder();
    if (dir.empty()) {
        say("no runtime folder; running without the guard");
        return guard;
    }
    auto held = std::make_unique<Held>();
    const std::string base = (dir / std::string(name)).string();
    held->socket_path = base + ".sock";
    held->lock = open_lock(base + ".lock");
    if (held->lock < 0) {
        say("cannot use " + base + ".lock; running without the guard");
        return guard;
    }
    if (::flock(held->lock, LOCK_EX | LOCK_NB) != 0) {
        // Another copy runs: ask it. One on its way out (an update's
        // relaunch) or gone quiet at its socket is waited for.
        const std::string answer = ask(held->socket_path);
        std::chrono::milliseconds wait{0};
        if (answer == "shown\n") {
            guard.role_ = Role::Handed;
            return guard;
        }
        if (answer == "exiting\n")
            wait = kTakeOverWait;
        else if (answer == "unreachable\n")
            wait = std::chrono::duration_cast<std::chrono::milliseconds>(kAnswerWait * 5);
        if (wait.count() == 0 || !lock_within(held->lock, wait)) {
            say(answer.empty() || answer == "unreachable\n"
                    ? "another copy runs and does not answer; not starting a second"
                    : "another copy runs and answered \"" +
                          answer.substr(0, std::min<std::size_t>(answer.size(), 20)) +
                          "\"; not starting a second");
            guard.role_ = Role::Handed;
            return guard;
        }
    }
    guard.held_ = std::move(held);
    return guard;
}

void SingleInstance::serve(std::function<void()> present, std::function<bool()> exiting) {
    if (!held_ || held_->thread.joinable()) return;
    Held& h = *held_;
    // Whatever is there was left by a copy that crashed: we hold the lock.
    ::unlink(h.socket_path.c_str());
    sockaddr_un address{};
    if (!fill(address, h.socket_path)) return;
    h.listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const mode_t old = ::umask(0177);
    const bool bound = h.listener >= 0 && ::bind(h.listener, reinterpret_cast<sockaddr*>(&address),
                                                 sizeof address) == 0;
    ::umask(old);
    if (!bound || ::listen(h.listener, 8) != 0 || ::pipe2(h.wake, O_CLOEXEC) != 0) {
        say("cannot listen at " + h.socket_path + "; later starts will wait and give up");
        return;
    }
    h.thread = std::thread([&h, present = std::move(present), exiting = std::move(exiting)] {
        for (;;) {
            pollfd p[2] = {{h.listener, POLLIN, 0}, {h.wake[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (p[1].revents != 0) return;
            const int client = ::accept4(h.listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            // Only the user's own processes can reach the socket (0600);
            // whatever they send, the answer is the same.
            pollfd c{client, POLLIN, 0};
            char buffer[16];
            if (::poll(&c, 1, 1000) > 0) (void)!::recv(client, buffer, sizeof buffer, 0);
            const bool ending = ending_now || exiting();
            if (!ending) present();
            const char* reply = ending ? "exiting\n" : "shown\n";
            (void)::send(client, reply, std::strlen(reply), MSG_NOSIGNAL);
            ::close(client);
        }
    });
}

void SingleInstance::set_ending(bool ending) {
    ending_now = ending;
}

SingleInstance::SingleInstance(SingleInstance&&) noexcept = default;
SingleInstance& SingleInstance::operator=(SingleInstance&&) noexcept = default;
SingleInstance::~SingleInstance() = default;

}  // namespace dh::platform
