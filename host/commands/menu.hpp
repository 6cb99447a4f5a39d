#pragma once

#include "host/backend.hpp"
#include "host/bridge/bridge.hpp"
#include "host/commands/app.hpp"
#include "host/commands/window.hpp"

namespace dh::host::commands {

// The menu group: menus and their entries kept as resources, shown as a
// window's native menu bar or as a popup. A chosen entry's id goes to the
// channel given as its "handler", and as the event "vireo://menu" to the
// window's listeners.
bridge::CommandGroup menu_commands(bridge::Bridge& bridge, Backend& backend, WindowLabels labels,
                                   EmitEvent emit);

}  // namespace dh::host::commands
