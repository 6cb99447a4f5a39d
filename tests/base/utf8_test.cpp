#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace dh::base {
namespace {

TEST(PercentDecodeLossy, Table) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"/index.html", "/index.html"},
        {"/%69ndex.html", "/index.html"},
        {"%2F%2f", "//"},
        {"a%20b", "a b"},
        {"%C3%BC", "\xC3\xBC"},  // ü
        // Escapes that are not two hex digits stay as written.
        {"%", "%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"100%", "100%"},
        // Invalid UTF-8 becomes U+FFFD: a lone byte, a cut-short sequence,
        // an overlong form and a surrogate.
        {"%FF", "\xEF\xBF\xBD"},
        {"a%C3", "a\xEF\xBF\xBD"},
        {"%E2%82x", "\xEF\xBF\xBDx"},
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"%ED%A0%80", "\xEF\xBF\xBD"},
        {"%00", std::string(1, '\0')},
    };
    for (const Case& c : cases) EXPECT_EQ(percent_decode_lossy(c.in), c.out) << c.in;
}

TEST(PercentDecodeLossy, ResultIsAlwaysUtf8) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", b);
        all += hex;
    }
    EXPECT_TRUE(is_utf8(percent_decode_lossy(all)));
    EXPECT_TRUE(is_utf8(percent_decode_lossy(std::string(100000, '%') + "\xFF")));
}

}  // namespace
}  // namespace dh::base
