#include "platform/fatal.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/thread.hpp"

namespace dh::platform {

void fail_fast() { std::abort(); }

void fatal(std::string_view message, std::source_location where) {
    std::string line = "thread '" + thread_name() + "' failed at " + where.file_name() + ":" +
                       std::to_string(where.line()) + ": " + std::string(message) + "\n";
    // One write, so lines from two dying threads do not interleave.
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    fail_fast();
}

}  // namespace dh::platform
