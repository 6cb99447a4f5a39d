/*
 * Runs the updater's download, check and install steps in a separate process, because a hand-off
 * that works ends the process that made it. Each test serves bytes over the fixture server, signs
 * them with the fixture's key, and gives the probe the URL, signature, public key and CA file as
 * arguments. A recording script placed first on PATH takes the installer's role. The results come
 * back through the probe's exit code and output, and through files in the fixture's temporary
 * folder.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "fakes.hpp"
#include "fixture_server.hpp"
#include "minisign_key.hpp"

#ifndef DH_INSTALL_PROBE
#error "DH_INSTALL_PROBE must name the probe executable"
#endif

namespace dh::update {
namespace {

namespace fs = std::filesystem;

struct ProbeRun {
    // -1 when a signal ended the probe, 127 when it could not be executed.
    int exit_code;
    std::string output;
};

// Runs the probe with this environment, collecting its standard output.
ProbeRun run_probe(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        std::vector<char*> argv, envp;
        std::vector<std::string> all = {DH_INSTALL_PROBE};
        all.insert(all.end(), args.begin(), args.end());
        // Pointers are taken only once the vector is full, since growth would move the strings.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> e = env;
        for (auto& v : e) envp.push_back(v.data());
        envp.push_back(nullptr);
        execve(DH_INSTALL_PROBE, argv.data(), envp.data());
        // Reached only if execve fails; _exit skips the exit handlers and buffers copied from the
        // test process.
        _exit(127);
    }
    // While the parent holds a write end, the read loop below cannot see end of file.
    close(out[1]);
    std::string output;
    char buf[256];
    // Draining before waitpid keeps a probe with much output from blocking on a full pipe.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;)
        output.append(buf, static_cast<std::size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// The installer may still be running when the probe has ended, so this polls for the marker for up
// to 200 x 50 ms, 10 seconds, then reads the record regardless.
std::vector<std::string> wait_for_record(const std::string& path) {
    for (int i = 0; i < 200 && !fs::exists(path + ".done"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return test::split_nul(test::read_file(path));
}

class Handoff : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(dir.file("bin"));
        fs::create_directories(dir.file("tmp"));
        // Stands in for the Windows Installer: records the arguments it got.
        std::string fake = dir.file("bin/msiexec.exe");
        test::write_recording_tool(fake, "\"$RECORD\"", "touch \"$RECORD.done\"");
    }

    // PATH must stay the first item: a test replaces it by index.
    std::vector<std::string> env() {
        return {"PATH=" + dir.file("bin") + ":/usr/bin:/bin", "TMPDIR=" + dir.file("tmp"),
                "RECORD=" + dir.file("record")};
    }

    test::TempDir dir;
    test::FixtureServer server;
    test::MinisignKey key;
};

TEST_F(Handoff, VerifiedMsiGoesToMsiexec) {
    const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package body";
    server.set_routes({{"/setup.msi", {{"body_b64", test::base64(msi)}}}});
    ProbeRun r = run_probe({server.https("/setup.msi"), test::base64(key.sign(msi)),
                            key.pubkey_setting(), server.ca_file},
                           env());
    // The probe's main returns only 2 or 3, so 0 means the update code ended the process itself.
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "before-exit\n");

    auto args = wait_for_record(dir.file("record"));
    ASSERT_EQ(args.size(), 6u);
    fs::path installer = args[1];
    EXPECT_EQ(installer.filename(), "Duskhollow-0.1.6-installer.msi");
    std::string folder = installer.parent_path().filename().string();
    EXPECT_TRUE(folder.starts_with("Duskhollow-0.1.6-updater-")) << folder;
    EXPECT_EQ(installer.parent_path().parent_path(), fs::path(dir.file("tmp")));
    EXPECT_EQ(test::read_file(installer), msi);
    EXPECT_EQ(args,
              (std::vector<std::string>{"/i", installer.string(), "/passive", "/promptrestart",
                                        "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="}));
}

TEST_F(Handoff, UnverifiedBytesAreNeverWritten) {
    const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package body";
    // The header is still that of an MSI; only the signature, made over the shorter text, can
    // fail.
    server.set_routes({{"/setup.msi", {{"body_b64", test::base64(msi + "tampered")}}}});
    ProbeRun r = run_probe({server.https("/setup.msi"), test::base64(key.sign(msi)),
                            key.pubkey_setting(), server.ca_file},
                           env());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "failed: The signature verification failed\n");
    // Not even a working folder was made.
    EXPECT_TRUE(fs::is_empty(dir.file("tmp")));
    EXPECT_FALSE(fs::exists(dir.file("record")));
}

// An installer that cannot be started is a failure: nothing is hidden, the
// process does not end, and the failure is one line.
TEST_F(Handoff, AnInstallerThatCannotStartIsAFailure) {
    const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package body";
    server.set_routes({{"/setup.msi", {{"body_b64", test::base64(msi)}}}});
    std::vector<std::string> no_msiexec = env();
    // This folder does not exist, so the lookup of msiexec.exe fails; the probe itself is started
    // by its path.
    no_msiexec[0] = "PATH=" + dir.file("nowhere");
    ProbeRun r = run_probe({server.https("/setup.msi"), test::base64(key.sign(msi)),
                            key.pubkey_setting(), server.ca_file},
                           no_msiexec);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.output, "failed: could not start the installer: No such file or directory\n");
}

}  // namespace
}  // namespace dh::update
