// Zip entry names: an accepted name never leads out of the folder.
#include "input.hpp"
#include "update/install.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto name = dh::fuzz::text(data, size);
    auto parts = dh::update::safe_components(name);
    if (!parts) return 0;
    dh::fuzz::check(!name.starts_with('/') && !name.starts_with('\\'));
    for (const auto& part : *parts) {
        dh::fuzz::check(!part.empty() && part != "." && part != "..");
        dh::fuzz::check(part.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos);
    }
    return 0;
}
