// Message-channel texts posted by a page.
#include "host/bridge/call.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The source URL stays fixed, so only the message text varies between inputs.
    auto parsed = dh::host::bridge::parse_message_call(dh::fuzz::text(data, size),
                                                       "http://vireo.localhost/index.html");
    // Page-supplied JSON, once accepted, is also put through the writer that the bridge uses for
    // answers.
    if (parsed) (void)dh::host::bridge::script_json(parsed->payload.json);
    return 0;
}
