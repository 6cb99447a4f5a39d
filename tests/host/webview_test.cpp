// The engine's command line, from a window's settings.
#include <gtest/gtest.h>

#include <set>

#include "host/browsing.hpp"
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

TEST(DownloadNames, HostileSuggestionsBecomePlainNames) {
    const std::string long_stem(300, 'a');
    const std::string long_utf8 = std::string(195, 'b') +
                                  "\xc3\xa9\xc3\xa9"
                                  "ccc.zip";
    const std::pair<std::string, std::string> cases[] = {
        {"report.pdf", "report.pdf"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"C:\\Windows\\evil.exe", "evil.exe"},
        {"..", "download"},
        {"", "download"},
        {"   ", "download"},
        {"a\nb\tc\x7f.txt", "abc.txt"},
        {"what?<now>|:*\".txt", "what__now_____.txt"},
        {"trailing. . ", "trailing"},
        {"caf\xc3\xa9 \xe2\x82\xac.txt", "caf\xc3\xa9 \xe2\x82\xac.txt"},
        {"bad\xff.txt", "bad\xef\xbf\xbd.txt"},
        {long_stem + ".tar.gz", std::string(197, 'a') + ".gz"},
        // Cut on a character boundary, extension kept.
        {long_utf8, std::string(195, 'b') + ".zip"},
    };
    for (const auto& [suggested, want] : cases) {
        const std::string got = safe_file_name(suggested);
        EXPECT_EQ(got, want) << suggested;
        EXPECT_LE(got.size(), 200u) << suggested;
    }
}

TEST(DownloadNames, TakenNamesGetANumber) {
    std::set<std::filesystem::path> taken = {"/d/game.zip", "/d/game (1).zip", "/d/notes", "/d/.x"};
    auto exists = [&](const std::filesystem::path& p) { return taken.count(p) > 0; };
    EXPECT_EQ(unique_path("/d", "other.zip", exists), std::filesystem::path("/d/other.zip"));
    EXPECT_EQ(unique_path("/d", "game.zip", exists), std::filesystem::path("/d/game (2).zip"));
    EXPECT_EQ(unique_path("/d", "notes", exists), std::filesystem::path("/d/notes (1)"));
    EXPECT_EQ(unique_path("/d", "all", [](const std::filesystem::path&) { return true; }),
              std::nullopt);
}

// What a player reads when the site cannot be reached, word for word.
TEST(ErrorPage, EachLoadFailureHasItsText) {
    const std::pair<LoadFailure, const char*> cases[] = {
        {LoadFailure::HostNotFound,
         "The game's server could not be found. Check your internet connection."},
        {LoadFailure::Refused,
         "The game's server is not answering right now. Try again in a moment."},
        {LoadFailure::TimedOut, "The game's server took too long to answer."},
        {LoadFailure::Offline, "Your computer is not connected to the internet."},
        {LoadFailure::Other, "The page could not be loaded (Unacceptable TLS certificate)."},
    };
    for (const auto& [kind, text] : cases)
        EXPECT_EQ(load_failure_text(kind, "Unacceptable TLS certificate"), text);
}

TEST(ErrorPage, NamesTheProgramAndTheReasonEscaped) {
    const std::string page = error_page("Dusk<hollow>", "Can't reach \"x\" & y", "go('now')");
    EXPECT_NE(page.find("<h1>Dusk&lt;hollow&gt;</h1>"), std::string::npos);
    EXPECT_NE(page.find("<p>Can&#39;t reach &quot;x&quot; &amp; y</p>"), std::string::npos);
    EXPECT_NE(page.find("onclick=\"go(&#39;now&#39;)\">Retry</button>"), std::string::npos);
    EXPECT_NE(error_page("D", "r", "go()", "Re<load>").find(">Re&lt;load&gt;</button>"),
              std::string::npos);
    EXPECT_EQ(page.find("<hollow>"), std::string::npos);
    // What is filled in is never filled in again.
    EXPECT_NE(error_page("@REASON@", "@BUTTON@", "@APP@", "B")
                  .find("<h1>@REASON@</h1><p>@BUTTON@</p><button id=\"retry\" autofocus "
                        "onclick=\"@APP@\">B</button>"),
              std::string::npos);
}

}  // namespace
}  // namespace dh::host
