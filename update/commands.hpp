#pragma once

#include <expected>
#include <functional>

#include "host/bridge/bridge.hpp"
#include "update/service.hpp"

namespace dh::update {

// Builds the UpdateService with what a command adds to it.
using ServiceBuilder = std::function<std::expected<UpdateService, UpdateError>(ServiceOptions)>;

// The updater's page commands: check, download, install and
// download_and_install. Each runs as its own task on the shared runtime, on
// its own copy of the update; what they keep lives in the calling web
// view's resource table.
host::bridge::CommandGroup updater_commands(ServiceBuilder build);

// Request headers from a command's [[name, value], ...] argument.
std::expected<HeaderMap, std::string> header_pairs(const base::Json& value,
                                                   std::string_view command);

}  // namespace dh::update
