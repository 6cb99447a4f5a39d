#include "src/lib/update_task.hpp"

#include <exception>
#include <new>
#include <string>

#include "platform/diagnostics.hpp"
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

    // Named: GCC 12 destroys temporaries of a co_await expression twice.
    update::OnChunk on_chunk = [](std::size_t, std::optional<std::uint64_t>) {};
    update::OnFinish on_finish = [] {};
    auto installed =
        co_await update::download_and_install(**found, std::move(on_chunk), std::move(on_finish));
    if (!installed) co_return std::unexpected(installed.error());
    co_return std::expected<void, update::UpdateError>{};
}

asio::awaitable<void> report_update(asio::awaitable<std::expected<void, update::UpdateError>> job) {
    std::string failure;
    try {
        auto result = co_await std::move(job);
        if (!result) failure = result.error().text();
    } catch (const std::bad_alloc&) {
        failure = "out of memory";
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!failure.empty()) platform::write_stderr("update check failed: " + failure + "\n");
}

asio::awaitable<void> update_task(host::ShellHandle app) {
    co_await report_update(perform_update(std::move(app)));
}

}  // namespace dh::app
