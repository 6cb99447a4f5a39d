// "pub_date": what parses prints back as a date that parses the same.
#include "base/rfc3339.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto date = dh::base::parse_rfc3339(dh::fuzz::text(data, size));
    if (!date) return 0;
    auto again = dh::base::parse_rfc3339(date->to_string());
    dh::fuzz::check(again.has_value() && again->to_string() == date->to_string());
    return 0;
}
