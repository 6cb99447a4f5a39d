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

}  // namespace dh::host::commands
