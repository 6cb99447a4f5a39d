// The manifest's policy members as the update endpoint sends them: roll-out,
// withdrawn versions, expiry and the serial.
#include <chrono>

#include "input.hpp"
#include "update/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto doc = dh::base::parse_json(dh::fuzz::text(data, size));
    if (!doc) return 0;
    auto policy = dh::update::read_policy(doc->value);
    if (!policy) return 0;
    // What the check does next with the members it accepted.
    for (const auto& v : policy->withdrawn) (void)v.to_string();
    if (policy->expires) {
        (void)policy->expires->to_string();
        (void)dh::update::expired(*policy->expires, std::chrono::system_clock::now());
    }
    return 0;
}
