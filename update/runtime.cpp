#include "update/runtime.hpp"

#include <thread>

namespace dh::update {

asio::thread_pool& runtime() {
    // Never destroyed: workers may still be running tasks when the process
    // ends, and joining them at exit would make exit wait for the network.
    static asio::thread_pool* pool =
        new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

}  // namespace dh::update
