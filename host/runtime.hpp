#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/thread_pool.hpp>
#include <memory>

namespace dh::host {

// The process's task runtime: one worker per logical processor, each named
// "vireo-worker-N", created on first use and never shut down, so tasks may
// outlive whoever started them.
asio::thread_pool& runtime();

// A pool of `workers` threads named "vireo-worker-N", returned once every
// worker has its name, so that no task ever runs on an unnamed one.
std::unique_ptr<asio::thread_pool> start_named_pool(unsigned workers);

// Starts a task on the runtime; nothing waits for it or collects its result.
inline void spawn(asio::awaitable<void> task) {
    asio::co_spawn(runtime(), std::move(task), asio::detached);
}

}  // namespace dh::host
