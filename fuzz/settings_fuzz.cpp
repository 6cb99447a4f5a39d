// The updater settings, including endpoint templates and the public key.
#include "input.hpp"
#include "update/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = dh::base::parse_json(dh::fuzz::text(data, size));
    if (!doc) return 0;
    auto settings = dh::update::init_updater_settings(*doc);
    if (!settings) (void)settings.error().text();
    return 0;
}
