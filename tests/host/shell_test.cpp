#include <gtest/gtest.h>

#include <set>

#include "base/z85.hpp"
#include "host/shell.hpp"

namespace dh::host {
namespace {

TEST(InvokeKey, TwentyZ85CharactersFreshEachTime) {
    const std::string alphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
    std::set<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        std::string key = Assembly::with_defaults().invoke_key().text;
        ASSERT_EQ(key.size(), 20u);
        for (char c : key) EXPECT_NE(alphabet.find(c), std::string::npos) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 100u);
}

TEST(Z85, KnownVectors) {
    // The example from the Z85 reference (ZeroMQ RFC 32).
    const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
    EXPECT_EQ(base::z85_encode(hello).value(), "HelloWorld");
    const std::uint8_t zeros[4] = {};
    EXPECT_EQ(base::z85_encode(zeros).value(), "00000");
    const std::uint8_t ones[4] = {0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(base::z85_encode(ones).value(), "%nSc0");
    EXPECT_FALSE(base::z85_encode(std::span(hello, 3)).has_value());
}

TEST(StateStore, KeepsTheFirstValueOfEachType) {
    StateStore s;
    EXPECT_EQ(s.get<int>(), nullptr);
    EXPECT_TRUE(s.manage(1));
    EXPECT_FALSE(s.manage(2));
    EXPECT_TRUE(s.manage(std::string("x")));
    EXPECT_EQ(*s.get<int>(), 1);
    EXPECT_EQ(*s.get<std::string>(), "x");
}

}  // namespace
}  // namespace dh::host
