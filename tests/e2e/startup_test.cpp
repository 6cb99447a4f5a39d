// Start-up and the update task, run as the real program under Xvfb.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "fakes.hpp"
#include "harness.hpp"
#include "minisign_key.hpp"
#include "pages.hpp"
#include "releases.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// A release offered only under the platform key "page-test", which the
// start-up check never asks for.
// The routes of a release offering `deb`, signed, as `version` under the
// package's platform key.
json deb_release(const std::string& version, const std::string& deb) {
    json m = manifest(version, "/update/p.deb", sign(deb));
    m["platforms"]["linux-x86_64-deb"] = m["platforms"][platform_key()];
    m["platforms"].erase(platform_key());
    return {{"/update/latest.json", {{"body", m.dump()}}},
            {"/update/p.deb", {{"body_b64", test::base64(deb)}}}};
}

json page_release(const std::string& version) {
    json m = manifest(version, "/update/setup.msi", sign(kMsi));
    m["platforms"]["page-test"] = m["platforms"][platform_key()];
    m["platforms"].erase(platform_key());
    return m;
}

// The site's root, sending the window to the local test page's `plan`.
json to_local_page(const std::string& plan) {
    return test::script_page(
        "location.href = 'vireo://localhost/local.html?server=http://127.0.0.1:" +
        std::to_string(E2E_HTTP_PORT) + "#" + plan + "';");
}

class Startup : public ProgramTest {
  protected:
    void SetUp() override { add_fake_msiexec(box); }

    void start(const std::string& flavour, const json& routes) {
        json all = routes;
        all["/"] = test::site_page("<p>site</p>");
        ProgramTest::start(flavour, all);
    }

    // Starts `flavour` on `routes` with a site page that reports a key,
    // the manifest held back until the player has pressed one; comes back
    // once `installer` has been fetched, with the window's id ("" on a
    // failure, which it reports).
    std::string played_before(const std::string& flavour, json routes,
                              const std::string& installer) {
        routes["/"] = test::site_page(
            "<p>site</p><script>addEventListener('keydown', () => fetch('/report?key'));</script>");
        routes["/update/latest.json"]["delay"] = 8;
        ProgramTest::start(flavour, routes);
        const std::string id = main_window();
        EXPECT_FALSE(id.empty()) << program->stderr_text();
        if (id.empty() || !eventually([&] {
                run_tool("xdotool windowfocus --sync " + id + " key space", x);
                return !seen("/report?key").empty();
            })) {
            ADD_FAILURE() << "the key never reached the page: " << program->stderr_text();
            return "";
        }
        EXPECT_TRUE(seen(installer).empty()) << "the update came before the key";
        EXPECT_TRUE(eventually([&] { return !seen(installer).empty(); }, 60s))
            << program->stderr_text();
        return id;
    }

    bool requested(const std::string& path) {
        auto paths = seen(path);
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    }
};

TEST_F(Startup, UnreachableUpdateHostGivesOneLine) {
    start("e2e_unreachable", {});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return program->stderr_text().ends_with("\n"); }));
    std::this_thread::sleep_for(1s);
    std::string err = program->stderr_text();
    EXPECT_TRUE(
        err.starts_with("update check failed: error sending request for url "
                        "(https://127.0.0.1:1/latest.json): "))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(err.find('\r'), std::string::npos);
    // The window stays.
    EXPECT_FALSE(program->wait(0ms).has_value());
    EXPECT_EQ(window_name(id, x), "Duskhollow Gaming");
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Startup, NoNewerReleaseIsSilent) {
    start("e2e_main", {{"/update/latest.json",
                        {{"body", manifest("0.1.5", "/update/setup.msi", "x").dump()}}}});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return requested("/update/latest.json"); }));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(requested("/update/setup.msi"));
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
    EXPECT_EQ(program->stderr_text(), "");
}

TEST_F(Startup, BadSignatureIsReportedAndNothingInstalled) {
    // The installer as signed, but for one byte: the whole body downloads,
    // and only the signature tells the two apart.
    std::string tampered = kMsi;
    tampered[tampered.size() / 2] ^= 0x01;
    start("e2e_main", {{"/update/latest.json",
                        {{"body", manifest("0.1.6", "/update/setup.msi", sign(kMsi)).dump()}}},
                       {"/update/setup.msi", {{"body_b64", test::base64(tampered)}}}});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return program->stderr_text().ends_with("\n"); }));
    EXPECT_EQ(program->stderr_text(), "update check failed: The signature verification failed\n");
    EXPECT_TRUE(requested("/update/setup.msi"));
    EXPECT_FALSE(fs::exists(box.file("record")));
    EXPECT_TRUE(fs::is_empty(box.tmp()));
    EXPECT_FALSE(program->wait(0ms).has_value());
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Startup, VerifiedMsiIsHandedToMsiexec) {
    start("e2e_main", {{"/update/latest.json",
                        {{"body", manifest("v0.1.6", "/update/setup.msi", sign(kMsi)).dump()}}},
                       {"/update/setup.msi", {{"body_b64", test::base64(kMsi)}}}});
    // The window may already be gone when we look: the update is quick.
    EXPECT_EQ(program->wait(60s), 0) << program->stderr_text();
    EXPECT_EQ(program->stderr_text(), "");
    std::vector<std::string> args = recorded_call(box);
    ASSERT_EQ(args.size(), 6u);
    fs::path msi = args[1];
    EXPECT_EQ(msi.filename(), "Duskhollow-0.1.6-installer.msi");
    EXPECT_EQ(msi.parent_path().parent_path(), fs::path(box.tmp()));
    EXPECT_EQ(test::read_file(msi), kMsi);
    EXPECT_EQ(args, (std::vector<std::string>{"/i", msi.string(), "/passive", "/promptrestart",
                                              "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="}));
}

// Once the player has played, a verified update never ends the run: it
// waits for the player's close, and the installer is told to leave the
// game closed. (Before any input it goes at
// once, as above.)
TEST_F(Startup, AnUpdateAfterThePlayerPlayedWaitsForTheClose) {
    const std::string id =
        played_before("e2e_main",
                      {{"/update/latest.json",
                        {{"body", manifest("v0.1.6", "/update/setup.msi", sign(kMsi)).dump()}}},
                       {"/update/setup.msi", {{"body_b64", test::base64(kMsi)}}}},
                      "/update/setup.msi");
    ASSERT_FALSE(id.empty());
    // Downloaded and verified; the game goes on, and nothing is started.
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(program->wait(0ms).has_value()) << program->stderr_text();
    EXPECT_FALSE(fs::exists(box.file("record")));
    EXPECT_EQ(windows_of(program->pid(), x, true).size(), 1u);

    close_window(id, x);
    EXPECT_EQ(program->wait(30s), 0) << program->stderr_text();
    EXPECT_EQ(program->stderr_text(), "");
    std::vector<std::string> args = recorded_call(box);
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(fs::path(args[1]).filename(), "Duskhollow-0.1.6-installer.msi");
    EXPECT_EQ(test::read_file(args[1]), kMsi);
    EXPECT_EQ(args, (std::vector<std::string>{"/i", args[1], "/passive", "/promptrestart"}));
}

// The .deb step at start-up, one row each: what the password prompt
// (pkexec) is asked, if at all; the one line the player's log gets; and the
// game going on, with nothing installed.
struct DebStart {
    const char* name;
    const char* pkexec;     // the stand-in pkexec's script
    const char* offered;    // the version the manifest offers the package as
    bool dpkg_query;        // a stand-in dpkg-query answers from box/installed
    const char* installed;  // what box/installed holds first; null: nothing
    int prompts;            // how often the password prompt is started
    const char* line;
};

const DebStart kDebStarts[] = {
    // The player declines the prompt.
    {"Declined", "echo 'Error executing command as another user: Request dismissed' >&2\nexit 126",
     "0.1.6", false, nullptr, 1,
     "update check failed: package installation failed: Error executing command as another "
     "user: Request dismissed\n"},
    // A validly signed package of 0.1.6 offered as 0.1.9: the package names
    // its own version, so it is refused before anyone is asked.
    {"AnotherVersion", "exit 0", "0.1.9", false, nullptr, 0,
     "update check failed: The signature verification failed\n"},
    // The version already installed: apt-get would succeed by doing
    // nothing, and the same offer would ask for a password at every start.
    {"SameVersion", "exit 0", "0.1.6", true, "0.1.6\n", 0,
     "update check failed: package installation refused: version 0.1.6 is not newer than the "
     "installed 0.1.6\n"},
    // Whoever shares the player's account swaps the package while the prompt
    // is open: the privileged step (the program itself, which the stand-in
    // pkexec runs) checks the signature over the bytes it read.
    {"Swapped", "printf 'swapped' > \"$3\"\nexec \"$@\"", "0.1.6", true, nullptr, 1,
     "update check failed: package installation failed: E: the package's signature: The "
     "signature verification failed\n"},
};

void PrintTo(const DebStart& row, std::ostream* out) {
    *out << row.name;
}

class DebStarts : public ProgramTest, public ::testing::WithParamInterface<DebStart> {};

TEST_P(DebStarts, OneLineNothingInstalledAndTheGameGoesOn) {
    const DebStart& row = GetParam();
    add_fake_pkexec(box, row.pkexec);
    if (row.dpkg_query) add_fake_dpkg_query(box);
    if (row.installed != nullptr) test::write_file(box.file("installed"), row.installed);
    const std::string deb = debian_package();
    ASSERT_FALSE(deb.empty());
    json routes = deb_release(row.offered, deb);
    routes["/"] = test::site_page("<p>site</p>");
    start("e2e_deb", routes);

    if (row.prompts > 0) {
        auto call = pkexec_call(box, 1, 60s);
        ASSERT_TRUE(call.has_value()) << program->stderr_text();
        EXPECT_EQ(call->caller_pid, program->pid());
        ASSERT_EQ(call->args.size(), 6u);
        // The program itself, as the privileged step, on the package it holds.
        EXPECT_EQ(call->args[0], call->caller[0]);
        EXPECT_EQ(call->args[1], "--install-package");
        EXPECT_EQ(call->args[4], row.offered);
    }
    EXPECT_TRUE(eventually([&] { return program->stderr_text() == row.line; }, 60s))
        << program->stderr_text();
    // It goes on: the window is there, the process too, and nothing more is said.
    EXPECT_TRUE(eventually([&] { return !windows_of(program->pid(), x, true).empty(); }, 60s));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(program->wait(0ms).has_value());
    EXPECT_EQ(program->stderr_text(), row.line);
    EXPECT_FALSE(pkexec_call(box, row.prompts + 1, 0ms).has_value());
    if (row.installed == nullptr)
        EXPECT_FALSE(fs::exists(box.file("installed")));
    else
        EXPECT_EQ(test::read_file(box.file("installed")), row.installed);
}

INSTANTIATE_TEST_SUITE_P(Rows, DebStarts, ::testing::ValuesIn(kDebStarts),
                         [](const auto& info) { return info.param.name; });

// The Linux package, once the player has played: nothing is asked while
// they play; the password dialog comes after the window has gone, and the
// updated game is not started again (the player closed it).
TEST_F(Startup, APackageAfterThePlayerPlayedIsInstalledAtTheCloseAndNotStarted) {
    add_fake_pkexec(box,
                    "printf '0.1.6\\n' > " + test::shell_quote(box.file("installed")) + "\nexit 0");
    add_fake_dpkg_query(box);
    test::write_file(box.file("installed"), "0.1.5\n");
    const std::string deb = debian_package();
    ASSERT_FALSE(deb.empty());
    const std::string id = played_before("e2e_deb", deb_release("0.1.6", deb), "/update/p.deb");
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(pkexec_call(box, 1, 0ms).has_value()) << "asked for a password mid-game";
    EXPECT_FALSE(program->wait(0ms).has_value()) << program->stderr_text();

    close_window(id, x);
    auto call = pkexec_call(box, 1, 30s);
    ASSERT_TRUE(call.has_value()) << program->stderr_text();
    EXPECT_TRUE(windows_of(program->pid(), x, true).empty()) << "asked with the window shown";
    EXPECT_EQ(call->args[1], "--install-package");
    EXPECT_EQ(program->wait(30s), 0) << program->stderr_text();
    EXPECT_EQ(program->stderr_text(), "");
    EXPECT_EQ(test::read_file(box.file("installed")), "0.1.6\n");
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(windows_named("Duskhollow Gaming", x).empty()) << "the game started again";
}

// The package installed, but the program it put in place does not start
// (here the package took it away): one line, and the game that runs goes on.
TEST_F(Startup, AnUpdatedProgramThatDoesNotStartIsOneLineAndTheGameGoesOn) {
    // Run from a copy, which the stand-in package removes.
    const std::string copy = box.bin() + "/duskhollow_e2e_deb";
    fs::copy_file(E2E_BIN "/duskhollow_e2e_deb", copy);
    add_fake_pkexec(box, "printf '0.1.6\\n' > " + test::shell_quote(box.file("installed")) +
                             "\nrm -f \"$1\"\nexit 0");
    add_fake_dpkg_query(box);
    test::write_file(box.file("installed"), "0.1.5\n");
    json routes = deb_release("0.1.6", debian_package());
    routes["/"] = test::site_page("<p>site</p>");
    server = std::make_unique<test::FixtureServer>(routes, E2E_HTTPS_PORT, E2E_HTTP_PORT,
                                                   E2E_UNTRUSTED_PORT);
    program = std::make_unique<Program>(copy, x, box);
    ASSERT_TRUE(pkexec_call(box, 1, 60s).has_value()) << program->stderr_text();
    const std::string line =
        "update check failed: could not start the updated program: No such file or directory\n";
    EXPECT_TRUE(eventually([&] { return program->stderr_text() == line; }, 60s))
        << program->stderr_text();
    const std::string id = main_window();
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(program->wait(0ms).has_value());
    EXPECT_EQ(program->stderr_text(), line);
    EXPECT_EQ(test::read_file(box.file("installed")), "0.1.6\n");
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

// An installer the shell cannot start (a declined elevation prompt on
// Windows; here no msiexec at all): one line, and the game goes on.
TEST_F(Startup, AFailedHandOffLeavesTheGameRunning) {
    fs::remove(box.bin() + "/msiexec.exe");
    start("e2e_main", {{"/update/latest.json",
                        {{"body", manifest("0.1.6", "/update/setup.msi", sign(kMsi)).dump()}}},
                       {"/update/setup.msi", {{"body_b64", test::base64(kMsi)}}}});
    const std::string line =
        "update check failed: could not start the installer: No such file or directory\n";
    EXPECT_TRUE(eventually([&] { return program->stderr_text() == line; }, 60s))
        << program->stderr_text();
    std::string id = main_window();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(eventually([&] { return !windows_of(program->pid(), x, true).empty(); }));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(program->wait(0ms).has_value());
    EXPECT_EQ(program->stderr_text(), line);
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Startup, ClosingDuringADownloadExitsCleanly) {
    json slow = {{"body_b64", test::base64(kMsi + std::string(400000, 'x'))},
                 {"chunk_size", 1000},
                 {"chunk_delay", 0.1}};
    start("e2e_main", {{"/update/latest.json",
                        {{"body", manifest("0.1.6", "/update/slow.msi", sign(kMsi)).dump()}}},
                       {"/update/slow.msi", slow}});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return requested("/update/slow.msi"); }));
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(fs::exists(box.file("record")));
    EXPECT_EQ(program->stderr_text(), "");
}

TEST_F(Startup, BrokenUpdaterSettingsAreFatal) {
    const std::pair<const char*, const char*> cases[] = {
        {"e2e_insecure",
         "error while running vireo application: failed to initialize plugin `updater`: The "
         "configured updater endpoint must use a secure protocol like `https`.\n"},
        {"e2e_bad_mode",
         "error while running vireo application: failed to initialize plugin `updater`: unknown "
         "variant `full`, expected one of `basicUi`, `quiet`, `passive`\n"},
    };
    for (const auto& [flavour, message] : cases) {
        SCOPED_TRACE(flavour);
        start(flavour, {});
        EXPECT_EQ(program->wait(20s), -SIGABRT);
        std::string err = program->stderr_text();
        EXPECT_TRUE(err.starts_with("thread 'main' failed at src/lib/startup.cpp:")) << err;
        EXPECT_TRUE(err.ends_with(message)) << err;
        EXPECT_TRUE(windows_of(program->pid(), x).empty());
        program.reset();
        server.reset();
    }
}

// The updater's page commands, driven by a local page in the window "main".
// The releases sit under platform keys of their own, so the start-up check
// finds none of them.
TEST_F(Startup, LocalPageChecksDownloadsAndInstalls) {
    json releases = page_release("0.1.6");
    releases["notes"] = "Fixes";
    releases["pub_date"] = "2026-12-01T10:00:00Z";
    json routes = {{"/update/latest.json", {{"body", page_release("0.1.4").dump()}}},
                   {"/update/setup.msi", {{"body_b64", test::base64(kMsi)}}},
                   {"/", to_local_page("updater")}};
    ProgramTest::start("e2e_updater_page", routes);

    ASSERT_TRUE(eventually([&] { return !seen("/report-local?older=").empty(); }, 60s))
        << program->stderr_text();
    json first = reported("/report-local?older=");
    EXPECT_EQ(first["olderWithout"], "ok:null");
    EXPECT_EQ(first["olderWith"], "0.1.4");

    server->set_routes(
        {{"/update/latest.json", {{"body", releases.dump()}}},
         {"/go", {{"body", "go"}, {"headers", {{"Access-Control-Allow-Origin", "*"}}}}}});
    ASSERT_TRUE(eventually([&] { return !seen("/report-local?updater=").empty(); }, 60s))
        << program->stderr_text();
    json r = reported("/report-local?updater=");
    ASSERT_TRUE(r.is_object());
    EXPECT_EQ(r["check"],
              (json{"0.1.5", "0.1.6", "2026-12-01T10:00:00Z", "Fixes", "object", "number"}));
    EXPECT_EQ(r["events"],
              (json{"0:Started:{\"contentLength\":" + std::to_string(kMsi.size()) + "}",
                    "1:Progress:{\"chunkLength\":" + std::to_string(kMsi.size()) + "}",
                    "2:Finished:", "3:end"}));
    EXPECT_EQ(r["badKind"], "err:resource id 2 holds another kind of resource");
    EXPECT_EQ(r["noChannel"],
              "err:invalid args `onEvent` for command `download`: missing required key onEvent");
    EXPECT_EQ(r["garbage"],
              "err:invalid args `headers` for command `check`: expected an array "
              "of [name, value] string pairs");
    EXPECT_EQ(r["badName"], "err:invalid HTTP header name");
    EXPECT_EQ(r["unknownRid"], "err:resource id 999 is invalid");
    EXPECT_EQ(r["close"], (json{"ok:null", "err:resource id 4 is invalid"}));

    // The check sent the page's header with its own Accept; the download
    // only its own, since the page gave it an empty list.
    int checks_with_header = 0, downloads = 0;
    for (const json& req : server->requests()) {
        if (req["path"] == "/update/latest.json" && req["headers"].contains("X-Test")) {
            ++checks_with_header;
            EXPECT_EQ(req["headers"]["Accept"], "application/json");
        }
        if (req["path"] == "/update/setup.msi") {
            ++downloads;
            EXPECT_FALSE(req["headers"].contains("X-Test"));
        }
    }
    EXPECT_GE(checks_with_header, 1);
    EXPECT_GE(downloads, 1);
    // Then the install hands the verified package over and the program ends.
    EXPECT_EQ(program->wait(60s), 0) << program->stderr_text() << "\n"
                                     << json(seen("/report-local")).dump();
    ASSERT_TRUE(eventually(
        [&] { return fs::exists(box.file("record")) && fs::file_size(box.file("record")) > 0; }));
    EXPECT_NE(test::read_file(box.file("record")).find("Duskhollow-0.1.6-installer.msi"),
              std::string::npos);
}

TEST_F(Startup, DownloadWithoutLengthAndACallTimeout) {
    const json releases = page_release("0.1.6");
    json routes = {{"/update/latest.json", {{"body", releases.dump()}}},
                   {"/update/setup.msi",
                    {{"body_b64", test::base64(kMsi)}, {"chunked", true}, {"chunk_size", 8}}},
                   {"/", to_local_page("nolength")}};
    ProgramTest::start("e2e_updater_page", routes);
    // Once the download is done, the host turns slow.
    ASSERT_TRUE(eventually([&] { return !seen("/report-local?downloaded=").empty(); }, 60s))
        << program->stderr_text();
    server->set_routes(
        {{"/update/latest.json", {{"body", releases.dump()}, {"delay", 3}}},
         {"/go", {{"body", "go"}, {"headers", {{"Access-Control-Allow-Origin", "*"}}}}}});
    ASSERT_TRUE(eventually([&] { return !seen("/report-local?nolength=").empty(); }, 60s))
        << program->stderr_text();
    json r = reported("/report-local?nolength=");
    EXPECT_FALSE(r.contains("thrown")) << r;
    EXPECT_EQ(r["first"],
              (json{{"message", {{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}},
                    {"index", 0}}));
    EXPECT_EQ(r["progress"], kMsi.size());
    // The channel's end mark follows the last event.
    EXPECT_EQ(r["last"]["end"], true);
    EXPECT_EQ(r["slow"], true);
}

// Any process of the player's can start the privileged step through pkexec,
// with arguments of its own: the program started so, by hand (as root where
// the suite runs as root), refuses a package that is not signed with its key,
// or that is another package, with one line and before apt-get.
TEST(PrivilegedStep, StartedByHandItRefusesWhatItCannotCheckItself) {
    const std::string ours = debian_package();
    const std::string other = debian_package("corvane-launcher");
    ASSERT_FALSE(ours.empty());
    ASSERT_FALSE(other.empty());
    test::TempDir dir;
    test::write_file(dir.file("ours.deb"), ours);
    test::write_file(dir.file("other.deb"), other);
    test::MinisignKey stranger;
    const std::string comment = "file:duskhollow_0.1.6_amd64.deb version:0.1.6";
    const struct {
        const char* what;
        std::string package;
        std::string signature;
        std::string line;
    } rows[] = {
        {"unsigned: another key's signature", dir.file("ours.deb"),
         test::base64(stranger.sign(ours, false, comment)),
         "E: the package's signature: The signature was created with a different key than the "
         "one provided\n"},
        {"another package, signed with our key", dir.file("other.deb"),
         sign(other, E2E_KEY_DIR, comment), "E: the package is not duskhollow for x86_64\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string out = dir.file("out");
        const std::string cmd =
            std::string("'" E2E_BIN "/duskhollow_e2e_deb' --install-package '") + row.package +
            "' '" + row.signature + "' 0.1.6 quiet >'" + out + "' 2>&1 </dev/null";
        const int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        // One line, ours: apt-get never ran, so it said nothing.
        EXPECT_EQ(test::read_file(out), row.line);
    }
}

// One game at a time. Two starts 100 ms apart, with an update on offer:
// one window, one download, one hand-off; the second ends with 0.
TEST_F(Startup, TwoStartsAMomentApartRunOneGameAndOneUpdate) {
    start("e2e_main", {{"/update/latest.json",
                        {{"body", manifest("0.1.6", "/update/setup.msi", sign(kMsi)).dump()}}},
                       {"/update/setup.msi", {{"body_b64", test::base64(kMsi)}, {"delay", 1}}}});
    std::this_thread::sleep_for(100ms);
    Program second(E2E_BIN "/duskhollow_e2e_main", x, box);
    EXPECT_EQ(second.wait(30s), 0) << second.stderr_text();
    EXPECT_EQ(program->wait(60s), 0) << program->stderr_text();
    EXPECT_EQ(seen("/update/setup.msi").size(), 1u);
    EXPECT_EQ(recorded_call(box).size(), 6u);
    EXPECT_TRUE(windows_of(second.pid(), x).empty());
}

// A second start while the first runs: the first window comes forward with
// the focus, the second ends at once, and its arguments do nothing.
TEST_F(Startup, ASecondStartBringsTheFirstWindowForwardAndEnds) {
    start("e2e_main", {{"/update/latest.json",
                        {{"body", manifest("0.1.5", "/update/setup.msi", "x").dump()}}}});
    const std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    run_tool("xdotool windowunmap --sync " + id, x);
    Program second(E2E_BIN "/duskhollow_e2e_main", x, box, {"--devtools", "http://evil.example"});
    EXPECT_EQ(second.wait(10s), 0) << second.stderr_text();
    EXPECT_EQ(second.stderr_text(), "");
    EXPECT_TRUE(eventually([&] { return !windows_of(program->pid(), x, true).empty(); }))
        << "the first window was not shown again";
    EXPECT_TRUE(eventually([&] {
        const std::string focus = run_tool("xdotool getwindowfocus", x);
        return !focus.empty() && std::stoul(focus, nullptr, 0) == std::stoul(id, nullptr, 0);
    })) << run_tool("xdotool getwindowfocus", x);
    EXPECT_FALSE(program->wait(0ms).has_value());
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

// A guard left by a first copy that was killed holds nothing back; what
// else lies in its place (a link, a plain file where the socket goes) is
// never trusted.
TEST_F(Startup, ALeftoverOrForeignGuardDoesNotStopTheNextStart) {
    const json routes = {
        {"/update/latest.json", {{"body", manifest("0.1.5", "/update/setup.msi", "x").dump()}}}};
    start("e2e_main", routes);
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    kill(program->pid(), SIGKILL);
    program->wait(10s);
    const std::string cache = box.home() + "/.cache/";
    ASSERT_TRUE(std::filesystem::exists(cache + "com.corvane.duskhollow.sock"));
    for (const char* setup : {"killed", "link", "file"}) {
        SCOPED_TRACE(setup);
        if (std::string(setup) == "link") {
            std::filesystem::remove(cache + "com.corvane.duskhollow.lock");
            std::filesystem::create_symlink("/etc/passwd", cache + "com.corvane.duskhollow.lock");
        } else if (std::string(setup) == "file") {
            std::filesystem::remove(cache + "com.corvane.duskhollow.sock");
            test::write_file(cache + "com.corvane.duskhollow.sock", "garbage");
        }
        Program next(E2E_BIN "/duskhollow_e2e_main", x, box);
        std::string id;
        ASSERT_TRUE(eventually(
            [&] {
                auto w = windows_of(next.pid(), x, true);
                if (!w.empty()) id = w.front();
                return !id.empty();
            },
            60s))
            << next.stderr_text();
        EXPECT_TRUE(std::filesystem::is_regular_file(
            std::filesystem::symlink_status(cache + "com.corvane.duskhollow.lock")));
        EXPECT_EQ(std::filesystem::status(cache + "com.corvane.duskhollow.sock").type(),
                  std::filesystem::file_type::socket);
        close_window(id, x);
        EXPECT_EQ(next.wait(15s), 0) << next.stderr_text();
    }
}

}  // namespace
}  // namespace dh::e2e
