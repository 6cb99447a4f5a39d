#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <thread>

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

// Runs blocking `work` on a thread of its own and resumes the awaiting task
// on its executor with the result, so a long wait holds no runtime thread.
template <typename Result, typename Work>
asio::awaitable<Result> on_own_thread(Work work) {
    auto initiate = [work = std::move(work)](auto handler) mutable {
        auto executor = asio::get_associated_executor(handler);
        std::thread([work = std::move(work), handler = std::move(handler), executor]() mutable {
            Result result = work();
            asio::post(executor,
                       [handler = std::move(handler), result = std::move(result)]() mutable {
                           std::move(handler)(std::move(result));
                       });
        }).detach();
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Result)>(
        std::move(initiate), asio::use_awaitable);
}

}  // namespace dh::host
