#include <cstdlib>
#include <optional>

#include "context/context.hpp"
#include "platform/fatal.hpp"
#include "platform/thread.hpp"

int main() {
    dh::platform::set_thread_name("main");

    // The context is built on its own thread: the main thread keeps a small
    // stack, and building the tables wants more.
    std::optional<dh::context::AppContext> context;
    auto built = dh::platform::run_on_big_stack(8 * 1024 * 1024, [&] {
        context.emplace(dh::context::build_context(dh::context::flavour_constants()));
    });
    if (!built) dh::platform::fatal("unable to create thread with 8MiB stack: " + built.error());

    return EXIT_SUCCESS;
}
