// The engine's command line, from a window's settings.
#include <gtest/gtest.h>

#include "host/webview.hpp"

namespace dh::host {
namespace {

constexpr char kOurs[] =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection"
    " --autoplay-policy=no-user-gesture-required";

TEST(BrowserArguments, OursUnlessTheMakerGivesTheirOwn) {
    struct Case {
        std::optional<std::string> own;
        std::optional<std::string> proxy;
        std::expected<std::string, std::string> want;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, kOurs},
        {std::nullopt, "http://proxy.example:3128",
         std::string(kOurs) + " --proxy-server=http://proxy.example:3128"},
        {std::nullopt, "socks5://127.0.0.1:1080/",
         std::string(kOurs) + " --proxy-server=socks5://127.0.0.1:1080"},
        // The port a scheme implies is still written out.
        {std::nullopt, "http://proxy.example",
         std::string(kOurs) + " --proxy-server=http://proxy.example:80"},
        {std::nullopt, "https://proxy.example:443", std::unexpected("Invalid proxy url")},
        {std::nullopt, "ftp://proxy.example", std::unexpected("Invalid proxy url")},
        // The maker's text is passed unchanged, even beside a proxy.
        {"--lang=fr", std::nullopt, "--lang=fr"},
        {"", "ftp://proxy.example", ""},
    };
    for (const Case& c : cases) {
        context::WindowSettings window;
        window.additional_browser_args = c.own;
        if (c.proxy) window.proxy_url = *base::Url::parse(*c.proxy);
        EXPECT_EQ(browser_arguments(window), c.want)
            << c.own.value_or("-") << " " << c.proxy.value_or("-");
    }
}

}  // namespace
}  // namespace dh::host
