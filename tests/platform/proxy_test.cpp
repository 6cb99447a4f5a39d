// The Windows Internet settings' manual proxy and bypass list, read the way
// the system's own clients read them.
#include "platform/proxy.hpp"

#include <gtest/gtest.h>

namespace dh::platform {
namespace {

TEST(ManualProxy, OneForAllOrOnePerScheme) {
    struct Case {
        const char* setting;
        const char* scheme;
        std::optional<std::string> proxy;
    };
    const Case cases[] = {
        {"proxy.corp:8080", "https", "proxy.corp:8080"},
        {"proxy.corp:8080", "http", "proxy.corp:8080"},
        {"http=a:1;https=b:2", "https", "b:2"},
        {"http=a:1;https=b:2", "http", "a:1"},
        {"HTTPS=b:2 ftp=c:3", "https", "b:2"},
        // Only a plain-http proxy named: https goes direct.
        {"http=a:1", "https", std::nullopt},
        {"http=a:1;fallback:9", "https", "fallback:9"},
        {"https=", "https", std::nullopt},
        {"", "https", std::nullopt},
        {" ; ;", "https", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.setting) + " for " + c.scheme);
        EXPECT_EQ(manual_proxy_for(c.setting, c.scheme), c.proxy);
    }
}

TEST(ManualProxy, TheBypassList) {
    struct Case {
        const char* bypass;
        const char* host;
        bool bypassed;
    };
    const Case cases[] = {
        {"<local>", "intranet", true},
        {"<local>", "updates.duskhollow.example", false},
        {"<local>", "127.0.0.1", false},
        {"*.duskhollow.example", "updates.duskhollow.example", true},
        {"*.duskhollow.example", "duskhollow.example", false},
        {"*.DUSKHOLLOW.example", "updates.duskhollow.EXAMPLE", true},
        {"10.*;192.168.*", "10.1.2.3", true},
        {"10.*;192.168.*", "110.1.2.3", false},
        {"https://updates.example", "updates.example", true},
        {"a.example b.example", "b.example", true},
        {"[::1]", "[::1]", false},
        {"::1", "[::1]", true},
        {"", "anything", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bypass) + " with " + c.host);
        EXPECT_EQ(proxy_bypassed(c.bypass, c.host), c.bypassed);
    }
}

}  // namespace
}  // namespace dh::platform
