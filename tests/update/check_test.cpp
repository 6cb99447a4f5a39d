#include <gtest/gtest.h>

#include "fixture_server.hpp"
#include "run.hpp"
#include "update/service.hpp"

namespace dh::update {
namespace {

using nlohmann::json;
using test::FixtureServer;

std::string os_arch() {
    return std::string(build_os()) + "-" + std::string(build_arch());
}

json manifest(const std::string& version, const json& platforms) {
    return {{"version", version},
            {"notes", "Notes"},
            {"pub_date", "2024-05-01T10:00:00Z"},
            {"platforms", platforms}};
}

json platform_entry(const std::string& name) {
    return {{"url", "https://dl.example/" + name}, {"signature", "sig-" + name}};
}

json route(const json& body, int status = 200) {
    return {{"status", status},
            {"body", body.is_string() ? body.get<std::string>() : body.dump()},
            {"headers", {{"Content-Type", "application/json"}}}};
}

class Check : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server = new FixtureServer(); }
    static void TearDownTestSuite() { delete server; }

    // A service over these endpoints that trusts the fixture's CA.
    UpdateService service(std::vector<std::string> endpoints, UpdaterSettings settings = {},
                          ServiceOptions options = {}) {
        for (const auto& e : endpoints) settings.endpoints.push_back(Endpoint::parse(e).value());
        settings.pubkey = "key";
        context::AppIdentity id{"Duskhollow", base::Version::parse(version).value(), "", "",
                                "duskhollow"};
        if (options.bundle_marker.empty()) options.bundle_marker = "__VIREO_BUNDLE_TYPE_VAR_MSI";
        std::string ca = server->ca_file;
        auto hook = options.configure_client;
        options.configure_client = [ca, hook](ClientSettings& s) {
            s.ca_file = ca;
            if (hook) hook(s);
        };
        return build_update_service(settings, id, std::move(options)).value();
    }

    std::expected<std::optional<AvailableUpdate>, UpdateError> run(const UpdateService& s) {
        return test::run_sync(check(s));
    }

    // The last request the server saw for exactly this path.
    nlohmann::json last_request(const std::string& path) {
        auto all = server->requests_for(path);
        return all.empty() ? nlohmann::json{} : all.back();
    }

    // Paths the server saw, in order.
    std::vector<std::string> seen() {
        std::vector<std::string> out;
        for (const auto& r : server->requests()) out.push_back(r["path"]);
        return out;
    }

    std::string refused() { return "https://127.0.0.1:1/latest.json"; }

    std::string version = "0.1.5";
    static FixtureServer* server;
};
FixtureServer* Check::server = nullptr;

TEST_F(Check, OffersANewerReleaseWithEveryField) {
    json doc = manifest("v0.1.6", {{os_arch(), platform_entry("w.msi")}});
    doc["extra"] = {1, 2};
    server->set_routes({{"/latest.json", route(doc)}});
    auto r = run(service({server->https("/latest.json")}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->has_value());
    const AvailableUpdate& u = **r;
    EXPECT_EQ(u.current_version, "0.1.5");
    EXPECT_EQ(u.version, "0.1.6");
    EXPECT_EQ(u.date->to_string(), "2024-05-01T10:00:00Z");
    EXPECT_EQ(u.body, "Notes");
    EXPECT_EQ(u.target, build_os());
    EXPECT_EQ(u.download_url.text(), "https://dl.example/w.msi");
    EXPECT_EQ(u.signature, "sig-w.msi");
    EXPECT_EQ(u.raw_json, base::Json::parse(doc.dump()));
    EXPECT_FALSE(u.timeout.has_value());
    EXPECT_EQ(u.release_keys, std::vector<std::string>{"key"});
    EXPECT_EQ(u.carried.app_name, "Duskhollow");

    auto req = last_request("/latest.json");
    EXPECT_EQ(req["headers"]["Accept"], "application/json");
    EXPECT_EQ(req["headers"]["User-Agent"], "duskhollow-updater/0.1.5");
    // The signature beside it is text: no JSON Accept is added for it.
    auto sig = last_request("/latest.json.sig");
    EXPECT_EQ(sig["headers"]["Accept"], "*/*");
    EXPECT_EQ(sig["headers"]["User-Agent"], "duskhollow-updater/0.1.5");
}

// The User-Agent names the running program's version, whatever it is.
TEST_F(Check, TheUserAgentNamesTheRunningVersion) {
    version = "0.3.1-beta.2";
    run(service({server->https("/latest.json")}));
    ASSERT_FALSE(server->requests().empty());
    EXPECT_EQ(server->requests().back()["headers"]["User-Agent"],
              "duskhollow-updater/0.3.1-beta.2");
}

TEST_F(Check, SameVersionIsNoUpdateAndHeadersAreKept) {
    server->set_routes(
        {{"/latest.json", route(manifest("0.1.5", {{os_arch(), platform_entry("a")}}))}});
    ServiceOptions o;
    o.headers = {{"accept", "text/x-custom"}, {"X-Extra", "1"}};
    auto r = run(service({server->https("/latest.json")}, {}, std::move(o)));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_FALSE(r->has_value());
    // The service's headers go with the manifest's request and its signature's.
    for (const char* path : {"/latest.json", "/latest.json.sig"}) {
        SCOPED_TRACE(path);
        auto req = last_request(path);
        EXPECT_EQ(req["headers"]["accept"], "text/x-custom");
        EXPECT_EQ(req["headers"]["X-Extra"], "1");
        EXPECT_FALSE(req["headers"].contains("Accept"));
    }
}

TEST_F(Check, EndpointLoop) {
    json good = manifest("0.1.6", {{os_arch(), platform_entry("a")}});
    server->set_routes({
        {"/good", route(good)},
        {"/nocontent", {{"status", 204}}},
        {"/html", {{"body", "<html><body>Hello</body></html>"}}},
        {"/missing", {{"status", 404}}},
        {"/wrong", route(json{{"notes", "no version"}})},
        {"/dropped", {{"body", std::string(5000, ' ') + good.dump()}, {"drop_after", 100}}},
        // The head arrives whole, then the connection drops before any body.
        {"/head-then-drop", {{"body", good.dump()}, {"drop_after", 0}}},
        {"/missing-then-drop", {{"status", 404}, {"body", "gone"}, {"drop_after", 0}}},
        {"/endless", {{"endless", true}, {"chunk_size", 262144}}},
    });
    using K = UpdateErrorKind;
    struct Case {
        std::vector<std::string> endpoints;
        std::optional<K> error;  // none: success
        bool update;
        std::vector<std::string> requested;
        std::string text;
    };
    const std::string conn = "error sending request for url (" + refused() + "): ";
    const Case cases[] = {
        {{refused(), server->https("/nocontent"), server->https("/good")},
         {},
         false,
         {"/nocontent"},
         ""},
        {{server->https("/html"), server->https("/good")},
         K::HttpClient,
         false,
         {"/html"},
         "error decoding response body"},
        {{server->https("/missing"), server->https("/missing")},
         K::ReleaseNotFound,
         false,
         {"/missing", "/missing"},
         "Could not fetch a valid release JSON from the remote"},
        {{refused(), server->https("/missing")}, K::HttpClient, false, {"/missing"}, conn},
        // A manifest read whole is followed by a look for its signature.
        {{server->https("/wrong"), server->https("/good")},
         {},
         true,
         {"/wrong", "/good", "/good.sig"},
         ""},
        {{server->https("/wrong"), server->https("/missing")},
         K::Json,
         false,
         {"/wrong", "/missing"},
         "missing field `version`"},
        {{server->https("/missing"), refused()}, K::HttpClient, false, {"/missing"}, conn},
        {{server->https("/good"), server->https("/html")}, {}, true, {"/good", "/good.sig"}, ""},
        {{server->https("/dropped"), server->https("/good")},
         K::HttpClient,
         false,
         {"/dropped"},
         "error sending request"},
        // Once the status has arrived it decides: a 2xx whose body fails ends
        // the check; a 404 that then drops is a 404.
        {{server->https("/head-then-drop"), server->https("/good")},
         K::HttpClient,
         false,
         {"/head-then-drop"},
         "error sending request"},
        {{server->https("/missing-then-drop"), server->https("/missing")},
         K::ReleaseNotFound,
         false,
         {"/missing-then-drop", "/missing"},
         "Could not fetch a valid release JSON from the remote"},
        // A body that never ends is cut off at the manifest limit.
        {{server->https("/endless"), server->https("/good")},
         K::HttpClient,
         false,
         {"/endless"},
         "response body is larger than the limit of 4194304 bytes"},
    };
    std::size_t before = seen().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoints.front() + " ...");
        auto r = run(service(c.endpoints));
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind(), *c.error) << r.error().text();
            EXPECT_TRUE(r.error().text().starts_with(c.text)) << r.error().text();
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().text();
            EXPECT_EQ(r->has_value(), c.update);
        }
        auto paths = seen();
        EXPECT_EQ(std::vector<std::string>(paths.begin() + before, paths.end()), c.requested);
        before = paths.size();
    }
}

TEST_F(Check, Redirects) {
    server->set_routes(
        {{"/latest.json", route(manifest("0.1.6", {{os_arch(), platform_entry("a")}}))}});
    auto ten = run(service({server->https("/chain/10/latest.json")}));
    ASSERT_TRUE(ten.has_value()) << ten.error().text();
    EXPECT_TRUE(ten->has_value());

    for (const char* path : {"/chain/11/latest.json", "/loop"}) {
        SCOPED_TRACE(path);
        auto r = run(service({server->https(path)}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), UpdateErrorKind::HttpClient);
        EXPECT_NE(r.error().text().find("redirects"), std::string::npos) << r.error().text();
    }
}

TEST_F(Check, BasicAuthFromTheUrl) {
    json doc = manifest("0.1.6", {{os_arch(), platform_entry("a")}});
    json r = route(doc);
    r["auth"] = "gamer:p@ss word";
    server->set_routes({{"/private.json", r}});
    std::string port = std::to_string(server->https_port);
    auto ok = run(service({"https://gamer:p%40ss%20word@127.0.0.1:" + port + "/private.json"}));
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_TRUE(ok->has_value());

    auto bad = run(service({"https://gamer:wrong@127.0.0.1:" + port + "/private.json"}));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), UpdateErrorKind::ReleaseNotFound);  // 401 is just a status
    for (const auto& req : server->requests())
        EXPECT_EQ(req["path"].get<std::string>().find("gamer"), std::string::npos);
}

TEST_F(Check, CertificateChecks) {
    json doc = manifest("0.1.6", {{os_arch(), platform_entry("a")}});
    server->set_routes({{"/latest.json", route(doc)}});
    std::string localhost =
        "https://localhost:" + std::to_string(server->https_port) + "/latest.json";
    struct Case {
        std::string endpoint;
        bool invalid_certs, invalid_hostnames, ok;
    };
    const Case cases[] = {
        {server->untrusted("/latest.json"), false, false, false},
        {server->untrusted("/latest.json"), false, true, false},
        {server->untrusted("/latest.json"), true, false, true},
        {localhost, false, false, false},
        {localhost, false, true, true},
        {server->https("/latest.json"), false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint + " certs=" + std::to_string(c.invalid_certs) +
                     " hosts=" + std::to_string(c.invalid_hostnames));
        UpdaterSettings s;
        s.accept_invalid_certs = c.invalid_certs;
        s.accept_invalid_hostnames = c.invalid_hostnames;
        auto r = run(service({c.endpoint}, s));
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
        if (!r) {
            EXPECT_EQ(r.error().kind(), UpdateErrorKind::HttpClient);
        }
    }
}

TEST_F(Check, UrlTemplate) {
    json doc = manifest("0.1.6", {{os_arch(), platform_entry("a")}});
    server->set_routes({{"/" + std::string(build_os()) + "/x86_64/msi", route(doc)}});
    version = "0.1.5+abc";
    auto r = run(service({server->https(
        "/{{target}}/{{arch}}/{{bundle_type}}?v={{current_version}}&t={{target}}")}));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The signature's URL adds ".sig" to the path, before the query.
    auto paths = seen();
    ASSERT_GE(paths.size(), 2u);
    EXPECT_EQ(
        paths[paths.size() - 2],
        "/" + std::string(build_os()) + "/x86_64/msi?v=0.1.5%2Babc&t=" + std::string(build_os()));
    EXPECT_EQ(paths.back(), "/" + std::string(build_os()) +
                                "/x86_64/msi.sig?v=0.1.5%2Babc&t=" + std::string(build_os()));

    // A space in the path is encoded, as URLs are read; in the host it is
    // no URL at all.
    ServiceOptions spaced;
    spaced.target = "a target";
    server->set_routes({{"/a%20target", route(doc)}});
    auto encoded = run(service({server->https("/{{target}}")}, {}, std::move(spaced)));
    ASSERT_FALSE(encoded.has_value());  // the manifest has no such platform
    EXPECT_EQ(encoded.error().kind(), UpdateErrorKind::PlatformNotFound);
    EXPECT_EQ(seen().back(), "/a%20target.sig");
    ServiceOptions o;
    o.target = "bad target";
    auto bad =
        run(service({"https://{{target}}.example/", server->https("/good")}, {}, std::move(o)));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), UpdateErrorKind::BadUrl);
}

TEST_F(Check, PlatformChoice) {
    const std::string key = os_arch(), msi = os_arch() + "-msi";
    std::string capital = key;
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    const std::string both_keys = "None of the fallback platforms `[\"" + msi + "\", \"" + key +
                                  "\"]` were found in the response `platforms` object";
    struct Case {
        json platforms;
        std::string version;
        std::string chosen;  // url name, or the error text
    };
    const Case cases[] = {
        {{{key, platform_entry("plain")}}, "0.1.6", "plain"},
        {{{key, platform_entry("plain")}, {msi, platform_entry("msi")}}, "0.1.6", "msi"},
        {{{capital, platform_entry("cap")}}, "0.1.6", both_keys},
        {{{capital, platform_entry("cap")}}, "0.1.5", both_keys},
        {{{"other-x86_64", platform_entry("o")}}, "0.1.4", both_keys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.platforms.dump() + " " + c.version);
        server->set_routes({{"/p.json", route(manifest(c.version, c.platforms))}});
        auto r = run(service({server->https("/p.json")}));
        if (r.has_value()) {
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->download_url.text(), "https://dl.example/" + c.chosen);
        } else {
            EXPECT_EQ(r.error().kind(), UpdateErrorKind::PlatformsNotFound);
            EXPECT_EQ(r.error().text(), c.chosen);
        }
    }

    // An unknown installer kind leaves only the os-arch key to try.
    server->set_routes({{"/p.json", route(manifest("0.1.6", {{capital, platform_entry("x")}}))}});
    ServiceOptions unknown;
    unknown.bundle_marker = "__VIREO_BUNDLE_TYPE_VAR_XYZ";
    auto r = run(service({server->https("/p.json")}, {}, std::move(unknown)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "None of the fallback platforms `[\"" + key +
                                    "\"]` were found in the response `platforms` object");

    // An override target takes exactly its own key.
    server->set_routes({{"/p.json", route(manifest("0.1.6", {{key, platform_entry("k")},
                                                             {"custom", platform_entry("c")}}))}});
    ServiceOptions custom;
    custom.target = "custom";
    auto c = run(service({server->https("/p.json")}, {}, std::move(custom)));
    ASSERT_TRUE(c.has_value()) << c.error().text();
    EXPECT_EQ((*c)->download_url.text(), "https://dl.example/c");
    EXPECT_EQ((*c)->target, "custom");
    ServiceOptions missing;
    missing.target = "Custom";
    auto m = run(service({server->https("/p.json")}, {}, std::move(missing)));
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().text(),
              "the platform `Custom` was not found in the response `platforms` object");

    // The flat shape serves every key.
    server->set_routes({{"/p.json", route(json{{"version", "0.1.6"},
                                               {"url", "https://dl.example/flat"},
                                               {"signature", "s"}})}});
    auto flat = run(service({server->https("/p.json")}));
    ASSERT_TRUE(flat.has_value()) << flat.error().text();
    EXPECT_EQ((*flat)->download_url.text(), "https://dl.example/flat");
}

TEST_F(Check, ComparisonHookDecides) {
    server->set_routes({{"/p.json", route(manifest("0.1.0", {{os_arch(), platform_entry("a")}}))}});
    ServiceOptions o;
    o.version_comparator = [](const base::Version& current, const ReleaseManifest& release) {
        return current.to_string() == "0.1.5" && release.version.to_string() == "0.1.0";
    };
    auto r = run(service({server->https("/p.json")}, {}, std::move(o)));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(r->has_value());
}

TEST_F(Check, Timeout) {
    json slow = route(manifest("0.1.6", {{os_arch(), platform_entry("a")}}));
    slow["delay"] = 3;
    server->set_routes({{"/slow.json", slow}});
    ServiceOptions o;
    o.timeout = std::chrono::milliseconds(300);
    auto r = run(service({server->https("/slow.json")}, {}, std::move(o)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), UpdateErrorKind::HttpClient);
    EXPECT_NE(r.error().text().find("imed out"), std::string::npos) << r.error().text();
}

TEST_F(Check, ServiceBuilder) {
    context::AppIdentity id{"Duskhollow", base::Version::parse("0.1.5").value(), "", "",
                            "duskhollow"};
    UpdaterSettings none;
    none.pubkey = "k";
    auto s = build_update_service(none, id, {});
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().text(), "Updater does not have any endpoints set.");

    ServiceOptions o;
    o.endpoints = std::vector<Endpoint>{Endpoint::parse("https://a.example/").value()};
    o.current_args = {"prog", "--x"};
    auto ok = build_update_service(none, id, std::move(o));
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->target, build_os());
    EXPECT_EQ(ok->arch, "x86_64");
    EXPECT_EQ(ok->installer_kind, InstallerKind::Unknown);
    EXPECT_EQ(ok->carried.install_dir, ok->executable.parent_path());
    EXPECT_EQ(ok->carried.current_args, (std::vector<std::string>{"prog", "--x"}));
    EXPECT_EQ(ok->carried.install_mode, WindowsInstallMode::Passive);
}

}  // namespace
}  // namespace dh::update
