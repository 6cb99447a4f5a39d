#pragma once

#include <cstddef>
#include <span>

namespace dh::platform {

// Fills `out` from the operating system's cryptographic random source.
// The source cannot fail in a way the program could recover from, so a
// failure is fatal.
void random_bytes(std::span<std::byte> out);

}  // namespace dh::platform
