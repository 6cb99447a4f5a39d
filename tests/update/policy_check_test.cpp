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
                          std::vector<std::string> endpoints = {}, bool required = false) {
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
        options.require_signed_manifest = required;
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

json signed_manifest(const std::string& version, std::uint64_t serial) {
    json doc = manifest(version);
    doc["serial"] = serial;
    return doc;
}

TEST_F(PolicyCheck, ASignedManifestIsCheckedAndAnUnsignedOneIsReadAsBefore) {
    const std::string comment = "file:latest.json version:0.1.6";
    // An install that has never seen a signed manifest, in a build that
    // does not require one: no signature beside it reads as before.
    server->set_routes(
        {{"/latest.json", route(manifest("0.1.6").dump())}, {"/latest.json.sig", route("", 404)}});
    EXPECT_EQ(outcome(service(dir.file("plain.json"))), "offered 0.1.6");

    const std::string state = dir.file("updater.json");
    serve(signed_manifest("0.1.6", 10), comment);
    EXPECT_EQ(outcome(service(state)), "offered 0.1.6");
    // The bytes signed are not the bytes served: fetched twice (a publish
    // may be in progress), then refused.
    const auto before = server->requests_for("/latest.json").size();
    json routes = {
        {"/latest.json", route(signed_manifest("0.1.6", 10).dump(1))},
        {"/latest.json.sig",
         route(test::base64(key->sign(signed_manifest("0.1.6", 10).dump(), false, comment)))}};
    server->set_routes(routes);
    EXPECT_EQ(outcome(service(state)),
              "the release manifest's signature: The signature verification failed");
    EXPECT_EQ(server->requests_for("/latest.json").size() - before, 2u);
    // Signed for another release's manifest.
    serve(signed_manifest("0.1.6", 10), "file:latest.json version:0.1.9");
    EXPECT_EQ(outcome(service(state)),
              "the release manifest's signature was made for another manifest");
    // A signature that is not one.
    server->set_routes({{"/latest.json", route(signed_manifest("0.1.6", 10).dump())},
                        {"/latest.json.sig", route("not base64 at all")}});
    EXPECT_NE(outcome(service(state)).find("the release manifest's signature: "),
              std::string::npos);
    // Signed, but without the serial every signed manifest carries.
    serve(manifest("0.1.6"), comment);
    EXPECT_EQ(outcome(service(dir.file("fresh.json"))),
              "the signed release manifest has no `serial`");
}

// Once this install verified a signed manifest, a host that stops serving the
// signature has not switched the check off: missing, failing or unreachable,
// the signature is one failure line, and the next endpoint is tried.
TEST_F(PolicyCheck, OnceASignedManifestVerifiedASignatureIsAlwaysRequired) {
    const std::string state = dir.file("updater.json");
    serve(signed_manifest("0.1.6", 10), "file:latest.json version:0.1.6");
    EXPECT_EQ(outcome(service(state)), "offered 0.1.6");

    const std::string unsigned_doc = manifest("0.1.9").dump();
    const struct {
        const char* what;
        json sig_route;
        std::string line;
    } rows[] = {
        {"none at all", route("", 404),
         "the release manifest is not signed (its signature answered 404), and a signature is "
         "required"},
        {"an empty success", route("", 204),
         "the release manifest's signature: Invalid encoding in minisign data"},
        {"a server error", route("", 503),
         "the release manifest is not signed (its signature answered 503), and a signature is "
         "required"},
        {"a huge one", route(std::string(100000, 'A')),
         "the release manifest's signature: response body is larger than the limit of 4096 "
         "bytes"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        server->set_routes(
            {{"/latest.json", route(unsigned_doc)}, {"/latest.json.sig", row.sig_route}});
        EXPECT_EQ(outcome(service(state)), row.line);
    }
    // Unreachable: the signature's own host is gone (only the manifest's URL
    // says where it lies, so a second endpoint on a closed port stands in).
    server->set_routes(
        {{"/latest.json", route(unsigned_doc)}, {"/latest.json.sig", route("", 404)}});
    auto s = service(state, {"https://127.0.0.1:9/latest.json", server->https("/latest.json")});
    EXPECT_EQ(outcome(s),
              "the release manifest is not signed (its signature answered 404), and a signature is "
              "required");
    // The next endpoint is tried: a good one after a bad one serves.
    server->set_routes({{"/bad/latest.json", route(unsigned_doc)},
                        {"/bad/latest.json.sig", route("", 404)},
                        {"/latest.json", route(signed_manifest("0.1.7", 11).dump())},
                        {"/latest.json.sig",
                         route(test::base64(key->sign(signed_manifest("0.1.7", 11).dump(), false,
                                                      "file:latest.json version:0.1.7")))}});
    EXPECT_EQ(
        outcome(service(state, {server->https("/bad/latest.json"), server->https("/latest.json")})),
        "offered 0.1.7");

    // A state file that is not ours forgets what was seen; a build that
    // requires signatures still requires them.
    test::write_file(state, "not json");
    server->set_routes(
        {{"/latest.json", route(unsigned_doc)}, {"/latest.json.sig", route("", 404)}});
    EXPECT_EQ(outcome(service(state, {}, true)),
              "the release manifest is not signed (its signature answered 404), and a signature is "
              "required");
    EXPECT_EQ(outcome(service(dir.file("new-install.json"), {}, true)),
              "the release manifest is not signed (its signature answered 404), and a signature is "
              "required");
}

TEST_F(PolicyCheck, AnExpiredManifestOffersNothing) {
    json doc = signed_manifest("0.1.6", 1);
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

// Replay is judged by the serial the maker's tool gives every signed
// manifest, not by the release it offers: a withdrawal or a lowered roll-out
// cannot be undone by serving the manifest from before it.
TEST_F(PolicyCheck, ASignedManifestWithALowerSerialIsRefusedAsAReplay) {
    const std::string state = dir.file("updater.json");
    auto signed_for = [](const std::string& v) { return "file:latest.json version:" + v; };
    serve(signed_manifest("0.1.8", 20), signed_for("0.1.8"));
    EXPECT_EQ(outcome(service(state)), "offered 0.1.8");
    // The same manifest again is no replay.
    EXPECT_EQ(outcome(service(state)), "offered 0.1.8");

    // The maker withdraws 0.1.8, offering 0.1.7 again.
    json withdraw = signed_manifest("0.1.7", 21);
    withdraw["withdrawn"] = {"0.1.8"};
    serve(withdraw, signed_for("0.1.7"));
    EXPECT_EQ(outcome(service(state)), "offered 0.1.7");
    // The host serves the 0.1.8 manifest from before the withdrawal again.
    serve(signed_manifest("0.1.8", 20), signed_for("0.1.8"));
    EXPECT_EQ(outcome(service(state)),
              "the signed release manifest's serial 20 is lower than 21 seen before: refused as "
              "a replay");
    // A second withdrawal after the first is accepted by the install that
    // saw 0.1.8 and the first withdrawal.
    json again = signed_manifest("0.1.6", 22);
    again["withdrawn"] = {"0.1.8", "0.1.7"};
    serve(again, signed_for("0.1.6"));
    EXPECT_EQ(outcome(service(state)), "offered 0.1.6");
    // A lowered roll-out cannot be raised again by the older manifest.
    json full = signed_manifest("0.1.9", 23);
    serve(full, signed_for("0.1.9"));
    EXPECT_EQ(outcome(service(state)), "offered 0.1.9");
    full["rollout"] = 0;
    full["serial"] = 24;
    serve(full, signed_for("0.1.9"));
    EXPECT_EQ(outcome(service(state)), "none");
    full["serial"] = 23;
    full.erase("rollout");
    serve(full, signed_for("0.1.9"));
    EXPECT_EQ(outcome(service(state)),
              "the signed release manifest's serial 23 is lower than 24 seen before: refused as "
              "a replay");
}

TEST_F(PolicyCheck, ASerialMustBeAWholeNumberFromOne) {
    for (const json& bad :
         {json(-1), json(0), json(1.5), json("7"), json(nullptr), json(std::uint64_t{1} << 60)}) {
        SCOPED_TRACE(bad.dump());
        json doc = manifest("0.1.6");
        doc["serial"] = bad;
        serve(doc, "file:latest.json version:0.1.6");
        EXPECT_EQ(outcome(service(dir.file("s.json"))),
                  "invalid `serial`: expected a whole number from 1 to 2^53");
    }
}

}  // namespace
}  // namespace dh::update
