#pragma once

#include <expected>
#include <string_view>

#include "host/shell.hpp"
#include "update/service.hpp"

namespace dh::update {

// The updater as a shell plugin named "updater". Its initialization reads
// the context's "updater" settings, applies the https rule and stores the
// resulting UpdaterSettings in the application state. Its page commands are
// check, download, install and download_and_install. `bundle_marker` is the
// executable's installer marker.
host::Plugin updater_plugin(std::string_view bundle_marker);

// The UpdateService as the start-up task and the page commands both build
// it: the stored settings, the identity, the arguments and the clean-up
// before exit, plus what `extra` adds.
std::expected<UpdateService, UpdateError> service_for(const host::ShellHandle& app,
                                                      std::string_view bundle_marker,
                                                      ServiceOptions extra = {});

}  // namespace dh::update
