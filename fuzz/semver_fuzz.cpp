// Versions: what parses prints back to itself and orders consistently.
// Input: two versions separated by a newline.
#include "base/semver.hpp"
#include "input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto parts = dh::fuzz::split(dh::fuzz::text(data, size), '\n', 2);
    auto a = dh::base::Version::parse(parts[0]);
    if (a) {
        dh::fuzz::check(a->to_string() == parts[0]);
        dh::fuzz::check(dh::base::compare(*a, *a) == std::strong_ordering::equal);
    }
    if (parts.size() < 2) return 0;
    auto b = dh::base::Version::parse(parts[1]);
    if (a && b) {
        auto ab = dh::base::compare(*a, *b);
        auto ba = dh::base::compare(*b, *a);
        dh::fuzz::check(ab == 0 ? ba == 0 : (ab < 0) == (ba > 0));
        dh::fuzz::check((ab == 0) == (*a == *b));
    }
    return 0;
}
