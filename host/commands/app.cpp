#include "host/commands/app.hpp"

namespace dh::host::commands {

bridge::CommandGroup app_commands(const context::AppContext& context) {
    auto answer = [](std::string value) {
        return [value](bridge::Invoke call) { call.reply(bridge::Answer::value(value)); };
    };
    const std::string name = context.config.product_name.value_or(context.identity.name);
    return {
        {"version", answer(context.identity.version.to_string())},
        {"name", answer(name)},
        {"vireo_version", answer(std::string(kVireoVersion))},
        {"identifier", answer(context.config.identifier)},
    };
}

bridge::CommandGroup resources_commands() {
    return {{"close", [](bridge::Invoke call) {
                 const base::Json& args = call.payload.json;
                 auto rid = args.is_object() ? args.find("rid") : args.end();
                 if (call.payload.raw || rid == args.end() || !rid->is_number_unsigned() ||
                     rid->get<std::uint64_t>() > UINT32_MAX)
                     return call.reply(bridge::Answer::failure(
                         "invalid args `rid` for command `close`: expected a resource id"));
                 const auto id = rid->get<std::uint32_t>();
                 if (!call.bridge->close_resource(call.window_label, id))
                     return call.reply(bridge::Answer::failure("resource id " + std::to_string(id) +
                                                               " is invalid"));
                 call.reply(bridge::Answer::value(nullptr));
             }}};
}

}  // namespace dh::host::commands
