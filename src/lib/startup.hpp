#pragma once

namespace dh::app {

// The program: assembles the shell with the updater, builds the context,
// builds the application and runs its event loop. Never returns.
[[noreturn]] void start(int argc, char** argv);

}  // namespace dh::app
