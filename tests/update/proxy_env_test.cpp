/*
 * Runs whole update checks against a local fixture server and reads that server's request log to
 * tell whether each request came through a proxy. A test first sets the proxy variables through
 * the scoped environment, then calls how(), which builds a service for one endpoint, runs the
 * check and turns the new log entries into a short string. The fixture server doubles as the proxy
 * and is shared by the whole suite, so how() must skip entries left by earlier calls. The last
 * test needs no server: it calls select_proxy directly with a fake system lookup and counts the
 * calls.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "env.hpp"
#include "fixture_server.hpp"
#include "run.hpp"
#include "update/service.hpp"

namespace dh::update {
namespace {

using nlohmann::json;

// The proxy variables for one test: only `vars`, every other one unset.
class ScopedEnv : public test::ScopedEnv {
  public:
    // Clearing comes before setting, so the names in `vars` survive the loop and a proxy set on
    // the machine that runs the tests can't change a result. REQUEST_METHOD is cleared as well
    // because its presence makes HTTP_PROXY be ignored.
    explicit ScopedEnv(std::initializer_list<std::pair<const char*, std::string>> vars) {
        for (const char* n : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "ALL_PROXY",
                              "all_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
            set(n, std::nullopt);
        for (const auto& [n, v] : vars) set(n, v);
    }
};

class ProxyEnv : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new test::FixtureServer();
        // The key is put together from this build's own OS and architecture, so the manifest has
        // an entry for whichever platform runs the tests. Its version, 0.1.6, is above the 0.1.5
        // that how() gives as the running one.
        std::string key = std::string(build_os()) + "-" + std::string(build_arch());
        json doc = {{"version", "0.1.6"},
                    {"platforms", {{key, {{"url", "https://dl.example/a"}, {"signature", "s"}}}}}};
        server->set_routes({{"/latest.json", {{"body", doc.dump()}}}});
    }
    static void TearDownTestSuite() { delete server; }

    // Checks one endpoint and says how each request reached the server: the
    // manifest's, then its signature's beside it, which goes the same way.
    std::string how(const std::string& endpoint, ServiceOptions options = {}) {
        UpdaterSettings s;
        s.pubkey = "k";
        s.endpoints.push_back(Endpoint::parse(endpoint).value());
        // Plain http only where the configuration allows it.
        s.insecure_transport = endpoint.starts_with("http://");
        context::AppIdentity id{"Duskhollow", base::Version::parse("0.1.5").value(), "", "", "d"};
        std::string ca = server->ca_file;
        // The client must trust the fixture's CA for the https endpoints to work. The path is
        // captured by copy, so the hook doesn't depend on this function's locals once the options
        // are moved away.
        options.configure_client = [ca](ClientSettings& c) { c.ca_file = ca; };
        options.bundle_marker = "__VIREO_BUNDLE_TYPE_VAR_MSI";
        // The log keeps growing across calls, so this count marks where the requests of this check
        // begin.
        auto before = server->requests().size();
        // Building the service has to succeed even with a bad proxy URL:
        // SettingsOverTheEnvironment expects that error as the result of the check.
        auto r = test::run_sync(check(build_update_service(s, id, std::move(options)).value()));
        if (!r) return "error: " + r.error().text();
        auto reqs = server->requests();
        std::string out;
        for (std::size_t i = before; i < reqs.size(); ++i) {
            if (!out.empty()) out += ",";
            // The method tells the two kinds of proxying apart: CONNECT opens a tunnel for https,
            // while a plain http request is sent to the proxy whole, as GET. The request inside a
            // tunnel reaches the server as an entry of its own, marked direct.
            out += reqs[i]["proxied"].get<bool>()
                       ? "proxied " + reqs[i]["method"].get<std::string>()
                       : "direct";
        }
        return out;
    }

    std::string proxy() { return "http://127.0.0.1:" + std::to_string(server->http_port); }

    static test::FixtureServer* server;
};
test::FixtureServer* ProxyEnv::server = nullptr;

TEST_F(ProxyEnv, HttpsProxyTunnels) {
    ScopedEnv env({{"HTTPS_PROXY", proxy()}});
    // Two https requests make four entries: a CONNECT and the tunnelled request for the manifest,
    // then the same pair for the signature.
    EXPECT_EQ(how(server->https("/latest.json")), "proxied CONNECT,direct,proxied CONNECT,direct");
}

TEST_F(ProxyEnv, LowerCaseAndAllProxy) {
    {
        ScopedEnv env({{"https_proxy", proxy()}});
        EXPECT_EQ(how(server->https("/latest.json")),
                  "proxied CONNECT,direct,proxied CONNECT,direct");
    }
    {
        ScopedEnv env({{"ALL_PROXY", proxy()}});
        EXPECT_EQ(how(server->https("/latest.json")),
                  "proxied CONNECT,direct,proxied CONNECT,direct");
    }
}

TEST_F(ProxyEnv, UpperCaseHttpProxyServesHttp) {
    ScopedEnv env({{"HTTP_PROXY", proxy()}});
    EXPECT_EQ(how(server->http("/latest.json")), "proxied GET,proxied GET");
    // It is not for https requests.
    EXPECT_EQ(how(server->https("/latest.json")), "direct,direct");
}

TEST_F(ProxyEnv, HttpProxyIgnoredUnderCgi) {
    // The proxy is the one that served the test above; only REQUEST_METHOD is new, so the change
    // to direct is its doing.
    ScopedEnv env({{"HTTP_PROXY", proxy()}, {"REQUEST_METHOD", "GET"}});
    EXPECT_EQ(how(server->http("/latest.json")), "direct,direct");
}

TEST_F(ProxyEnv, NoProxyExempts) {
    ScopedEnv env({{"HTTPS_PROXY", proxy()}, {"NO_PROXY", "localhost,127.0.0.1"}});
    EXPECT_EQ(how(server->https("/latest.json")), "direct,direct");
}

TEST_F(ProxyEnv, SettingsOverTheEnvironment) {
    // This proxy address is not the fixture's, so a request that still followed the variable could
    // not show up as proxied in the log.
    ScopedEnv env({{"HTTPS_PROXY", "http://127.0.0.1:1"}});
    ServiceOptions off;
    off.no_proxy = true;
    EXPECT_EQ(how(server->https("/latest.json"), std::move(off)), "direct,direct");

    ServiceOptions mine;
    mine.proxy = proxy();
    EXPECT_EQ(how(server->https("/latest.json"), std::move(mine)),
              "proxied CONNECT,direct,proxied CONNECT,direct");

    ServiceOptions bad;
    bad.proxy = "ftp://127.0.0.1:1";
    EXPECT_EQ(how(server->https("/latest.json"), std::move(bad)),
              "error: invalid proxy URL `ftp://127.0.0.1:1`: unsupported scheme `ftp`");
}

// With no variable set the system's setting is asked (the Windows Internet
// settings); any variable, or the service's own setting, wins over it.
TEST(SystemProxy, AskedOnlyWhenNoVariableIsSet) {
    const auto target = base::Url::parse("https://updates.example/latest.json").value();
    int asked = 0;
    // Wraps a fixed answer as a system lookup that also checks the URL and the time limit it is
    // given. `asked` is captured by reference so that all the fakes share one counter, and
    // `answer` by copy because the parameter is gone when the lookup runs.
    auto system_says = [&asked](std::expected<std::optional<std::string>, std::string> answer) {
        return [&asked, answer](const base::Url& url, std::chrono::milliseconds limit) {
            ++asked;
            EXPECT_EQ(url.text(), "https://updates.example/latest.json");
            EXPECT_LE(limit, std::chrono::seconds(30));
            return answer;
        };
    };
    using Answer = std::expected<std::optional<std::string>, std::string>;
    ProxyEnvironment env;
    ClientSettings settings;
    env.system = system_says(Answer(std::optional<std::string>("127.0.0.1:3128")));
    EXPECT_EQ(select_proxy(settings, env, target).value(), "http://127.0.0.1:3128");
    env.system = system_says(Answer(std::nullopt));
    EXPECT_EQ(select_proxy(settings, env, target).value(), std::nullopt);
    env.system = system_says(Answer(std::unexpected(std::string("the script threw"))));
    EXPECT_EQ(select_proxy(settings, env, target).error(),
              "the system's proxy setting: the script threw");
    env.system = system_says(Answer(std::optional<std::string>("ftp://p:1")));
    EXPECT_EQ(select_proxy(settings, env, target).error(),
              "the system's proxy setting: invalid proxy URL `ftp://p:1`: unsupported scheme "
              "`ftp`");
    // One lookup for each of the four calls so far: no answer was kept from one call to the next.
    EXPECT_EQ(asked, 4);

    // A no_proxy list alone is enough to keep the system from being asked, even though
    // `other.example` doesn't cover the target. The lookup left in place still answers with the
    // ftp URL, so asking it here would give an error and not a value.
    env.no_proxy = "other.example";
    EXPECT_EQ(select_proxy(settings, env, target).value(), std::nullopt);
    env.no_proxy.reset();
    env.https_proxy = "http://127.0.0.1:1";
    EXPECT_EQ(select_proxy(settings, env, target).value(), "http://127.0.0.1:1");
    env.https_proxy.reset();
    settings.no_proxy = true;
    EXPECT_EQ(select_proxy(settings, env, target).value(), std::nullopt);
    EXPECT_EQ(asked, 4);
}

}  // namespace
}  // namespace dh::update
