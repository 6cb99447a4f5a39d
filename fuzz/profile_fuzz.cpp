// What the updater keeps in the profile, as anyone who can write there may
// leave it: updater.json and handoff.json.
#include "input.hpp"
#include "update/handoff.hpp"
#include "update/policy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = dh::fuzz::text(data, size);
    if (auto state = dh::update::parse_state(text)) (void)state->highest_serial;
    if (auto record = dh::update::parse_handoff(text)) {
        // The record is compared and the wait computed from it.
        auto current = dh::base::Version::parse("0.1.5").value();
        (void)dh::update::handoff_retry_at(record, current, record->version, record->last);
        (void)dh::update::next_handoff(record, current, record->version, record->last);
        (void)dh::update::utc_text(record->first);
    }
    return 0;
}
