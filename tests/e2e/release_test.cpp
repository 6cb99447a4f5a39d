// packaging/release with the next release key that the e2e flavours carry
// and an online key: the program's own reader accepts what it writes, and
// the 0.1.5 program updates from a release signed by the next key alone, as a
// Windows installer hand-off and as the Linux package.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "base/json.hpp"
#include "fakes.hpp"
#include "harness.hpp"
#include "minisign_key.hpp"
#include "releases.hpp"
#include "update/deb.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

const std::string kDeb = "duskhollow_0.1.6_amd64.deb";

// One release per run of the suite: making it builds both programs (kept
// in the build root, so a second run only packs and signs).
struct MadeRelease {
    test::TempDir dir;
    std::string out = dir.file("release");
    int code = -1;
    std::string log;
};

class Release : public ProgramTest {
  protected:
    static void SetUpTestSuite() {
        made = new MadeRelease;
        // The tool refuses keys inside the work tree, where the build keeps its.
        for (const char* name : {"key.sec", "key.pub"}) {
            fs::copy_file(fs::path(E2E_NEXT_KEY_DIR) / name, made->dir.file(name));
            fs::copy_file(fs::path(E2E_ONLINE_KEY_DIR) / name,
                          made->dir.file(std::string("online-") + name));
        }
        test::write_file(made->dir.file("notes"), "Release notes.");
        const std::string base = "https://127.0.0.1:" + std::to_string(E2E_HTTPS_PORT) + "/update";
        const std::string cmd = std::string("'" SOURCE_DIR "/packaging/release' 0.1.6 --key '") +
                                made->dir.file("key.sec") + "' --pubkey '" +
                                made->dir.file("key.pub") + "' --online-key '" +
                                made->dir.file("online-key.sec") + "' --online-pubkey '" +
                                made->dir.file("online-key.pub") + "' --base-url '" + base +
                                "/' --notes '" + made->dir.file("notes") + "' --out '" + made->out +
                                "' --build-root '" RELEASE_BUILD_ROOT "' > '" +
                                made->dir.file("release.log") + "' 2>&1 </dev/null";
        made->code = std::system(cmd.c_str());
        made->log = test::read_file(made->dir.file("release.log"));
    }
    static void TearDownTestSuite() {
        delete made;
        made = nullptr;
    }
    void SetUp() override { ASSERT_EQ(made->code, 0) << made->log; }

    static std::string released(const std::string& name) {
        return test::read_file(made->out + "/" + name);
    }

    static MadeRelease* made;
};
MadeRelease* Release::made = nullptr;

TEST_F(Release, TheProgramUpdatesFromAFreshRelease) {
    add_fake_msiexec(box);
    // The program's own manifest reader and signature check.
    auto doc = base::parse_json(released("latest.json"));
    ASSERT_TRUE(doc.has_value());
    auto manifest = update::read_manifest(*doc);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->version.to_string(), "0.1.6");
    EXPECT_EQ(manifest->notes, "Release notes.");
    ASSERT_TRUE(manifest->platforms.has_value());
    EXPECT_EQ(manifest->platforms->size(), 4u);
    const std::string pubkey = test::base64(test::read_file(made->dir.file("key.pub")));
    for (const auto& [key, entry] : *manifest->platforms) {
        const std::string path = entry.url.path();
        const std::string bytes = released(path.substr(path.rfind('/') + 1));
        auto ok = update::verify_signature(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, entry.signature,
            pubkey);
        EXPECT_TRUE(ok.has_value()) << key << ": " << ok.error().text();
    }

    // A Linux client built with the MSI marker asks for "linux-x86_64-msi",
    // then "linux-x86_64": the Windows MSI entry offered under the latter
    // goes to the stand-in installer. The manifest so changed is signed again
    // with the online key; the statement and the installer are the tool's,
    // made with the next key alone.
    json served = json::parse(released("latest.json"));
    served["platforms"]["linux-x86_64"] = served["platforms"]["windows-x86_64-msi"];
    const std::string msi = "Duskhollow_0.1.6_x64_en-US.msi";
    start("e2e_next",
          {{"/update/latest.json", {{"body", served.dump()}}},
           {"/update/latest.json.sig",
            {{"body", sign(served.dump(), E2E_ONLINE_KEY_DIR, "file:latest.json version:0.1.6")}}},
           {"/update/" + msi, {{"body_file", made->out + "/" + msi}}}});
    EXPECT_EQ(program->wait(120s), 0) << program->stderr_text();
    EXPECT_EQ(program->stderr_text(), "");
    std::vector<std::string> args = recorded_call(box);
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "/i");
    EXPECT_EQ(test::read_file(args[1]), released(msi));
}

// The process running `exe`, found by its executable; 0 when none is.
pid_t process_running(const fs::path& exe) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::error_code ec;
        fs::path target = fs::read_symlink(entry.path() / "exe", ec);
        if (!ec && target == exe) return std::stoi(entry.path().filename().string());
    }
    return 0;
}

TEST_F(Release, ALinuxPlayerIsUpdatedThroughTheReleasePackage) {
    // The release's own package passes the program's package check.
    const std::string deb = released(kDeb);
    EXPECT_TRUE(update::check_deb({reinterpret_cast<const std::uint8_t*>(deb.data()), deb.size()},
                                  "duskhollow", "x86_64")
                    .has_value());
    const std::string unpacked = box.file("expected");
    ASSERT_EQ(
        std::system(("dpkg-deb -x '" + made->out + "/" + kDeb + "' '" + unpacked + "'").c_str()),
        0);
    const std::string released_program = test::read_file(unpacked + "/usr/bin/duskhollow");

    // 0.1.5, installed from its package under a root of the sandbox's own;
    // "authorising" installs the package there, as apt-get would.
    const fs::path root = box.file("root");
    const fs::path installed = root / "usr/bin/duskhollow";
    fs::create_directories(installed.parent_path());
    fs::copy_file(E2E_BIN "/duskhollow_e2e_deb", installed);
    // The privileged step is given the package third; dpkg then knows 0.1.6.
    add_fake_dpkg_query(box);
    add_fake_pkexec(box, "dpkg-deb -x \"$3\" '" + root.string() + "' && echo 0.1.6 > " +
                             test::shell_quote(box.file("installed")));
    pid_t relaunched = 0;
    struct Reaper {
        pid_t& pid;
        ~Reaper() {
            if (pid > 0) kill(pid, SIGKILL);
        }
    } reaper{relaunched};

    // The manifest and its signature exactly as released: the 0.1.5 Linux
    // package asks for "linux-x86_64-deb".
    server = std::make_unique<test::FixtureServer>(
        json{{"/update/latest.json", {{"body", released("latest.json")}}},
             {"/update/latest.json.sig", {{"body", released("latest.json.sig")}}},
             {"/update/" + kDeb, {{"body_file", made->out + "/" + kDeb}}}},
        E2E_HTTPS_PORT, E2E_HTTP_PORT, E2E_UNTRUSTED_PORT);
    program = std::make_unique<Program>(installed.string(), x, box,
                                        std::vector<std::string>{"--profile", "a b"});
    EXPECT_EQ(program->wait(120s), 0) << program->stderr_text();

    // pkexec was handed the program's own privileged step and the package
    // the program wrote itself.
    auto call = pkexec_call(box, 1);
    ASSERT_TRUE(call.has_value());
    EXPECT_EQ(call->caller, (std::vector<std::string>{installed.string(), "--profile", "a b"}));
    ASSERT_EQ(call->args.size(), 6u);
    EXPECT_EQ(call->args[0], installed.string());
    EXPECT_EQ(call->args[1], "--install-package");
    EXPECT_EQ(call->args[4], "0.1.6");
    EXPECT_EQ(call->args[5], "passive");
    const fs::path package = call->args[2];
    EXPECT_EQ(package.filename(), "Duskhollow-0.1.6-installer.deb");
    EXPECT_EQ(package.parent_path().parent_path(), fs::path(box.tmp()));
    EXPECT_TRUE(package.parent_path().filename().string().starts_with("Duskhollow-0.1.6-updater-"));
    EXPECT_EQ(test::read_file(package), deb);

    // The player now runs 0.1.6: the released program, started from the same
    // place with the same arguments, with its window open and no update to
    // offer itself.
    EXPECT_EQ(test::read_file(installed), released_program);
    ASSERT_TRUE(eventually([&] { return (relaunched = process_running(installed)) != 0; }, 60s));
    EXPECT_NE(relaunched, program->pid());
    EXPECT_EQ(test::split_nul(test::read_file("/proc/" + std::to_string(relaunched) + "/cmdline")),
              call->caller);
    EXPECT_TRUE(eventually([&] { return !windows_of(relaunched, x, true).empty(); }, 60s));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(kill(relaunched, 0), 0);
    EXPECT_FALSE(pkexec_call(box, 2, 0ms).has_value());
}

}  // namespace
}  // namespace dh::e2e
