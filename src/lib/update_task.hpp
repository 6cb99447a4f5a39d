#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "host/shell.hpp"
#include "update/error.hpp"

namespace dh::app {

// Builds the service, checks, and downloads and installs a newer release.
// Success means there was nothing newer; an installed update ends the process.
asio::awaitable<std::expected<void, update::UpdateError>> perform_update(host::ShellHandle app);

// Runs perform_update and reports a failure as one line on standard error.
asio::awaitable<void> update_task(host::ShellHandle app);

}  // namespace dh::app
