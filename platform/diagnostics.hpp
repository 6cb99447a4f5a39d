#pragma once

#include <string_view>

namespace dh::platform {

// Writes `text` to standard error in one call, holding the process-wide
// standard-error lock. A missing or closed standard error is not an error.
void write_stderr(std::string_view text);

// Process-wide set-up before anything else runs: writes to a closed pipe
// must fail as errors, not end the process, and an uncaught exception ends
// it through fatal().
void init_process();

}  // namespace dh::platform
