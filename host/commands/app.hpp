#pragma once

#include "context/context.hpp"
#include "host/bridge/bridge.hpp"

namespace dh::host::commands {

// The shell's own version, as "plugin:app|vireo_version" reports it.
inline constexpr std::string_view kVireoVersion = "0.1.5";

// The application group: the program's name, version, identifier and
// installer kind, and listeners for application events.
bridge::CommandGroup app_commands(const context::AppContext& context,
                                  std::optional<std::string> bundle_type);

// Main thread: delivers an event from the host to the page listeners that
// hear the window `target`.
using EmitEvent = std::function<void(const std::string& event, const base::Json& payload,
                                     const std::string& target)>;

// The event group: listeners in pages, and events emitted to them by pages
// and by the host.
struct EventGroup {
    bridge::CommandGroup commands;
    EmitEvent emit_to;
};
EventGroup event_commands(bridge::Bridge& bridge);

// The resources group: a page releases what it holds by number.
bridge::CommandGroup resources_commands();

}  // namespace dh::host::commands
