#include "host/runtime.hpp"

#include <asio/post.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/thread.hpp"

namespace dh::host {

std::unique_ptr<asio::thread_pool> start_named_pool(unsigned workers) {
    auto pool = std::make_unique<asio::thread_pool>(workers);
    // One naming job per worker: each holds its worker until all have
    // started, so no worker takes two and every one gets a name. Shared:
    // the last worker may still be leaving when this thread has already seen
    // the count reach zero. A plain mutex and condition variable, not
    // std::latch: GCC 12's atomic wait for Windows (winpthreads) can lose
    // the last wake-up, which froze start-up.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        unsigned left;
    };
    auto gate = std::make_shared<Gate>();
    gate->left = workers;
    for (unsigned i = 1; i <= workers; ++i)
        asio::post(*pool, [i, gate] {
            platform::set_thread_name(("vireo-worker-" + std::to_string(i)).c_str());
            std::unique_lock lock(gate->m);
            if (--gate->left == 0) gate->cv.notify_all();
            gate->cv.wait(lock, [&] { return gate->left == 0; });
        });
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->left == 0; });
    return pool;
}

asio::thread_pool& runtime() {
    // Never destroyed: workers may still be running tasks when the process
    // ends, and joining them at exit would make exit wait for the network.
    static asio::thread_pool* pool =
        start_named_pool(std::max(1u, std::thread::hardware_concurrency())).release();
    return *pool;
}

}  // namespace dh::host
