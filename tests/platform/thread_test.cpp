// Thread names as diagnostics show them, and the fatal line for what would
// otherwise end the process silently.
#include "platform/thread.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/diagnostics.hpp"
#include "platform/fatal.hpp"

namespace dh::platform {
namespace {

#ifdef __linux__
std::string process_name() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

TEST(ThreadName, NamingTheMainThreadLeavesTheProcessName) {
    const std::string before = process_name();
    set_thread_name("main");
    EXPECT_EQ(thread_name(), "main");
    // ps and pgrep read this; it must stay the program's name.
    EXPECT_EQ(process_name(), before);
}
#endif

TEST(ThreadName, OtherThreadsKeepTheirOwn) {
    std::string seen;
    std::thread t([&] {
        set_thread_name("a-long-worker-name-beyond-15");
        seen = thread_name();
    });
    t.join();
    EXPECT_EQ(seen, "a-long-worker-name-beyond-15");
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
// The line fatal() writes, for an uncaught exception on a named thread.
TEST(TerminateDeathTest, UncaughtExceptionWritesTheFatalLine) {
    EXPECT_DEATH(
        {
            init_process();
            std::thread([] {
                set_thread_name("context");
                throw std::runtime_error("bad settings");
            }).join();
        },
        "^thread 'context' failed at platform/fatal.cpp:[0-9]+: uncaught exception: bad "
        "settings\n");
}

TEST(TerminateDeathTest, ExhaustedHeapWritesTheFatalLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator reports an impossible allocation itself";
#endif
    EXPECT_DEATH(
        {
            init_process();
            std::thread([] {
                set_thread_name("context");
                // More than any machine has: operator new throws bad_alloc.
                void* p = ::operator new(static_cast<std::size_t>(-1) / 2);
                ::operator delete(p);
            }).join();
        },
        "^thread 'context' failed at platform/fatal.cpp:[0-9]+: memory allocation failed\n");
}
#endif

}  // namespace
}  // namespace dh::platform
