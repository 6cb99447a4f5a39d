/*
 * Builds the command tables for facts about the program and for releasing resources. Most
 * application commands answer with a value worked out once, when the table is built; the two
 * listener commands check their argument and share a counter. Closing a resource is passed on to
 * the bridge under the caller's window label. Each path through a handler replies exactly once.
 */
#include "host/commands/app.hpp"

#include <memory>

namespace dh::host::commands {

bridge::CommandGroup app_commands(const context::AppContext& context,
                                  std::optional<std::string> bundle_type) {
    // Makes a handler that holds its own copy of the value, so neither `context` nor the locals
    // here need to outlive this function.
    auto answer = [](base::Json value) {
        return [value](bridge::Invoke call) { call.reply(bridge::Answer::value(value)); };
    };
    // The configured product name wins; the identity's name serves when the configuration has
    // none.
    const std::string name = context.config.product_name.value_or(context.identity.name);
    // Application events (a phone's back button, say) never happen on the
    // desktop; listeners are counted and released, and nothing fires.
    auto next_listener = std::make_shared<std::uint32_t>(1);
    auto event_arg = [](const bridge::Invoke& call) -> std::optional<std::string> {
        const base::Json& args = call.payload.json;
        // end() also stands for arguments that are not an object, so an array or a text fails in
        // the same way as a missing key.
        auto it = args.is_object() ? args.find("event") : args.end();
        if (call.payload.raw || it == args.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto missing_event = [](const bridge::Invoke& call) {
        return bridge::Answer::failure("invalid args `event` for command `" + call.command +
                                       "`: missing required key event");
    };
    // A missing bundle type is a successful answer of null, not a failure.
    return {
        {"version", answer(context.identity.version.to_string())},
        {"name", answer(name)},
        {"vireo_version", answer(std::string(kVireoVersion))},
        {"identifier", answer(context.config.identifier)},
        {"bundle_type", answer(bundle_type ? base::Json(*bundle_type) : base::Json())},
        {"supports_multiple_windows", answer(true)},
        {"register_listener",
         [next_listener, event_arg, missing_event](bridge::Invoke call) {
             if (!event_arg(call)) return call.reply(missing_event(call));
             // Ids run 1, 2, 3 across all callers, since the counter is shared. A refused call
             // uses none up.
             call.reply(bridge::Answer::value((*next_listener)++));
         }},
        {"remove_listener",
         [event_arg, missing_event](bridge::Invoke call) {
             if (!event_arg(call)) return call.reply(missing_event(call));
             // No listener was stored, so there is nothing to look up: a call with a text `event`
             // succeeds whatever id it carries.
             call.reply(bridge::Answer::value(nullptr));
         }},
    };
}

bridge::CommandGroup resources_commands() {
    return {{"close", [](bridge::Invoke call) {
                 const base::Json& args = call.payload.json;
                 auto rid = args.is_object() ? args.find("rid") : args.end();
                 // The sign and range are checked at full width before the value is narrowed:
                 // 4294967295 passes, while -1 and 4294967296 are refused rather than wrapped to
                 // another resource's number.
                 if (call.payload.raw || rid == args.end() || !rid->is_number_unsigned() ||
                     rid->get<std::uint64_t>() > UINT32_MAX)
                     return call.reply(bridge::Answer::failure(
                         "invalid args `rid` for command `close`: expected a resource id"));
                 const auto id = rid->get<std::uint32_t>();
                 // The label goes along with the number, so the bridge knows which window is
                 // asking. A false result becomes a failure that names the id.
                 if (!call.bridge->close_resource(call.window_label, id))
                     return call.reply(bridge::Answer::failure("resource id " + std::to_string(id) +
                                                               " is invalid"));
                 call.reply(bridge::Answer::value(nullptr));
             }}};
}

}  // namespace dh::host::commands
