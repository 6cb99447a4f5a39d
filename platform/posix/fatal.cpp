/*
 * Ends the process by abort after one line, built whole first so that a single write_stderr call
 * keeps other threads' diagnostics from splitting it.
 */
#include "platform/fatal.hpp"

#include <cstdlib>
#include <string>

#include "platform/diagnostics.hpp"
#include "platform/thread.hpp"

namespace dh::platform {

void fail_fast() {
    // abort runs no destructors and no atexit handlers.
    std::abort();
}

void fatal_startup(std::string_view message, std::source_location where) {
    // Standard error is the only sink here.
    fatal(message, where);
}

void fatal(std::string_view message, std::source_location where) {
    std::string line = "thread '" + thread_name() + "' failed at " + where.file_name() + ":" +
                       std::to_string(where.line()) + ": " + std::string(message) + "\n";
    write_stderr(line);
    fail_fast();
}

}  // namespace dh::platform
