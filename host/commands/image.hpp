#pragma once

#include "host/backend.hpp"
#include "host/bridge/bridge.hpp"

namespace dh::host::commands {

// The image group: images kept as resources, made from RGBA, from image
// file bytes or from a file (decoded by the system's decoders), and read
// back as RGBA and size.
bridge::CommandGroup image_commands(const Backend& backend);

}  // namespace dh::host::commands
