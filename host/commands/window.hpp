#pragma once

#include <functional>
#include <string>
#include <vector>

#include "host/backend.hpp"
#include "host/bridge/bridge.hpp"

namespace dh::host::commands {

// The labels of the open windows, in the order they were made.
using WindowLabels = std::function<std::vector<std::string>()>;

// The window group's questions about windows and monitors, and the
// maximize toggle of drag regions. A "label" argument names another window.
bridge::CommandGroup window_commands(Backend& backend, WindowLabels labels);

// The web view group: each window's one web view, its place and size.
bridge::CommandGroup webview_commands(Backend& backend, WindowLabels labels);

}  // namespace dh::host::commands
