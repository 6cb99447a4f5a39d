#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace dh::platform {

// Runs `fn` on a new thread with a stack of `stack_size` bytes and waits for
// it to finish. Fails with the system's description when the thread cannot
// be created.
std::expected<void, std::string> run_on_big_stack(std::size_t stack_size, std::function<void()> fn);

// Names the calling thread, as diagnostics show it.
void set_thread_name(const char* name);
std::string thread_name();

}  // namespace dh::platform
