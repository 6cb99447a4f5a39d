// The task runtime's workers, and what a fatal error on one of them says.
#include "host/runtime.hpp"

#include <gtest/gtest.h>

#include <set>

#include "platform/fatal.hpp"
#include "platform/thread.hpp"
#include "tests/fixtures/run.hpp"

namespace dh::host {
namespace {

asio::awaitable<std::string> name_of_worker() {
    co_return platform::thread_name();
}

TEST(Runtime, EveryWorkerCarriesItsName) {
    std::set<std::string> names;
    for (int i = 0; i < 200; ++i) names.insert(test::run_on(runtime(), name_of_worker()));
    for (const std::string& name : names) EXPECT_TRUE(name.starts_with("vireo-worker-")) << name;
}

// Many starts, so that a start which waits for its workers' names and
// misses the last one's wake-up hangs here rather than at a player's start.
TEST(Runtime, APoolStartsOnceEveryWorkerHasItsName) {
    for (unsigned round = 0; round < 300; ++round) {
        const unsigned workers = 2 + round % 3;
        auto pool = start_named_pool(workers);
        std::set<std::string> names;
        for (unsigned i = 0; i < 4 * workers; ++i)
            names.insert(test::run_on(*pool, name_of_worker()));
        for (const std::string& name : names)
            ASSERT_TRUE(name.starts_with("vireo-worker-")) << name;
        pool->join();
    }
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
TEST(RuntimeDeathTest, FatalOnAWorkerNamesTheWorker) {
    // A child of its own: the runtime is made after the fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            spawn([]() -> asio::awaitable<void> {
                platform::fatal("broken invariant");
                co_return;
            }());
            std::this_thread::sleep_for(std::chrono::seconds(10));
        },
        "^thread 'vireo-worker-[0-9]+' failed at tests/host/runtime_test.cpp:[0-9]+: broken "
        "invariant\n");
}
#endif

}  // namespace
}  // namespace dh::host
