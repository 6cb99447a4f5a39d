#include "src/lib/update_task.hpp"

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "platform/diagnostics.hpp"
#include "update/handoff.hpp"
#include "update/install.hpp"
#include "update/plugin.hpp"
#include "update/service.hpp"

namespace dh::app {

asio::awaitable<std::expected<void, update::UpdateError>> perform_update(host::ShellHandle app) {
    auto service = update::service_for(app, context::flavour_constants().bundle_marker);
    if (!service) co_return std::unexpected(service.error());

    auto found = co_await update::check(*service);
    if (!found) co_return std::unexpected(found.error());
    if (!*found) co_return std::expected<void, update::UpdateError>{};
    // An installer handed this very version before and the program is still
    // older: it did not install. The player plays; it is tried again later.
    if (auto held = update::held_back(**found)) co_return std::unexpected(*held);

    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    update::OnChunk on_chunk = [](std::size_t, std::optional<std::uint64_t>) {};
    update::OnFinish on_finish = [] {};
    auto verified = co_await update::download(**found, std::move(on_chunk), std::move(on_finish));
    if (!verified) co_return std::unexpected(verified.error());
    // Arrived while the site loads, it goes at once; once the player has
    // played, the run is theirs and the installer waits for their close.
    if (!(*found)->carried.hand_off_at_once && app.player_has_played()) {
        auto at_close = co_await update::prepare_for_close(**found, std::move(*verified));
        if (!at_close) co_return std::unexpected(at_close.error());
        app.at_close(std::move(*at_close));
        co_return std::expected<void, update::UpdateError>{};
    }
    auto plan = co_await update::install(**found, *verified);
    if (!plan) co_return std::unexpected(plan.error());
    // On the main thread; comes back only when the plan could not start.
    co_return std::unexpected(co_await update::finish(**found, *plan));
}

asio::awaitable<void> report_update(asio::awaitable<std::expected<void, update::UpdateError>> job) {
    // Set on any failure, whatever its text: an empty one is still a failure.
    std::optional<std::string> failure;
    try {
        auto result = co_await std::move(job);
        if (!result)
            failure = result.error().text().empty() ? std::string(result.error().name())
                                                    : result.error().text();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        failure = *e.what() != '\0' ? e.what() : "unknown error";
    } catch (...) {
        failure = "unknown error";
    }
    if (failure) platform::write_stderr("update check failed: " + *failure + "\n");
}

asio::awaitable<void> update_task(host::ShellHandle app) {
    co_await report_update(perform_update(std::move(app)));
}

}  // namespace dh::app
