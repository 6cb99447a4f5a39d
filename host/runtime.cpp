#include "host/runtime.hpp"

#include <asio/post.hpp>
#include <latch>
#include <memory>
#include <string>
#include <thread>

#include "platform/thread.hpp"

namespace dh::host {

asio::thread_pool& runtime() {
    // Never destroyed: workers may still be running tasks when the process
    // ends, and joining them at exit would make exit wait for the network.
    static asio::thread_pool* pool = [] {
        const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
        auto* p = new asio::thread_pool(workers);
        // One naming job per worker: each holds its worker until all have
        // started, so no worker takes two and every one gets a name.
        // Shared: the last worker may still be inside the latch when this
        // thread has already seen it open.
        auto all_named = std::make_shared<std::latch>(workers);
        for (unsigned i = 1; i <= workers; ++i)
            asio::post(*p, [i, all_named] {
                platform::set_thread_name(("vireo-worker-" + std::to_string(i)).c_str());
                all_named->arrive_and_wait();
            });
        all_named->wait();
        return p;
    }();
    return *pool;
}

}  // namespace dh::host
