// The local asset scheme against the real start page.
#include <gtest/gtest.h>

#include "context/context.hpp"
#include "host/origin.hpp"
#include "host/scheme/assets.hpp"

namespace dh::host {
namespace {

const context::AssetTable& assets() {
    return context::flavour_constants().assets;
}

std::string text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

WebResponse get(const std::string& url, std::string_view origin = "https://play.example") {
    return answer_asset_request(WebRequest{"GET", url, {}, {}, {}}, assets(), origin);
}

TEST(AssetScheme, EveryPathLeadsToTheStartPage) {
    const std::string page = text(*assets().get("/index.html"));
    const std::string paths[] = {
        "/",          "/index.html",     "/index",        "/index/",
        "/a/b.png",   "/index.html?x#y", "/%69ndex.html", "/index.html#frag",
        "?only=query"};
    // Both forms of the local origin, and the https form.
    const std::string origins[] = {"vireo://localhost", "http://vireo.localhost",
                                   "https://vireo.localhost", "HTTP://VIREO.localhost"};
    for (const std::string& origin : origins)
        for (const std::string& path : paths) {
            WebResponse r = get(origin + path);
            EXPECT_EQ(r.status, 200) << origin << path;
            EXPECT_EQ(text(r.body), page) << origin << path;
            ASSERT_EQ(r.headers.size(), 2u) << origin << path;
            EXPECT_EQ(r.headers[1],
                      (std::pair<std::string, std::string>{"Content-Type", "text/html"}))
                << origin << path;
        }
    // Any other host that starts with the scheme name is answered too.
    for (const std::string url : {"http://vireo.example/x.png", "https://vireo.other.localhost/",
                                  "vireo://elsewhere/index.html"}) {
        WebResponse r = get(url);
        EXPECT_EQ(r.status, 200) << url;
        EXPECT_EQ(text(r.body), page) << url;
    }
}

TEST(AssetScheme, RequestedName) {
    const std::pair<std::string, std::string> cases[] = {
        {"vireo://localhost", "index.html"},
        {"vireo://localhost/", "index.html"},
        {"vireo://localhost/index/", "index"},
        {"vireo://localhost//x", "/x"},  // only one leading "/" goes
        {"vireo://localhost/a/b.png?q=1#f", "a/b.png"},
        {"vireo://localhost/%61%2Fb", "a/b"},
        {"vireo://localhost/%FF", "\xEF\xBF\xBD"},
        {"http://vireo.localhost/dir/page", "dir/page"},
        {"http://vireo.example/page", "index.html"},
        {"https://elsewhere.example/page", "index.html"},
    };
    for (const auto& [url, name] : cases) EXPECT_EQ(requested_asset_name(url), name) << url;
}

TEST(AssetScheme, HeadersInOrderWithTheWindowOriginAndNoPolicy) {
    WebResponse r = get("http://vireo.localhost/index.html", "http://127.0.0.1:8123");
    const Headers expected{{"Access-Control-Allow-Origin", "http://127.0.0.1:8123"},
                           {"Content-Type", "text/html"}};
    EXPECT_EQ(r.headers, expected);
}

TEST(AssetScheme, BadInputIsAnsweredFromTheTableOnly) {
    const std::string page = text(*assets().get("/index.html"));
    const std::string urls[] = {
        "vireo://localhost/" + std::string(1 << 20, 'a'),
        "vireo://localhost/%",
        "vireo://localhost/%%%zz%4",
        "vireo://localhost/%FF%FE%C0%AF",
        "vireo://localhost/a\xFF\xFE",
        std::string("vireo://localhost/index.html\0/../../etc/passwd", 46),
        "vireo://localhost/../../../../etc/passwd",
        "vireo://localhost/..%2F..%2F..%2Fetc%2Fpasswd",
        "vireo://localhost/..\\..\\windows\\win.ini",
        "vireo://localhost/" + std::string(5000, '/'),
        "",
        "not a url at all",
    };
    for (const std::string& url : urls) {
        WebResponse r = get(url);
        EXPECT_EQ(r.status, 200) << url.substr(0, 80);
        EXPECT_EQ(text(r.body), page) << url.substr(0, 80);
    }
}

TEST(AssetScheme, MissingStartPageAnswers500) {
    const context::AssetTable empty({}, {}, 0);
    WebResponse r = answer_asset_request(WebRequest{"GET", "vireo://localhost/a/b.png", {}, {}, {}},
                                         empty, "null");
    EXPECT_EQ(r.status, 500);
    const Headers expected{{"Access-Control-Allow-Origin", "null"}, {"Content-Type", "text/plain"}};
    EXPECT_EQ(r.headers, expected);
    EXPECT_EQ(text(r.body), "asset not found: a/b.png");
}

TEST(WindowOrigin, Table) {
    struct Case {
        std::string start_url;
        bool https;
        std::string origin;
    } cases[] = {
        {"https://play.duskhollow.example/", false, "https://play.duskhollow.example"},
        {"https://play.example:443/x?y", false, "https://play.example"},
        {"https://play.example:8443/x", false, "https://play.example:8443"},
        {"http://127.0.0.1:47811/", false, "http://127.0.0.1:47811"},
        {"http://Play.Example:80/", false, "http://play.example"},
        {"http://[::1]:8080/", false, "http://[::1]:8080"},
        {"http:", false, "null"},
        {"https://", false, "null"},
        {"http://?q", false, "null"},
        {"vireo://localhost/index.html", false, "http://vireo.localhost"},
        {"vireo://localhost/index.html", true, "https://vireo.localhost"},
        {"tauri-like://x/", false, "http://tauri-like.localhost"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(window_origin(c.start_url, c.https), c.origin) << c.start_url;
}

TEST(StartUrl, AppPathsMapToTheLocalOrigin) {
    context::WindowSettings w;
    w.url.kind = context::WindowUrl::Kind::App;
    w.url.app_path = "index.html";
    EXPECT_EQ(start_url(w, local_origin("vireo", OriginForm::CustomScheme, false)),
              "vireo://localhost/index.html");
    EXPECT_EQ(start_url(w, local_origin("vireo", OriginForm::LocalhostHost, false)),
              "http://vireo.localhost/index.html");
    w.url.app_path = "/sub/page.html";
    EXPECT_EQ(start_url(w, local_origin("vireo", OriginForm::LocalhostHost, true)),
              "https://vireo.localhost/sub/page.html");

    // The main window's site is loaded directly.
    const context::AppContext app = context::build_context(context::flavour_constants());
    const context::WindowSettings& main = app.config.windows.at(0);
    EXPECT_EQ(start_url(main, "vireo://localhost"), "https://play.duskhollow.example/");
    EXPECT_EQ(window_origin(start_url(main, "vireo://localhost"), main.use_https_scheme),
              "https://play.duskhollow.example");
}

}  // namespace
}  // namespace dh::host
