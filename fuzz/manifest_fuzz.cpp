// The release manifest, as the update endpoint sends it.
#include "input.hpp"
#include "update/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = dh::base::parse_json(dh::fuzz::text(data, size));
    if (!doc) return 0;
    auto manifest = dh::update::read_manifest(*doc);
    if (!manifest) return 0;
    // What the check does next with a manifest it accepted.
    (void)manifest->version.to_string();
    if (manifest->pub_date) (void)manifest->pub_date->to_string();
    for (const char* key : {"linux-x86_64", "windows-x86_64-msi", "windows-x86_64"})
        if (auto release = manifest->platform(key)) (void)release->url.text();
    return 0;
}
