// The manifest's optional members through the real check against the
// loopback fixture server: a staged roll-out, withdrawn versions, and a
// signed manifest with its expiry and the replay guard, each kept in a state
// file as the program keeps it in its profile.
#include <gtest/gtest.h>

#include <fstream>

#include "files.hpp"
#include "fixture_server.hpp"
#include "minisign_key.hpp"
#include "run.hpp"
#include "update/policy.hpp"
#include "update/service.hpp"

namespace dh::update {
namespace {

using nlohmann::json;
using test::FixtureServer;
using test::MinisignKey;
using test::TempDir;

std::string key_name() {
    return std::string(build_os()) + "-" + std::string(build_arch());
}

json manifest(const std::string& version) {
    return {
        {"version", version},
        {"platforms", {{key_name(), {{"url", "https://dl.example/u.msi"}, {"signature", "s"}}}}}};
}

json route(const std::string& body, int status = 200) {
    return {{"status", status}, {"body", body}};
}

class PolicyCheck : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        server = new FixtureServer();
        key = new MinisignKey();
    }
    static void TearDownTestSuite() {
        delete server;
        delete key;
    }

    UpdateService service(std::optional<std::string> state_file,
                          std::vector<std::string> endpoints = {}) {
        UpdaterSettings settings;
        if (endpoints.empty()) endpoints.push_back(server->https("/latest.json"));
        for (const auto& e : endpoints) settings.endpoints.push_back(Endpoint::parse(e).value());
        settings.pubkey = key->pubkey_setting();
        context::AppIdentity id{"Duskhollow", base::Version::parse("0.1.5").value(), "", "",
                                "duskhollow"};
        ServiceOptions options;
        options.bundle_marker = "__VIREO_BUNDLE_TYPE_VAR_MSI";
        std::string ca = server->ca_file;
        options.configure_client = [ca](ClientSettings& s) { s.ca_file = ca; };
        if (state_file) options.state_file = std::filesystem::path(*state_file);
        options.now = [this] { return now; };
        return build_update_service(settings, id, std::move(options)).value();
    }

    // The manifest, and its signature beside it when `signed_comment` is set.
    void serve(const json& doc, std::optional<std::string> signed_comment = std::nullopt) {
        const std::string body = doc.dump();
        json routes = {{"/latest.json", route(body)}};
        if (signed_comment)
            routes["/latest.json.sig"] =
                route(test::base64(key->sign(body, false, *signed_comment)));
        server->set_routes(routes);
    }

    // "offered", "none", or the failure's text.
    std::string outcome(const UpdateService& s) {
        auto r = test::run_sync(check(s));
        if (!r) return r.error().text();
        return *r ? "offered " + (*r)->version : "none";
    }

    std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
    TempDir dir;
    static FixtureServer* server;
    static MinisignKey* key;
};
FixtureServer* PolicyCheck::server = nullptr;
MinisignKey* PolicyCheck::key = nullptr;

TEST_F(PolicyCheck, ARollOutReachesItsShareAndEachInstallKeepsItsAnswer) {
    json doc = manifest("0.1.6");
    doc["rollout"] = 0.5;
    serve(doc);
    int offered = 0;
    for (int i = 0; i < 40; ++i) {
        const std::string state = dir.file("profile-" + std::to_string(i) + "/updater.json");
        const std::string first = outcome(service(state));
        ASSERT_TRUE(first == "offered 0.1.6" || first == "none") << first;
        offered += first == "offered 0.1.6";
        // The bucket is kept: the same install decides the same way again.
        EXPECT_EQ(outcome(service(state)), first);
    }
    // Binomial(40, 0.5): outside 8..32 once in about 10^5 runs.
    EXPECT_GE(offered, 8);
    EXPECT_LE(offered, 32);

    // The two ends: nobody, and everybody.
    for (auto [share, want] : {std::pair{0.0, "none"}, std::pair{1.0, "offered 0.1.6"}}) {
        doc["rollout"] = share;
        serve(doc);
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(outcome(service(dir.file("profile-" + std::to_string(i) + "/updater.json"))),
                      want)
                << share;
    }
}

TEST_F(PolicyCheck, AMissingOrCorruptStateFileGivesAFreshBucketAndRefusesNothing) {
    json doc = manifest("0.1.6");
    doc["rollout"] = 1;
    const std::vector<std::string> junks = {
        "", "{", "[]", "{\"bucket\": 7}", "{\"bucket\": \"0.1\"}", std::string(10000, 'x')};
    for (const std::string& junk : junks) {
        const std::string state = dir.file("corrupt.json");
        test::write_file(state, junk);
        serve(doc);
        EXPECT_EQ(outcome(service(state)), "offered 0.1.6") << junk;
        // Rewritten with a bucket of its own.
        auto kept = load_state(std::filesystem::path(state));
        EXPECT_GE(kept.bucket, 0.0);
        EXPECT_LT(kept.bucket, 1.0);
        EXPECT_EQ(test::read_file(state).find("bucket"), 2u) << junk;
    }
    // No profile at all: still a valid check.
    serve(doc);
    EXPECT_EQ(outcome(service(std::nullopt)), "offered 0.1.6");
}

TEST_F(PolicyCheck, AWithdrawnVersionIsNeverInstalled) {
    const std::string state = dir.file("updater.json");
    json doc = manifest("0.1.6");
    doc["withdrawn"] = {"0.1.6"};
    serve(doc);
    EXPECT_EQ(outcome(service(state)), "none");
    doc["withdrawn"] = {"v0.1.6"};  // the same version, written another way
    serve(doc);
    EXPECT_EQ(outcome(service(state)), "none");
    doc["withdrawn"] = {"0.1.4", "0.1.7"};
    serve(doc);
    EXPECT_EQ(outcome(service(state)), "offered 0.1.6");
}

TEST_F(PolicyCheck, BadMembersFailWithOneLineAndTheNextEndpointIsTried) {
    struct Case {
        const char* member;
        json value;
        std::string text;
    };
    const std::string rollout = "invalid `rollout`: expected a number from 0 to 1";
    const std::string withdrawn = "invalid `withdrawn`: expected a list of versions";
    const std::string expires = "invalid `expires`: expected an RFC 3339 date and time";
    const std::vector<Case> cases = {
        {"rollout", 1.5, rollout},         {"rollout", -0.1, rollout},
        {"rollout", "0.5", rollout},       {"rollout", nullptr, rollout},
        {"withdrawn", "0.1.6", withdrawn}, {"withdrawn", {1}, withdrawn},
        {"withdrawn", {"x"}, withdrawn},   {"expires", "tomorrow", expires},
        {"expires", 5, expires},
    };
    for (const auto& c : cases) {
        json bad = manifest("0.1.6");
        bad[c.member] = c.value;
        server->set_routes(
            {{"/latest.json", route(bad.dump())}, {"/good.json", route(manifest("0.1.6").dump())}});
        EXPECT_EQ(outcome(service(dir.file("s.json"))), c.text) << bad.dump();
        EXPECT_EQ(outcome(service(dir.file("s.json"),
                                  {server->https("/latest.json"), server->https("/good.json")})),
                  "offered 0.1.6")
            << bad.dump();
    }
}

TEST_F(PolicyCheck, ASignedManifestIsCheckedAndAnUnsignedOneIsReadAsBefore) {
    const std::string state = dir.file("updater.json");
    const std::string comment = "file:latest.json version:0.1.6";
    serve(manifest("0.1.6"), comment);
    EXPECT_EQ(outcome(service(state)), "offered 0.1.6");

    // The bytes signed are not the bytes served.
    json routes = {{"/latest.json", route(manifest("0.1.6").dump(1))},
                   {"/latest.json.sig",
                    route(test::base64(key->sign(manifest("0.1.6").dump(), false, comment)))}};
    server->set_routes(routes);
    EXPECT_EQ(outcome(service(state)),
              "the release manifest's signature: The signature verification failed");
    // Signed for another release's manifest.
    serve(manifest("0.1.6"), "file:latest.json version:0.1.9");
    EXPECT_EQ(outcome(service(state)),
              "the release manifest's signature was made for another manifest");
    // A signature that is not one.
    server->set_routes({{"/latest.json", route(manifest("0.1.6").dump())},
                        {"/latest.json.sig", route("not base64 at all")}});
    EXPECT_NE(outcome(service(state)).find("the release manifest's signature: "),
              std::string::npos);
    // No signature beside it: as today.
    server->set_routes(
        {{"/latest.json", route(manifest("0.1.6").dump())}, {"/latest.json.sig", route("", 404)}});
    EXPECT_EQ(outcome(service(state)), "offered 0.1.6");
}

TEST_F(PolicyCheck, AnExpiredManifestOffersNothing) {
    json doc = manifest("0.1.6");
    doc["expires"] = "2026-01-31T12:00:00Z";
    serve(doc, "file:latest.json version:0.1.6");
    now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 31) + std::chrono::hours(12);
    EXPECT_EQ(outcome(service(dir.file("s.json"))), "offered 0.1.6");
    now += std::chrono::seconds(1);
    EXPECT_EQ(outcome(service(dir.file("s.json"))),
              "the release manifest expired at 2026-01-31T12:00:00Z");
    // An offset counts: 13:00 at +02:00 is 11:00 UTC.
    doc["expires"] = "2026-01-31T13:00:00+02:00";
    serve(doc, "file:latest.json version:0.1.6");
    EXPECT_EQ(outcome(service(dir.file("s.json"))),
              "the release manifest expired at 2026-01-31T13:00:00+02:00");
}

TEST_F(PolicyCheck, AnOlderSignedManifestIsRefusedAsAReplay) {
    const std::string state = dir.file("updater.json");
    serve(manifest("0.1.8"), "file:latest.json version:0.1.8");
    EXPECT_EQ(outcome(service(state)), "offered 0.1.8");
    // The host now replays an older, validly signed manifest.
    serve(manifest("0.1.7"), "file:latest.json version:0.1.7");
    EXPECT_EQ(outcome(service(state)),
              "the signed release manifest offers 0.1.7, older than 0.1.8 offered before: "
              "refused as a replay");
    // The same version again is no replay.
    serve(manifest("0.1.8"), "file:latest.json version:0.1.8");
    EXPECT_EQ(outcome(service(state)), "offered 0.1.8");
    // Another install has never seen 0.1.8.
    serve(manifest("0.1.7"), "file:latest.json version:0.1.7");
    EXPECT_EQ(outcome(service(dir.file("other.json"))), "offered 0.1.7");

    // The maker withdraws 0.1.8 and offers 0.1.7 again: no replay, and 0.1.8
    // is not installed; a newer release then raises the mark again.
    json withdraw = manifest("0.1.7");
    withdraw["withdrawn"] = {"0.1.8"};
    serve(withdraw, "file:latest.json version:0.1.7");
    EXPECT_EQ(outcome(service(state)), "offered 0.1.7");
    serve(manifest("0.1.9"), "file:latest.json version:0.1.9");
    EXPECT_EQ(outcome(service(state)), "offered 0.1.9");
    serve(withdraw, "file:latest.json version:0.1.7");
    EXPECT_EQ(outcome(service(state)),
              "the signed release manifest offers 0.1.7, older than 0.1.9 offered before: "
              "refused as a replay");
}

}  // namespace
}  // namespace dh::update
