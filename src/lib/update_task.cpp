#include "src/lib/update_task.hpp"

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

    auto installed = co_await update::download_and_install(
        **found, [](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    if (!installed) co_return std::unexpected(installed.error());
    co_return std::expected<void, update::UpdateError>{};
}

asio::awaitable<void> update_task(host::ShellHandle app) {
    auto result = co_await perform_update(std::move(app));
    if (!result) platform::write_stderr("update check failed: " + result.error().text() + "\n");
}

}  // namespace dh::app
