// The manifest's optional members and a resumed download, through the real
// program on loopback: a withdrawn release, a replayed and an expired signed
// manifest, and an installer transfer cut in half. (The roll-out's share over
// 40 fresh profiles runs through the same check in check_test.)
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "harness.hpp"
#include "pages.hpp"
#include "releases.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kState = "com.corvane.duskhollow/updater.json";

// The manifest as served, with its signature beside it when `signed_for` names
// the version the maker signed it for.
json routes_for(const json& m, const std::optional<std::string>& signed_for = std::nullopt,
                const std::string& key_dir = E2E_KEY_DIR) {
    json routes = {{"/", test::site_page("<p>site</p>")},
                   {"/update/latest.json", {{"body", m.dump()}}}};
    routes["/update/latest.json.sig"] =
        signed_for
            ? json{{"body", sign(m.dump(), key_dir, "file:latest.json version:" + *signed_for)}}
            : json{{"status", 404}, {"body", "none"}};
    return routes;
}

// The manifest's "online_key": the online key in `online_dir`, vouched for by
// the release key in `signer_dir`.
json online_key(const std::string& online_dir, const std::string& signer_dir, int serial,
                const std::string& expires = "2099-01-01T00:00:00Z") {
    const std::string pub = test::base64(test::read_file(online_dir + "/key.pub"));
    return {
        {"pubkey", pub},
        {"signature", sign(pub, signer_dir,
                           "online-key serial:" + std::to_string(serial) + " expires:" + expires)}};
}

class UpdatePolicy : public ProgramTest {
  protected:
    void SetUp() override { add_fake_msiexec(box); }

    // One more run of the program in `sandbox`, on this test's display.
    std::unique_ptr<Program> run(const Sandbox& sandbox, const std::string& flavour = "e2e_main") {
        return std::make_unique<Program>(E2E_BIN "/duskhollow_" + flavour, x, sandbox);
    }

    // The run's one stderr line, once it came; nothing may have been fetched.
    std::string failure_line(Program& p, const std::string& installer_path) {
        eventually([&] { return p.stderr_text().ends_with("\n"); }, 15s);
        EXPECT_EQ(seen(installer_path).size(), 0u);
        return p.stderr_text();
    }

    // A check that ended quietly: after it decided, nothing is fetched or said.
    std::string quiet_outcome(Program& p, const std::string& installer_path) {
        std::this_thread::sleep_for(2s);
        EXPECT_EQ(seen(installer_path).size(), 0u);
        return p.stderr_text();
    }

    void end(Program& p) {
        // A run may still be bringing its window up.
        eventually([&] { return p.wait(0ms).has_value() || !windows_of(p.pid(), x, true).empty(); },
                   60s);
        for (const auto& w : windows_of(p.pid(), x, true)) close_window(w, x);
        EXPECT_EQ(p.wait(15s), 0) << p.stderr_text();
    }
};

TEST_F(UpdatePolicy, ACutTransferResumesWithOneRangeRequest) {
    std::string installer = kMsi;
    while (installer.size() < (1u << 20))
        installer += static_cast<char>('a' + installer.size() % 26);
    json routes = routes_for(manifest("0.1.6", "/update/setup.msi", sign(installer)));
    routes["/update/setup.msi"] = {
        {"body_b64", test::base64(installer)},
        {"chunk_size", 65536},
        {"resume", {{"etag", "\"r1\""}, {"drops", 1}, {"drop_at", 1 << 19}}}};
    start("e2e_main", routes);
    EXPECT_EQ(program->wait(60s), 0) << program->stderr_text();
    EXPECT_EQ(program->stderr_text(), "");
    auto args = recorded_call(box);
    ASSERT_EQ(args.size(), 6u);
    EXPECT_TRUE(test::read_file(args[1]) == installer);
    std::vector<std::string> ranges;
    for (const auto& r : server->requests_for("/update/setup.msi"))
        ranges.push_back(r["headers"].value("Range", ""));
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=524288-"}));
}

TEST_F(UpdatePolicy, AWithdrawnReleaseIsNeverInstalled) {
    json m = manifest("0.1.6", "/update/setup.msi", sign(kMsi));
    m["withdrawn"] = {"0.1.6"};
    m["serial"] = 1;
    json routes = routes_for(m, "0.1.6");
    routes["/update/setup.msi"] = {{"body_b64", test::base64(kMsi)}};
    start("e2e_main", routes);
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/update/latest.json.sig").empty(); }));
    EXPECT_EQ(quiet_outcome(*program, "/update/setup.msi"), "");
    EXPECT_FALSE(fs::exists(box.file("record")));
    end(*program);
}

TEST_F(UpdatePolicy, AReplayedOrExpiredSignedManifestIsRefused) {
    // 0.1.8, signed, but offered to nobody yet: the profile still keeps its serial.
    json newer = manifest("0.1.8", "/update/setup.msi", sign(kMsi));
    newer["rollout"] = 0;
    newer["serial"] = 30;
    start("e2e_main", routes_for(newer, "0.1.8"));
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(box.data() + "/" + kState); }));
    EXPECT_EQ(quiet_outcome(*program, "/update/setup.msi"), "");
    end(*program);

    // The host replays an older signed manifest: whatever it offers, its
    // serial is lower.
    json older = manifest("0.1.9", "/update/setup.msi", sign(kMsi));
    older["serial"] = 29;
    server->set_routes(routes_for(older, "0.1.9"));
    auto again = run(box);
    EXPECT_EQ(failure_line(*again, "/update/setup.msi"),
              "update check failed: the signed release manifest's serial 29 is lower than 30 "
              "seen before: refused as a replay\n");
    end(*again);

    // A manifest past its expiry.
    json stale = manifest("0.1.9", "/update/setup.msi", sign(kMsi));
    stale["expires"] = "2026-01-01T00:00:00Z";
    stale["serial"] = 31;
    server->set_routes(routes_for(stale, "0.1.9"));
    auto late = run(box);
    EXPECT_EQ(failure_line(*late, "/update/setup.msi"),
              "update check failed: the release manifest expired at 2026-01-01T00:00:00Z\n");
    end(*late);
    EXPECT_FALSE(fs::exists(box.file("record")));
}

// After one signed manifest, the host cannot switch the signature off: an
// unsigned manifest, a missing, a wrong or an unreachable signature is one
// failure line each, and nothing is installed.
TEST_F(UpdatePolicy, OnceSignedAManifestWithoutAGoodSignatureInstallsNothing) {
    json first = manifest("0.1.5", "/update/setup.msi", sign(kMsi));
    first["serial"] = 5;
    start("e2e_main", routes_for(first, "0.1.5"));
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(box.data() + "/" + kState); }));
    EXPECT_EQ(quiet_outcome(*program, "/update/setup.msi"), "");
    end(*program);

    const json offer = manifest("0.1.6", "/update/setup.msi", sign(kMsi));
    test::TempDir other_key;
    ASSERT_EQ(std::system(("minisign -G -W -p '" + other_key.file("key.pub") + "' -s '" +
                           other_key.file("key.sec") + "' </dev/null >/dev/null 2>&1")
                              .c_str()),
              0);
    const struct {
        const char* what;
        json sig_route;
        std::string line;
    } rows[] = {
        {"no signature",
         {{"status", 404}, {"body", "none"}},
         "update check failed: the release manifest is not signed (its signature answered 404), "
         "and a signature is required\n"},
        {"another key's signature",
         {{"body", sign(offer.dump(), other_key.path(), "file:latest.json version:0.1.6")}},
         "update check failed: the release manifest's signature: The signature was created with "
         "a different key than the one provided\n"},
        {"an unreachable signature",
         {{"status", 302}, {"redirect", "https://127.0.0.1:9/latest.json.sig"}},
         "update check failed: the release manifest's signature could not be fetched: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json routes = routes_for(offer);
        routes["/update/latest.json.sig"] = row.sig_route;
        routes["/update/setup.msi"] = {{"body_b64", test::base64(kMsi)}};
        server->set_routes(routes);
        auto p = run(box);
        const std::string line = failure_line(*p, "/update/setup.msi");
        EXPECT_TRUE(line.starts_with(row.line)) << line;
        EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
        end(*p);
    }
    EXPECT_FALSE(fs::exists(box.file("record")));
}

// The stand-in installer installs nothing, as a declined prompt or a failed
// package would: the player is not sent to the same installer at every start.
TEST_F(UpdatePolicy, AnInstallThatDidNotHappenIsTriedAgainLaterWhileThePlayerPlays) {
    const std::string record_file = box.data() + "/com.corvane.duskhollow/handoff.json";
    json routes = routes_for(manifest("0.1.6", "/update/setup.msi", sign(kMsi)));
    routes["/update/setup.msi"] = {{"body_b64", test::base64(kMsi)}};
    start("e2e_main", routes);
    EXPECT_EQ(program->wait(60s), 0) << program->stderr_text();
    ASSERT_EQ(recorded_call(box).size(), 6u);
    auto record = json::parse(test::read_file(record_file));
    EXPECT_EQ(record["version"], "0.1.6");
    EXPECT_EQ(record["attempts"], 1);
    fs::remove(box.file("record"));

    // Still 0.1.5, offered 0.1.6 again: one line, no download, the game runs.
    auto again = run(box);
    const std::string line = failure_line(*again, "/update/setup.msi.never");
    EXPECT_TRUE(
        line.starts_with("update check failed: the update to 0.1.6 did not install; it is "
                         "tried again after "))
        << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(seen("/update/setup.msi").size(), 1u);
    EXPECT_FALSE(fs::exists(box.file("record")));
    end(*again);

    // An hour later (the record aged by hand): handed off once more.
    record["first"] = record["first"].get<std::int64_t>() - 3601;
    record["last"] = record["first"];
    test::write_file(record_file, record.dump());
    auto later = run(box);
    EXPECT_EQ(later->wait(60s), 0) << later->stderr_text();
    ASSERT_EQ(recorded_call(box).size(), 6u);
    EXPECT_EQ(json::parse(test::read_file(record_file))["attempts"], 2);
    fs::remove(box.file("record"));

    // A newer release than the failed one goes at once.
    routes = routes_for(manifest("0.1.7", "/update/setup.msi", sign(kMsi)));
    routes["/update/setup.msi"] = {{"body_b64", test::base64(kMsi)}};
    server->set_routes(routes);
    auto newer = run(box);
    EXPECT_EQ(newer->wait(60s), 0) << newer->stderr_text();
    ASSERT_EQ(recorded_call(box).size(), 6u);
    record = json::parse(test::read_file(record_file));
    EXPECT_EQ(record["version"], "0.1.7");
    EXPECT_EQ(record["attempts"], 1);
}

// A build that carries the next release key: a release signed by that key
// alone installs, and from then on the key before it is refused, also after
// a restart (the profile keeps it).
TEST_F(UpdatePolicy, AReleaseSignedByTheNextKeyInstallsAndRetiresTheKeyBefore) {
    json rotated = manifest("0.1.6", "/update/setup.msi",
                            sign(kMsi, E2E_NEXT_KEY_DIR, "file:setup.msi version:0.1.6"));
    rotated["serial"] = 10;
    rotated["online_key"] = online_key(E2E_ONLINE_KEY_DIR, E2E_NEXT_KEY_DIR, 1);
    json routes = routes_for(rotated, "0.1.6", E2E_ONLINE_KEY_DIR);
    routes["/update/setup.msi"] = {{"body_b64", test::base64(kMsi)}};
    start("e2e_next", routes);
    EXPECT_EQ(program->wait(60s), 0) << program->stderr_text();
    EXPECT_EQ(program->stderr_text(), "");
    ASSERT_EQ(recorded_call(box).size(), 6u);
    fs::remove(box.file("record"));
    const json kept = json::parse(test::read_file(box.data() + "/" + kState));
    ASSERT_EQ(kept["retired_keys"].size(), 1u) << kept.dump();

    // The old key, after the restart: its installer, its statement, and a
    // manifest it signs with no statement at all.
    json old_installer = manifest("0.1.7", "/update/setup.msi",
                                  sign(kMsi, E2E_KEY_DIR, "file:setup.msi version:0.1.7"));
    old_installer["serial"] = 11;
    old_installer["online_key"] = online_key(E2E_ONLINE_KEY_DIR, E2E_NEXT_KEY_DIR, 1);
    json old_statement = old_installer;
    old_statement["online_key"] = online_key(E2E_ONLINE_KEY_DIR, E2E_KEY_DIR, 2);
    json unvouched = old_installer;
    unvouched.erase("online_key");
    const struct {
        const char* what;
        json routes;
        std::string line;
    } rows[] = {
        {"an installer signed by the retired key",
         routes_for(old_installer, "0.1.7", E2E_ONLINE_KEY_DIR),
         "update check failed: The signature was created with a different key than the one "
         "provided\n"},
        {"a statement signed by the retired key",
         routes_for(old_statement, "0.1.7", E2E_ONLINE_KEY_DIR),
         "update check failed: the online key's statement: not signed by a release key of this "
         "build\n"},
        {"a manifest signed by the retired key", routes_for(unvouched, "0.1.7", E2E_KEY_DIR),
         "update check failed: the release manifest's signature: The signature was created with "
         "a different key than the one provided\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json r = row.routes;
        r["/update/setup.msi"] = {{"body_b64", test::base64(kMsi)}};
        server->set_routes(r);
        auto p = run(box, "e2e_next");
        eventually([&] { return p->stderr_text().ends_with("\n"); }, 30s);
        EXPECT_EQ(p->stderr_text(), row.line);
        end(*p);
    }
    EXPECT_FALSE(fs::exists(box.file("record")));
}

// The online key signs the manifest and nothing else: its signature on an
// installer is refused, whatever the manifest says. A rotation of the online
// key is kept: the old key's manifest, with its old statement, is refused.
TEST_F(UpdatePolicy, TheOnlineKeySignsManifestsNeverInstallersAndARotationSticks) {
    json offer = manifest("0.1.6", "/update/online.msi",
                          sign(kMsi, E2E_ONLINE_KEY_DIR, "file:online.msi version:0.1.6"));
    // The leaked key signs a serial from the future, as high as one goes.
    offer["serial"] = 9007199254740992;
    offer["online_key"] = online_key(E2E_ONLINE_KEY_DIR, E2E_KEY_DIR, 1);
    json routes = routes_for(offer, "0.1.6", E2E_ONLINE_KEY_DIR);
    routes["/update/online.msi"] = {{"body_b64", test::base64(kMsi)}};
    start("e2e_main", routes);
    ASSERT_TRUE(eventually([&] { return program->stderr_text().ends_with("\n"); }, 30s));
    EXPECT_EQ(program->stderr_text(),
              "update check failed: The signature was created with a different key than the one "
              "provided\n");
    end(*program);

    // The online key is replaced: a new statement, for a new key, whose
    // serials start afresh.
    json rotated = manifest("0.1.5", "/update/setup.msi", sign(kMsi));
    rotated["serial"] = 21;
    rotated["online_key"] = online_key(E2E_ONLINE2_KEY_DIR, E2E_KEY_DIR, 2);
    server->set_routes(routes_for(rotated, "0.1.5", E2E_ONLINE2_KEY_DIR));
    auto p = run(box);
    // Decided once the profile keeps the new statement; a busy machine may
    // take longer than the quiet wait below to get there.
    EXPECT_TRUE(eventually(
        [&] {
            const json kept =
                json::parse(test::read_file(box.data() + "/" + kState), nullptr, false);
            return kept.is_object() && kept.value("key_serial", 0) == 2;
        },
        30s))
        << test::read_file(box.data() + "/" + kState) << p->stderr_text();
    EXPECT_EQ(quiet_outcome(*p, "/update/setup.msi"), "");
    end(*p);

    // The leaked key, with the statement that once vouched for it, or under
    // the new statement, or with a statement it signed itself.
    json replayed = manifest("0.1.7", "/update/setup.msi", sign(kMsi));
    replayed["serial"] = 22;
    replayed["online_key"] = online_key(E2E_ONLINE_KEY_DIR, E2E_KEY_DIR, 1);
    json under_new = replayed;
    under_new["online_key"] = online_key(E2E_ONLINE2_KEY_DIR, E2E_KEY_DIR, 2);
    json self_signed = replayed;
    self_signed["online_key"] = online_key(E2E_ONLINE_KEY_DIR, E2E_ONLINE_KEY_DIR, 3);
    json expired = replayed;
    expired["online_key"] = online_key(E2E_ONLINE2_KEY_DIR, E2E_KEY_DIR, 3, "2026-01-01T00:00:00Z");
    const struct {
        const char* what;
        json routes;
        std::string line;
    } rows[] = {
        {"the old statement", routes_for(replayed, "0.1.7", E2E_ONLINE_KEY_DIR),
         "update check failed: the online key's statement: its serial 1 is lower than 2 seen "
         "before: refused as a replay\n"},
        {"the new statement", routes_for(under_new, "0.1.7", E2E_ONLINE_KEY_DIR),
         "update check failed: the release manifest's signature: The signature was created with "
         "a different key than the one provided\n"},
        {"a statement of its own", routes_for(self_signed, "0.1.7", E2E_ONLINE_KEY_DIR),
         "update check failed: the online key's statement: not signed by a release key of this "
         "build\n"},
        {"an expired statement", routes_for(expired, "0.1.7", E2E_ONLINE2_KEY_DIR),
         "update check failed: the online key's statement: it expired at "
         "2026-01-01T00:00:00Z\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        json r = row.routes;
        r["/update/setup.msi"] = {{"body_b64", test::base64(kMsi)}};
        server->set_routes(r);
        auto again = run(box);
        EXPECT_EQ(failure_line(*again, "/update/setup.msi"), row.line);
        end(*again);
    }
    EXPECT_FALSE(fs::exists(box.file("record")));
}

}  // namespace
}  // namespace dh::e2e
