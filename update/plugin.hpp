#pragma once

#include "host/shell.hpp"

namespace dh::update {

// The updater as a shell plugin named "updater". Its initialization reads
// the context's "updater" settings, applies the https rule and stores the
// resulting UpdaterSettings in the application state.
host::Plugin updater_plugin();

}  // namespace dh::update
