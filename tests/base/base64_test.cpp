/*
 * Checks a Base64 codec both ways: encoded text must decode to its source and match fixed samples,
 * and refused input must give an exact message. A helper folds each decoding result into one
 * string, so good and bad rows compare alike.
 */
#include "base/base64.hpp"

#include <gtest/gtest.h>

namespace dh::base {
namespace {

std::string decoded(std::string_view in) {
    auto r = base64_decode(in);
    return r ? std::string(r->begin(), r->end()) : "error: " + r.error();
}

TEST(Base64, RoundTrips) {
    // Lengths 0 to 6 cover each remainder modulo 3, hence no padding, == and =. The last item
    // starts with a NUL byte, so it needs its explicit length.
    for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba",
                                                         "foobar", std::string("\0\xff\x10", 3)}) {
        SCOPED_TRACE(s);
        EXPECT_EQ(decoded(base64_encode(s)), s);
    }
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode(std::string("\xfb\xff", 2)), "+/8=");
}

TEST(Base64, ExactErrors) {
    // Bits left over in the last symbol must be zero: 8 is 60 (111100) and passes, while 9 is 61
    // (111101) and is refused at its own offset.
    const std::pair<const char*, const char*> cases[] = {
        {"Zm9v\n", "error: Invalid symbol 10, offset 4."},
        {"Zm 9v", "error: Invalid symbol 32, offset 2."},
        {"Zm9-", "error: Invalid symbol 45, offset 3."},
        {"Z===", "error: Invalid symbol 61, offset 1."},
        {"=Zm9", "error: Invalid symbol 61, offset 0."},
        {"Zm==Zm9v", "error: Invalid symbol 61, offset 2."},
        {"Zm8=Zg", "error: Invalid symbol 61, offset 3."},
        {"Zm9vZ", "error: Invalid input length: 5"},
        {"Z", "error: Invalid input length: 1"},
        {"Zm9vY=", "error: Invalid symbol 61, offset 5."},
        {"Zm8", "error: Invalid padding"},
        {"Zg", "error: Invalid padding"},
        {"Zg=", "error: Invalid padding"},
        {"Zm9=", "error: Invalid last symbol 57, offset 2."},
        {"Zh==", "error: Invalid last symbol 104, offset 1."},
        {"Zm8=", "fo"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(decoded(in), out);
    }
}

}  // namespace
}  // namespace dh::base
