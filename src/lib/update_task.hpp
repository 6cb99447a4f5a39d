#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "host/shell.hpp"
#include "update/error.hpp"

namespace dh::app {

// Builds the service, checks, and downloads and installs a newer release.
// Success means there was nothing newer; an update whose installer (or
// restart) started ends the process.
asio::awaitable<std::expected<void, update::UpdateError>> perform_update(host::ShellHandle app);

// Runs `job` and reports its failure as one line on standard error. An
// exception (an exhausted heap, a failed conversion) is a failure too: the
// task ends in its line or, for "no update", in silence, never by vanishing.
asio::awaitable<void> report_update(asio::awaitable<std::expected<void, update::UpdateError>> job);

// Runs perform_update through report_update.
asio::awaitable<void> update_task(host::ShellHandle app);

}  // namespace dh::app
