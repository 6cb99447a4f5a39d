#include "platform/thread.hpp"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace dh::platform {
namespace {
// The name diagnostics show. Kept here rather than only in the kernel: the
// main thread's kernel name is the process name that ps and pgrep see.
thread_local std::string current_name;

bool is_main_thread() {
    return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid();
}
}  // namespace

std::expected<void, std::string> run_on_big_stack(std::size_t stack_size,
                                                  std::function<void()> fn) {
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(std::strerror(rc));
    if (int rc = pthread_attr_setstacksize(&attr, stack_size); rc != 0) {
        pthread_attr_destroy(&attr);
        return std::unexpected(std::string(std::strerror(rc)));
    }
    auto task = std::make_unique<std::function<void()>>(std::move(fn));
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* arg) -> void* {
            (*static_cast<std::function<void()>*>(arg))();
            return nullptr;
        },
        task.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
    pthread_join(thread, nullptr);
    return {};
}

void set_thread_name(const char* name) {
    current_name = name;
    if (is_main_thread()) return;
    // Linux limits names to 15 bytes; longer ones are cut.
    char buf[16];
    std::strncpy(buf, name, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

std::string thread_name() {
    if (!current_name.empty()) return current_name;
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0 || buf[0] == '\0')
        return "<unnamed>";
    return buf;
}

}  // namespace dh::platform
