#include "platform/thread.hpp"

#include <pthread.h>

#include <cstring>
#include <memory>

namespace dh::platform {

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
    // Linux limits names to 15 bytes; longer ones are cut.
    char buf[16];
    std::strncpy(buf, name, sizeof buf - 1);
    buf[sizeof buf - 1] = '\0';
    pthread_setname_np(pthread_self(), buf);
}

std::string thread_name() {
    char buf[64] = {};
    if (pthread_getname_np(pthread_self(), buf, sizeof buf) != 0) return "<unnamed>";
    return buf;
}

}  // namespace dh::platform
