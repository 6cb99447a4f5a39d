/*
 * Checks the parts of the update service that need neither a server nor the real environment:
 * reading a bundle marker, filling an endpoint's placeholders and choosing a proxy. For proxies,
 * variables are first read into a ProxyEnvironment through a lookup function, then select_proxy
 * weighs that against the client's settings; the exemption list is also tested alone through
 * no_proxy_matches. The tables trace each row's input, so a failure names the case it came from.
 */
#include <gtest/gtest.h>

#include "update/http.hpp"
#include "update/service.hpp"

namespace dh::update {
namespace {

TEST(BundleMarker, MapsCodesToKinds) {
    struct Case {
        std::string marker;
        InstallerKind kind;
        const char* name;
    };
    // The code at the end must match whole and in upper case: `msi`, `MSIX` and `MS` all come out
    // as Unknown, and so does an empty marker. An unrecognised marker is thus a kind of its own,
    // not an error.
    const Case cases[] = {
        {"__VIREO_BUNDLE_TYPE_VAR_MSI", InstallerKind::Msi, "msi"},
        {"__VIREO_BUNDLE_TYPE_VAR_NSS", InstallerKind::Nsis, "nsis"},
        {"__VIREO_BUNDLE_TYPE_VAR_DEB", InstallerKind::Deb, "deb"},
        {"__VIREO_BUNDLE_TYPE_VAR_RPM", InstallerKind::Rpm, "rpm"},
        {"__VIREO_BUNDLE_TYPE_VAR_APP", InstallerKind::AppImage, "appimage"},
        {"__VIREO_BUNDLE_TYPE_VAR_UNK", InstallerKind::Unknown, "unknown"},
        {"__VIREO_BUNDLE_TYPE_VAR_msi", InstallerKind::Unknown, "unknown"},
        {"__VIREO_BUNDLE_TYPE_VAR_MSIX", InstallerKind::Unknown, "unknown"},
        {"__VIREO_BUNDLE_TYPE_VAR_MS", InstallerKind::Unknown, "unknown"},
        {"", InstallerKind::Unknown, "unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker);
        EXPECT_EQ(installer_kind_from_marker(c.marker), c.kind);
        EXPECT_EQ(installer_name(installer_kind_from_marker(c.marker)), c.name);
    }
    // No marker in the table gives App, so its name is checked apart.
    EXPECT_EQ(installer_name(InstallerKind::App), "app");
}

TEST(UrlTemplate, FillsBothForms) {
    auto v = [](const char* t) { return base::Version::parse(t).value(); };
    struct Case {
        const char* endpoint;
        const char* version;
        const char* filled;
    };
    // Placeholders are found both as written and with their braces percent-encoded, and a repeated
    // one is filled each time. The version is encoded as it goes in: `1.0.0+7` becomes
    // `1.0.0%2B7`, since a bare plus in a query may be read as a space, while dots and hyphens
    // stay.
    const Case cases[] = {
        {"https://u.example/latest.json", "0.1.5", "https://u.example/latest.json"},
        {"https://u.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D",
         "0.1.5", "https://u.example/windows/x86_64/0.1.5"},
        {"https://u.example/u?v={{current_version}}&b={{bundle_type}}&b2={{bundle_type}}",
         "1.0.0+7", "https://u.example/u?v=1.0.0%2B7&b=msi&b2=msi"},
        {"https://u.example/{{current_version}}", "1.0.0-rc.1+abc",
         "https://u.example/1.0.0-rc.1%2Babc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        EXPECT_EQ(fill_url_template(c.endpoint, v(c.version), "windows", "x86_64", "msi"),
                  c.filled);
    }
}

TEST(Proxy, EnvironmentIsReadInOrder) {
    std::map<std::string, std::string> vars;
    auto env = [&] {
        // Stands in for getenv, with null for a variable that isn't set. It sees `vars` by
        // reference, so each step only replaces the map and calls env() again.
        return ProxyEnvironment::from([&](const char* n) -> const char* {
            auto it = vars.find(n);
            return it == vars.end() ? nullptr : it->second.c_str();
        });
    };
    // With both spellings set, the upper-case one wins; all_proxy and no_proxy have only the
    // lower-case one here, which is then used.
    vars = {{"HTTPS_PROXY", "http://up:1"},  {"https_proxy", "http://low:1"},
            {"HTTP_PROXY", "http://uph:1"},  {"http_proxy", "http://lowh:1"},
            {"all_proxy", "socks5://all:1"}, {"no_proxy", "a.example"}};
    auto e = env();
    EXPECT_EQ(e.https_proxy, "http://up:1");
    EXPECT_EQ(e.http_proxy, "http://uph:1");
    EXPECT_EQ(e.all_proxy, "socks5://all:1");
    EXPECT_EQ(e.no_proxy, "a.example");

    vars = {{"http_proxy", "http://lowh:1"}};
    EXPECT_EQ(env().http_proxy, "http://lowh:1");
    // Under CGI a client's "Proxy:" header would become HTTP_PROXY.
    vars = {{"HTTP_PROXY", "http://uph:1"}, {"REQUEST_METHOD", "GET"}};
    EXPECT_FALSE(env().http_proxy.has_value());
    // An empty variable counts as unset, so the lower-case one gets its turn.
    vars = {{"HTTPS_PROXY", ""}, {"https_proxy", "http://low:1"}};
    EXPECT_EQ(env().https_proxy, "http://low:1");
}

TEST(Proxy, Selection) {
    ProxyEnvironment env;
    env.https_proxy = "http://s.proxy:3128";
    env.http_proxy = "h.proxy:8080";
    env.all_proxy = "socks5://all.proxy:1080";
    // One entry of each form: a domain, a domain with a leading dot and an address range. The
    // stray spaces must be trimmed for `.internal` to match.
    env.no_proxy = "skip.example, .internal ,10.0.0.0/8";
    // Folds the three outcomes into one string: the proxy's URL, `none` for a direct connection,
    // or the error.
    auto pick = [&](const ClientSettings& s, const char* url, const ProxyEnvironment& e) {
        auto r = select_proxy(s, e, base::Url::parse(url).value());
        return r ? r->value_or("none") : "error: " + r.error();
    };
    ClientSettings plain;
    EXPECT_EQ(pick(plain, "https://u.example/", env), "http://s.proxy:3128");
    EXPECT_EQ(pick(plain, "http://u.example/", env), "http://h.proxy:8080");
    EXPECT_EQ(pick(plain, "https://skip.example/", env), "none");
    // A domain entry covers its subdomains, but only at a dot: `a.skip.example` is exempt and
    // `noskip.example` is not.
    EXPECT_EQ(pick(plain, "https://a.skip.example/", env), "none");
    EXPECT_EQ(pick(plain, "https://noskip.example/", env), "http://s.proxy:3128");
    EXPECT_EQ(pick(plain, "https://x.internal/", env), "none");
    EXPECT_EQ(pick(plain, "https://10.1.2.3/", env), "none");
    EXPECT_EQ(pick(plain, "https://11.1.2.3/", env), "http://s.proxy:3128");

    // all_proxy is the fallback for both schemes. In `env` above it is set too, yet the variable
    // for the scheme came first.
    ProxyEnvironment only_all;
    only_all.all_proxy = "socks5://all.proxy:1080";
    EXPECT_EQ(pick(plain, "https://u.example/", only_all), "socks5://all.proxy:1080");
    EXPECT_EQ(pick(plain, "http://u.example/", only_all), "socks5://all.proxy:1080");
    EXPECT_EQ(pick(plain, "http://u.example/", ProxyEnvironment{}), "none");

    ClientSettings configured;
    // A configured proxy is used even for `skip.example`, so the environment's exemptions don't
    // apply to it.
    configured.proxy_url = "http://mine:9";
    EXPECT_EQ(pick(configured, "https://skip.example/", env), "http://mine:9");
    EXPECT_EQ(pick(configured, "http://u.example/", env), "http://mine:9");

    // The copy keeps its proxy_url, which shows that no_proxy wins over a configured proxy as well
    // as over the variables.
    ClientSettings off = configured;
    off.no_proxy = true;
    EXPECT_EQ(pick(off, "https://u.example/", env), "none");

    ClientSettings bad;
    bad.proxy_url = "ftp://mine:9";
    EXPECT_EQ(pick(bad, "https://u.example/", env),
              "error: invalid proxy URL `ftp://mine:9`: unsupported scheme `ftp`");
    EXPECT_FALSE(HttpClient::build(bad).has_value());
}

TEST(Proxy, NoProxyList) {
    struct Case {
        const char* list;
        const char* host;
        bool match;
    };
    const Case cases[] = {
        {"*", "anything.example", true},
        {"example.com", "example.com", true},
        {"example.com", "www.example.com", true},
        {"example.com", "badexample.com", false},
        {".example.com", "example.com", true},
        {".example.com", "a.b.example.com", true},
        {"EXAMPLE.com", "example.COM", true},
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.0/8", "127.9.9.9", true},
        {"127.0.0.0/8", "128.0.0.1", false},
        {"192.168.1.0/24", "192.168.2.1", false},
        {"0.0.0.0/0", "8.8.8.8", true},
        {"::1", "[::1]", true},
        {"", "example.com", false},
        {" , ,", "example.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.list) + " ~ " + c.host);
        EXPECT_EQ(no_proxy_matches(c.list, c.host), c.match);
    }
}

}  // namespace
}  // namespace dh::update
