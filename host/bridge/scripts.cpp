#include "host/bridge/scripts.hpp"

#include "base/text.hpp"

#include "host/bridge/bridge.hpp"
#include "host/bridge/call.hpp"
#include "host/origin.hpp"

namespace dh::host::bridge {

namespace scripts {
extern const std::string_view ipc, bridge, sender, metadata, core, plugins, channel_fetch, local;
}

namespace {

// Fills `"@NAME@"` with a JSON value; placeholders stay valid JavaScript in
// the source files.
std::string fill(std::string_view script, std::string_view name, const base::Json& value) {
    const std::string placeholder = "\"@" + std::string(name) + "@\"";
    const std::string js = script_json(value);
    const std::pair<std::string_view, std::string_view> field[] = {{placeholder, js}};
    return base::fill_fields(script, field);
}

}  // namespace

std::string channel_fetch_script(std::uint32_t channel, std::string_view use) {
    const std::string command = script_json(std::string(kChannelFetch));
    const std::string id = std::to_string(channel);
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"\"@COMMAND@\"", command}, {"@CHANNEL_ID@", id}, {"@USE@", use}};
    return base::fill_fields(scripts::channel_fetch, fields);
}

std::string ipc_endpoint() {
    return local_origin("ipc", OriginForm::CustomScheme, false) + "/";
}

PageScripts::PageScripts(std::string_view key, OriginForm form, bool https,
                         std::string_view local_token) {
    sender_ = fill(scripts::sender, "INVOKE_KEY", std::string(key));
    sender_ = fill(sender_, "IPC_ENDPOINT", ipc_endpoint());
    sender_ = fill(sender_, "CHANNEL_FETCH", std::string(kChannelFetch));
    if (!local_token.empty())
        local_ = fill(scripts::local, "LOCAL_TOKEN", std::string(local_token));
    core_ =
        fill(scripts::core, "LOCALHOST_FORM", form == OriginForm::LocalhostHost ? "true" : "false");
    core_ = fill(core_, "HTTP_SCHEME", https ? "https" : "http");
    // The path group's separator and list delimiter, as its commands use them.
#ifdef _WIN32
    plugins_ = fill(fill(scripts::plugins, "PATH_SEP", "\\"), "PATH_DELIMITER", ";");
#else
    plugins_ = fill(fill(scripts::plugins, "PATH_SEP", "/"), "PATH_DELIMITER", ":");
#endif
}

std::vector<std::string> PageScripts::for_webview(std::string_view window_label,
                                                  std::string_view webview_label) const {
    // The labels are the one part that differs between web views, so this template is filled on
    // each call and the rendered ones are copied.
    std::string metadata = fill(scripts::metadata, "WINDOW_LABEL", std::string(window_label));
    metadata = fill(metadata, "WEBVIEW_LABEL", std::string(webview_label));
    return {std::string(scripts::ipc),
            std::string(scripts::bridge),
            sender_,
            metadata,
            core_,
            plugins_};
}

std::vector<std::string> PageScripts::for_local_documents() const {
    if (local_.empty()) return {};
    return {local_};
}

}  // namespace dh::host::bridge
