#pragma once

#include <source_location>
#include <string_view>

namespace dh::platform {

// Writes one line to standard error (thread name, source position, message)
// and ends the process at once; nothing is unwound or cleaned up.
[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

// A start-up failure, as fatal. Where the process has no standard error (a
// windowed program started from the desktop), its text is first shown in
// an "Error" dialog, so the game does not just vanish.
[[noreturn]] void fatal_startup(std::string_view message,
                                std::source_location where = std::source_location::current());

// Ends the process at once with the fail-fast status.
[[noreturn]] void fail_fast();

// Makes std::terminate (an uncaught exception, an exhausted heap) end the
// process through fatal(), so it still writes its diagnostic line.
void route_terminate_to_fatal();

}  // namespace dh::platform
