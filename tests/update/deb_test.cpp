// Debian packages as updates: which bytes pass the package check, the
// command that installs them, and what a failing package tool leaves.
#include "update/deb.hpp"

#include <gtest/gtest.h>
#include <sodium.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "env.hpp"
#include "fakes.hpp"
#include "files.hpp"
#include "minisign_key.hpp"
#include "run.hpp"
#include "sample_update.hpp"
#include "unnamed.hpp"
#include "update/install.hpp"

namespace dh::update {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Any status but zero throws, including the -1 std::system gives when it cannot make a child, so
// the suite set-up stops at the first package that failed to build.
std::string sh(const std::string& command) {
    int code = std::system(command.c_str());
    if (code != 0) throw std::runtime_error("failed: " + command);
    return command;
}

// An ar archive of the given members, as dpkg-deb writes one.
std::string ar_archive(const std::vector<std::pair<std::string, std::string>>& members) {
    // The eight-byte magic comes once, before the first member; the hand-cut rows in
    // ThePackageCheck count on that length.
    std::string out = "!<arch>\n";
    for (const auto& [name, data] : members) {
        // The fields add up to 16+12+6+6+8+10 = 58 bytes, and the backtick and newline make 60;
        // the last byte is for snprintf's terminator. The widths pad but do not cut, so a name
        // must fit in 16 characters or the fields after it shift.
        char header[61];
        std::snprintf(header, sizeof header, "%-16s%-12s%-6s%-6s%-8s%-10zu`\n", name.c_str(), "0",
                      "0", "0", "100644", data.size());
        // Exactly 60 bytes are taken, which leaves the terminator out of the archive.
        out += std::string(header, 60) + data;
        // Members start at even offsets. "sig" is 3 bytes, so its header says 3 and one newline
        // follows that the size does not count.
        if (data.size() % 2 == 1) out += '\n';
    }
    return out;
}

// Packages built with dpkg-deb the way the release tool builds its own, once
// for the suite, plus their members for hand-made variants.
class DebFixtures : public ::testing::Test {
  protected:
    // gtest runs this once for each suite, and FakePkexec and PackageHelper inherit it, so each of
    // them builds its own set of packages. Suites run one after another, which lets them share the
    // one static `dir`.
    static void SetUpTestSuite() {
        dir = new test::TempDir();
        // Only the first row spells out std::tuple: the element type is deduced from it, and the
        // plain braces after it convert to that. The row's name is only the file's name; the
        // package's own name is the second column.
        for (auto [name, package, arch, compression] :
             {std::tuple{"ours", "duskhollow", "amd64", "xz"},
              {"ours-gzip", "duskhollow", "amd64", "gzip"},
              {"ours-zstd", "duskhollow", "amd64", "zstd"},
              {"ours-plain", "duskhollow", "amd64", "none"},
              {"other", "corvane-launcher", "amd64", "xz"},
              {"arm64", "duskhollow", "arm64", "xz"},
              {"all", "duskhollow", "all", "xz"}})
            build(name, package, arch, compression);
        // Unpacks the xz build, hence the .xz endings of the names passed to part(). `ar x` writes
        // into the current folder, so the shell changes to parts first.
        sh("cd '" + dir->path() + "' && mkdir parts && cd parts && ar x ../ours.deb");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    static void build(const std::string& name, const std::string& package, const std::string& arch,
                      const std::string& compression) {
        // The tree is laid out in a folder called `name`, and the package lands beside it as
        // `name`.deb.
        const std::string root = dir->file(name);
        fs::create_directories(root + "/DEBIAN");
        fs::create_directories(root + "/usr/bin");
        // Enough payload that the compressed data member spans many blocks.
        std::string program = "#!/bin/sh\n";
        // The product wraps modulo 2^32 and the factor is odd, so the numbers do not repeat here
        // and compress poorly. Identical lines would shrink to almost nothing, and the byte
        // ThePackageCheck flips 4000 from the end would no longer be inside the payload.
        for (unsigned i = 0; program.size() < 200000; ++i)
            program += "# " + std::to_string(i * 2654435761u) + "\n";
        test::write_file(root + "/usr/bin/" + package, program);
        // The description's second line starts with a space, as a folded control field does, so a
        // reader has to get past a line that is no field of its own.
        test::write_file(root + "/DEBIAN/control",
                         "Package: " + package + "\nVersion: 0.1.6\nArchitecture: " + arch +
                             "\nMaintainer: corvane <desktop@corvane.example>\n"
                             "Description: test package\n a longer text\n");
        // --root-owner-group records root as the files' owner without the test running as root. -Z
        // picks the members' compression, and with it the endings of their names.
        sh("dpkg-deb --root-owner-group -Z" + compression + " --build '" + root + "' '" +
           dir->file(name + ".deb") + "' >/dev/null");
    }

    static Bytes deb(const std::string& name) { return bytes_of(test::read_file(dir->file(name))); }
    static std::string part(const std::string& name) {
        return test::read_file(dir->file("parts/" + name));
    }

    // Owned by the suite, not by a test: made in SetUpTestSuite and deleted after the last test,
    // so tests must leave the files in it as they are.
    static test::TempDir* dir;
};
test::TempDir* DebFixtures::dir = nullptr;

TEST_F(DebFixtures, ThePackageCheck) {
    const Bytes ours = deb("ours.deb");
    Bytes cut_half(ours.begin(), ours.begin() + static_cast<long>(ours.size() / 2));
    // Two bytes, not one: when the last member has an odd size the archive ends in a pad byte, and
    // losing only that would cut no data.
    Bytes cut_two(ours.begin(), ours.end() - 2);
    Bytes damaged = ours;
    // The length stays the same, so the ar headers still add up and the fault shows only when the
    // member is decompressed. That is why the expected reason starts with the member's name.
    damaged[damaged.size() - 4000] ^= 0x55;  // inside the compressed payload
    const std::string binary = part("debian-binary"), control = part("control.tar.xz"),
                      data = part("data.tar.xz");

    struct Row {
        const char* what;
        Bytes bytes;
        // Empty when it is our package; else the reader's reason, or "" when
        // the archive reads but is another program's or processor's.
        std::optional<std::string> refused;
    };
    // The last two rows keep 8 + 48 bytes: the magic and the first header up to its size field
    // (16+12+6+6+8 = 48). They then supply a ten-character size and the two closing bytes
    // themselves, so that only the size is wrong: 99999 where 4 bytes follow, or "4x".
    const Row rows[] = {
        {"the package as released", ours, std::nullopt},
        {"gzip members", deb("ours-gzip.deb"), std::nullopt},
        {"zstd members", deb("ours-zstd.deb"), std::nullopt},
        {"plain tar members", deb("ours-plain.deb"), std::nullopt},
        {"an extra member dpkg allows",
         bytes_of(ar_archive({{"debian-binary", binary},
                              {"control.tar.xz", control},
                              {"_gpgorigin", "sig"},
                              {"data.tar.xz", data}})),
         std::nullopt},
        {"another program's package", deb("other.deb"), ""},
        {"another processor's package", deb("arm64.deb"), ""},
        {"a package for every processor", deb("all.deb"), ""},
        {"truncated by half", cut_half, "truncated archive"},
        {"two bytes short", cut_two, "truncated archive"},
        {"a damaged payload", damaged, "data.tar.xz: "},
        {"an MSI", bytes_of("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package"), "not an ar archive"},
        {"a zip", bytes_of("PK\x03\x04 archive"), "not an ar archive"},
        {"nothing", {}, "not an ar archive"},
        {"control before debian-binary",
         bytes_of(ar_archive(
             {{"control.tar.xz", control}, {"debian-binary", binary}, {"data.tar.xz", data}})),
         "the first member is not debian-binary"},
        {"a future format",
         bytes_of(ar_archive(
             {{"debian-binary", "3.0\n"}, {"control.tar.xz", control}, {"data.tar.xz", data}})),
         "unsupported package format"},
        {"no payload",
         bytes_of(ar_archive({{"debian-binary", binary}, {"control.tar.xz", control}})),
         "no data.tar member"},
        {"a stray member",
         bytes_of(ar_archive({{"debian-binary", binary},
                              {"control.tar.xz", control},
                              {"data.tar.xz", data},
                              {"postinst", "#!/bin/sh"}})),
         "unexpected member postinst"},
        {"a compression libarchive would run a program for",
         bytes_of(ar_archive(
             {{"debian-binary", binary}, {"control.tar.lzo", control}, {"data.tar.xz", data}})),
         "unexpected member control.tar.lzo"},
        {"a control member that is not tar",
         bytes_of(ar_archive(
             {{"debian-binary", binary}, {"control.tar", "not a tar"}, {"data.tar.xz", data}})),
         "control.tar: "},
        {"a member longer than the archive",
         bytes_of(ar_archive({{"debian-binary", binary}}).substr(0, 8 + 48) + "99999     `\n2.0\n"),
         "truncated archive"},
        {"a size that is not a number",
         bytes_of(ar_archive({{"debian-binary", binary}}).substr(0, 8 + 48) + "4x        `\n2.0\n"),
         "corrupt archive member header"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The processor is given as the machine calls it, x86_64, while the control file says
        // amd64; the check has to match the two names.
        auto checked = check_deb(row.bytes, "duskhollow", "x86_64");
        // read_deb runs on the same bytes because check_deb gives one text for every refusal; only
        // the reader tells why.
        auto read = read_deb(row.bytes);
        if (!row.refused) {
            // The ASSERTs come before `read->` is used, since an empty result must not be
            // dereferenced. They also end the whole test, so later rows do not run after such a
            // failure.
            ASSERT_TRUE(checked.has_value());
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(read->package, "duskhollow");
            EXPECT_EQ(read->version, "0.1.6");
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().text(), "invalid updater binary format");
        // An empty reason means the archive is sound and was refused for its name or processor
        // alone, so the reader must accept what the check did not.
        if (row.refused->empty()) {
            EXPECT_TRUE(read.has_value()) << read.error();
        } else {
            ASSERT_FALSE(read.has_value());
            // Only the start is compared. For reasons such as "data.tar.xz: " the rest is the
            // detail of what went wrong inside the member, which the table leaves open.
            EXPECT_TRUE(read.error().starts_with(*row.refused)) << read.error();
        }
    }
    // Our package is not another processor's, nor a processor nobody names.
    EXPECT_FALSE(check_deb(ours, "duskhollow", "aarch64").has_value());
    // A processor name without a Debian counterpart must match no package, rather than fall back
    // to some default.
    EXPECT_FALSE(check_deb(ours, "duskhollow", "sparc").has_value());
    // The arm64 package refused above passes here, so it is the pairing that decides, not the
    // processor itself.
    EXPECT_TRUE(check_deb(deb("arm64.deb"), "duskhollow", "aarch64").has_value());
}

// Neither function starts a process: one builds the argument list, the other picks one line out of
// a tool's output.
TEST(Deb, InstallCommandAndToolReasons) {
    const fs::path package = "/tmp/Duskhollow-0.1.6-updater-AbC123/Duskhollow-0.1.6-installer.deb";
    const std::string sig = "c2lnbmF0dXJl";
    using M = WindowsInstallMode;
    const std::string p = package.string();
    for (auto [mode, name] : {std::pair{M::BasicUi, "basicUi"}, std::pair{M::Passive, "passive"},
                              std::pair{M::Quiet, "quiet"}})
        EXPECT_EQ(deb_install_command("/usr/bin/duskhollow", package, sig, "0.1.6", mode),
                  (std::vector<std::string>{"pkexec", "/usr/bin/duskhollow", "--install-package", p,
                                            sig, "0.1.6", name}));

    // The reason is not simply the first or the last line: the first row drops the closing remark
    // about the incident, the second keeps the later of two "E:" lines. Blank output falls back to
    // the exit code. Tabs and the escape character become spaces, ends are trimmed, and 600
    // characters are cut to 500.
    const std::pair<std::string, std::string> reasons[] = {
        {"Error executing command as another user: Not authorized\n\n"
         "This incident has been reported.\n",
         "Error executing command as another user: Not authorized"},
        {"W: Some index files failed to download.\nE: Unable to correct problems, you have held "
         "broken packages.\r\nE: Sub-process /usr/bin/dpkg returned an error code (1)\n",
         "E: Sub-process /usr/bin/dpkg returned an error code (1)"},
        {"", "the package tool ended with code 127"},
        {"\n \n", "the package tool ended with code 127"},
        {"  bad\tthing\x1b[31m  \n", "bad thing [31m"},
        {std::string(600, 'x'), std::string(500, 'x')},
    };
    for (const auto& [output, reason] : reasons)
        EXPECT_EQ(package_tool_reason(output, 127), reason) << output;
}

// The text of install's failure, or "planned" when it made a launch plan.
std::string install_failure(AvailableUpdate u, Bytes b) {
    // The update and the bytes are parameters, so the coroutine's own frame holds them while it is
    // suspended in install. The lambda captures nothing.
    auto task = [](AvailableUpdate u, Bytes b) -> asio::awaitable<std::string> {
        auto verified = test::unnamed_file(platform::temp_dir().value(), b);
        auto plan = co_await install(u, verified);
        // Success becomes a word too, so a table can hold either outcome in one column. The plan
        // itself is dropped here; TheLaunchPlanStartsTheSameProgramWithItsArguments looks at its
        // contents.
        co_return plan ? std::string("planned") : plan.error().text();
    };
    return test::run_sync(task(std::move(u), std::move(b)));
}

// A stand-in pkexec on PATH, and the temporary folder, for one test.
class FakePkexec : public DebFixtures {
  protected:
    void SetUp() override {
        fs::create_directories(box.file("bin"));
        fs::create_directories(box.file("tmp"));
        env.set("PATH", box.file("bin") + ":/usr/bin:/bin");
        env.set("TMPDIR", box.file("tmp"));
        // The file "installed" plays dpkg's database: it holds the installed version, and when it
        // is missing the package is not installed.
        test::write_fake_dpkg_query(box.file("bin/dpkg-query"), box.file("installed"));
    }
    void installed(const std::string& version) {
        std::ofstream(box.file("installed")) << version << "\n";
    }
    // A pkexec that records its arguments, prints `err` and exits `code`.
    void fake(const std::string& err, int code) {
        // `err` becomes printf's format inside single quotes. Callers therefore write \\n for a
        // line break, which printf expands, and must not use a single quote or a percent sign.
        test::write_recording_tool(box.file("bin/pkexec"), test::shell_quote(box.file("record")),
                                   "printf '" + err + "' >&2\nexit " + std::to_string(code));
    }
    std::vector<std::string> recorded() {
        // No record means the tool was not started, which is how tests tell that nobody was
        // prompted.
        if (!fs::exists(box.file("record"))) return {};
        // Arguments are separated by NUL, the one byte an argument cannot hold, so spaces inside
        // one do not split it.
        return test::split_nul(test::read_file(box.file("record")));
    }
    AvailableUpdate update() {
        AvailableUpdate u = sample_update();
        u.carried.package_name = "duskhollow";
        u.carried.installer_kind = InstallerKind::Deb;
        u.carried.executable = "/usr/bin/duskhollow";
        // The callback holds `this`, so the update must not outlive the fixture. Tests read
        // `exits` to see whether install took the program towards its end.
        u.carried.before_exit = [this] { ++exits; };
        return u;
    }
    std::vector<fs::path> working_folders() {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(box.file("tmp"))) out.push_back(e.path());
        return out;
    }

    // `env` is declared after `box` and so is destroyed first, before the folder that its PATH and
    // TMPDIR point into.
    test::TempDir box;
    int exits = 0;
    test::ScopedEnv env;
};

TEST_F(FakePkexec, ADeclinedOrFailedInstallIsOneLineAndTheProgramGoesOn) {
    // The \\n in these rows reaches printf as an escape. In the second row only the "E:" line
    // should survive, not the progress line before it.
    const struct {
        const char* what;
        std::string err;
        int code;
        std::string text;
    } rows[] = {
        {"the player declines", "Error executing command as another user: Request dismissed\\n",
         126,
         "package installation failed: Error executing command as another user: Request "
         "dismissed"},
        {"apt-get fails",
         "Reading package lists...\\nE: Unmet dependencies. Try apt --fix-broken\\n", 100,
         "package installation failed: E: Unmet dependencies. Try apt --fix-broken"},
    };
    // No "installed" file is written in this test, so the version comparison has nothing to refuse
    // and each row gets as far as pkexec.
    const Bytes package = deb("ours.deb");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A failed install leaves its folder behind, so the one from the row before must go or the
        // count of one below would not hold.
        for (const auto& f : working_folders()) fs::remove_all(f);
        fake(row.err, row.code);
        auto u = update();
        u.carried.install_mode = WindowsInstallMode::Quiet;
        EXPECT_EQ(install_failure(u, package), row.text);
        EXPECT_EQ(exits, 0);
        // The tool was handed the package the program wrote, by its own path.
        auto folders = working_folders();
        // Has to be an ASSERT, because the next lines index the first folder.
        ASSERT_EQ(folders.size(), 1u);
        EXPECT_TRUE(folders[0].filename().string().starts_with("Duskhollow-0.1.6-updater-"));
        const fs::path written = folders[0] / "Duskhollow-0.1.6-installer.deb";
        EXPECT_EQ(bytes_of(test::read_file(written)), package);
        // pkexec runs the program's own privileged step, given the package,
        // its signature and version, which the step checks for itself.
        EXPECT_EQ(recorded(), (std::vector<std::string>{"/usr/bin/duskhollow", "--install-package",
                                                        written.string(), "", "0.1.6", "quiet"}));
    }
}

TEST_F(FakePkexec, NothingRunsForAPackageThatIsNotOurs) {
    // This pkexec would succeed, so if it were reached the record would show it.
    fake("", 0);
    for (const char* name : {"other.deb", "arm64.deb"}) {
        EXPECT_EQ(install_failure(update(), deb(name)), "invalid updater binary format") << name;
    }
    // An MSI is no package either, even one the Windows kinds would take.
    EXPECT_EQ(install_failure(update(), bytes_of("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")),
              "invalid updater binary format");
    // No record and no folder together show the order of steps: the package is checked before it
    // is written out under a name and before anyone is prompted.
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(working_folders().empty());
    EXPECT_EQ(exits, 0);
}

TEST_F(FakePkexec, WithoutPkexecTheFailureSaysSo) {
    // PATH holds no pkexec at all.
    env.set("PATH", box.file("bin"));
    EXPECT_EQ(install_failure(update(), deb("ours.deb")),
              "could not start pkexec: No such file or directory");
    EXPECT_EQ(exits, 0);
}

// apt-get "installs" a package that is already there by succeeding: the
// versions are compared before anyone is asked, and again after.
TEST_F(FakePkexec, OnlyANewerPackageIsInstalledAndOnlyWhenDpkgSaysSo) {
    const Bytes package = deb("ours.deb");  // 0.1.6
    // Three rows are refused before the prompt: 0.1.10 is above 0.1.6 because numbers compare as
    // numbers, and epoch 1 outranks any version without one. 0.1.6~rc.1 is older than 0.1.6, so it
    // goes on to pkexec, and then only the version found afterwards decides between failure and a
    // plan.
    const struct {
        const char* what;
        const char* before;  // installed before; "" when not installed
        bool prompted;
        const char* after;  // what pkexec leaves installed; "" for nothing
        std::string outcome;
    } rows[] = {
        {"the same version", "0.1.6", false, "",
         "package installation refused: version 0.1.6 is not newer than the installed 0.1.6"},
        {"an older package", "0.1.10", false, "",
         "package installation refused: version 0.1.6 is not newer than the installed 0.1.10"},
        {"a newer epoch installed", "1:0.1.0", false, "",
         "package installation refused: version 0.1.6 is not newer than the installed 1:0.1.0"},
        {"apt-get succeeds but changes nothing", "0.1.6~rc.1", true, "0.1.6~rc.1",
         "package installation failed: the installed version is 0.1.6~rc.1, not 0.1.6"},
        {"apt-get succeeds and nothing is installed", "", true, "",
         "package installation failed: the installed version is none, not 0.1.6"},
        {"installed over a release candidate", "0.1.6~rc.1", true, "0.1.6", "planned"},
        {"installed afresh", "", true, "0.1.6", "planned"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // A record from an earlier row would count as a prompt in this one. fs::remove does not
        // mind a file that is not there.
        fs::remove(box.file("record"));
        fs::remove(box.file("installed"));
        if (*row.before) installed(row.before);
        const std::string after = test::shell_quote(box.file("installed"));
        // Here pkexec also does apt-get's work on the pretend database: it writes the version the
        // row leaves behind, or removes the file. Either way it ends with success, so its exit
        // code alone gives nothing away.
        test::write_recording_tool(
            box.file("bin/pkexec"), test::shell_quote(box.file("record")),
            *row.after ? "echo " + std::string(row.after) + " > " + after : "rm -f " + after);
        EXPECT_EQ(install_failure(update(), package), row.outcome);
        EXPECT_EQ(!recorded().empty(), row.prompted);
    }
    // Holds for the "planned" rows as well: making a plan does not call before_exit.
    EXPECT_EQ(exits, 0);
}

TEST_F(FakePkexec, TheLaunchPlanStartsTheSameProgramWithItsArguments) {
    // Leaves 0.1.6 installed, without which the check after pkexec would turn this into a failure.
    test::write_recording_tool(box.file("bin/pkexec"), test::shell_quote(box.file("record")),
                               "echo 0.1.6 > " + test::shell_quote(box.file("installed")));
    AvailableUpdate u = update();
    // The first entry is the program itself. The plan must name it once, as the program, and pass
    // on only the rest, with "a b" still one argument.
    u.carried.current_args = std::vector<std::string>{"/usr/bin/duskhollow", "--profile", "a b"};
    auto verified = test::unnamed_file(platform::temp_dir().value(), deb("ours.deb"));
    auto plan = test::run_sync(install(u, verified));
    ASSERT_TRUE(plan.has_value()) << plan.error().text();
    EXPECT_EQ(
        *plan,
        (LaunchPlan{LaunchPlan::How::Direct, "/usr/bin/duskhollow", "", {"--profile", "a b"}}));
    // Nothing ends or hides until the plan is carried out.
    EXPECT_EQ(exits, 0);
}

// The privileged step, with stand-ins for apt-get and the staging folder,
// and a key of its own built in.
class PackageHelper : public DebFixtures {
  protected:
    // The script's empty loop leaves the last argument, the package's path, in $last. It copies
    // the file and lists its folder while it runs, because the step has removed both by the time
    // the test can look. APT_EXIT sets its exit code, 0 when unset.
    void SetUp() override {
        fs::create_directories(box.file("staging"));
        // Records its arguments and keeps what it was given to install.
        test::write_recording_tool(
            box.file("apt-get"), test::shell_quote(box.file("record")),
            "for last; do :; done\ncat \"$last\" > " + test::shell_quote(box.file("installed")) +
                "\nls -ld \"$(dirname \"$last\")\" > " + test::shell_quote(box.file("folder")) +
                "\necho 'E: from apt' >&2\nexit ${APT_EXIT:-0}");
        package = box.file("Duskhollow-0.1.6-installer.deb");
        bytes = deb("ours.deb");
        test::write_file(package, text(bytes));
    }
    static std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
    // The manifest's signature text for `b`, as the release tool makes it.
    static std::string signed_by(
        const test::MinisignKey& k, const Bytes& b,
        const std::string& comment = "file:duskhollow_0.1.6_amd64.deb version:0.1.6") {
        // The comment is signed along with the bytes and names the file and version. The step
        // compares it with the version it was asked for, so a good signature for 0.1.6 does not
        // serve for 0.1.7.
        return test::base64(k.sign(text(b), false, comment));
    }
    int run(std::vector<std::string> args) {
        args.insert(args.begin(), "/usr/bin/duskhollow");
        // The program claims to be 0.1.5, so the fixture's 0.1.6 counts as newer and a request for
        // 0.1.5 does not.
        PackageTrust trust{
            {key.pubkey_setting()}, "duskhollow", base::Version::parse("0.1.5").value()};
        // The step runs inside the test process with its apt-get and staging folder handed in, so
        // no pkexec, root or real apt-get is needed.
        return package_helper(args, trust, {box.file("apt-get"), box.file("staging")});
    }
    std::vector<std::string> recorded() {
        if (!fs::exists(box.file("record"))) return {};
        return test::split_nul(test::read_file(box.file("record")));
    }

    test::TempDir box;
    test::MinisignKey key;
    std::string package;
    Bytes bytes;
};

TEST_F(PackageHelper, InstallsACopyOfTheCheckedBytesAndTidiesUp) {
    const std::string sig = signed_by(key, bytes);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run({"--install-package", package, sig, "0.1.6", "passive"}), 0);
    // The whole text is compared: apt-get's errors come through unchanged and the step adds no
    // line of its own on success.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "E: from apt\n");
    auto args = recorded();
    // Checked first because the next lines take the last argument off and use it as a path.
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
              (std::vector<std::string>{"install", "--yes", "--no-remove", "-q"}));
    // A copy in a folder of the step's own, not the file the user can reach.
    const fs::path copy = args.back();
    // Two levels up is the staging folder, so each install gets a subfolder of its own there.
    EXPECT_EQ(copy.parent_path().parent_path(), fs::path(box.file("staging")));
    EXPECT_EQ(bytes_of(test::read_file(box.file("installed"))), bytes);
    // Others may enter and read the folder, but only its owner may change it, so the copy cannot
    // be swapped between the check and the install. Only the start is compared, as ls may add a
    // mark after the mode bits.
    EXPECT_TRUE(test::read_file(box.file("folder")).starts_with("drwxr-xr-x"))
        << test::read_file(box.file("folder"));
    EXPECT_TRUE(fs::is_empty(box.file("staging")));

    // apt-get's failure is the step's.
    test::ScopedEnv env;
    env.set("APT_EXIT", "100");
    EXPECT_EQ(run({"--install-package", package, sig, "0.1.6", "quiet"}), 100);
    // Quiet mode asks for -qq where passive gave -q. The index sees it because the second run's
    // record replaces the first.
    EXPECT_EQ(recorded()[3], "-qq");
    EXPECT_TRUE(fs::is_empty(box.file("staging")));
}

// Any process of the player's can start the step through pkexec: whatever it
// claims, nothing but this release's package, signed with the built-in key,
// reaches apt-get.
TEST_F(PackageHelper, RefusesAnythingButAPackageItCheckedItself) {
    // Most rows reuse this good signature and the good package and spoil one thing, so the line
    // printed tells which check stopped them.
    const std::string sig = signed_by(key, bytes);
    const std::string link = box.file("link.deb");
    // The link leads to the very package that would be accepted, so it is refused for being a link
    // and not for its contents.
    fs::create_symlink(package, link);
    Bytes edited = bytes;
    // One bit changes and the length does not, so the signature is what catches it.
    edited[edited.size() / 2] ^= 1;
    const std::string edited_file = box.file("edited.deb");
    test::write_file(edited_file, text(edited));
    const Bytes other = deb("other.deb");
    const std::string other_file = box.file("other.deb");
    test::write_file(other_file, text(other));
    test::MinisignKey stranger;
    const std::string usage =
        "E: usage: --install-package PACKAGE SIGNATURE VERSION basicUi|passive|quiet\n";
    // The rows go from the shape of the arguments to the file, its signature and then its
    // contents. Requiring an absolute path also keeps out anything starting with "-", which
    // apt-get would take as an option. In the last row the signature and its comment agree on
    // 0.1.7, and only the version inside the package, 0.1.6, gives it away.
    const struct {
        const char* what;
        std::vector<std::string> args;
        std::string line;
    } rows[] = {
        {"no arguments", {"--install-package"}, usage},
        {"the old shape, a hash",
         {"--install-package", package, std::string(64, 'a'), "quiet"},
         usage},
        {"one too many", {"--install-package", package, sig, "0.1.6", "quiet", "--yes"}, usage},
        {"a relative path",
         {"--install-package", "x.deb", sig, "0.1.6", "quiet"},
         "E: the package must be given by its absolute path\n"},
        {"an option for apt-get",
         {"--install-package", "-oDir=/", sig, "0.1.6", "quiet"},
         "E: the package must be given by its absolute path\n"},
        {"a signature that is no Base64",
         {"--install-package", package, "not base64!", "0.1.6", "quiet"},
         "E: the package's signature must be Base64 text\n"},
        {"a version that is no SemVer",
         {"--install-package", package, sig, "0.1", "quiet"},
         "E: the version must be a SemVer version\n"},
        {"an unknown mode",
         {"--install-package", package, sig, "0.1.6", "-oAPT::x=1"},
         "E: unknown mode -oAPT::x=1\n"},
        {"not newer than this program",
         {"--install-package", package,
          signed_by(key, bytes,
                    "file:duskhollow_0.1.5_amd64.deb "
                    "version:0.1.5"),
          "0.1.5", "quiet"},
         "E: version 0.1.5 is not newer than this program's 0.1.5\n"},
        {"a symbolic link",
         {"--install-package", link, sig, "0.1.6", "quiet"},
         "E: the package cannot be read\n"},
        {"a folder",
         {"--install-package", box.file("staging"), sig, "0.1.6", "quiet"},
         "E: the package cannot be read\n"},
        {"signed with another key",
         {"--install-package", package, signed_by(stranger, bytes), "0.1.6", "quiet"},
         "E: the package's signature: The signature was created with a different key than the "
         "one provided\n"},
        {"changed after it was signed",
         {"--install-package", edited_file, sig, "0.1.6", "quiet"},
         "E: the package's signature: The signature verification failed\n"},
        {"a signature for another version",
         {"--install-package", package, sig, "0.1.7", "quiet"},
         "E: the package's signature was not made for duskhollow_0.1.7_amd64.deb\n"},
        {"a signature that names nothing",
         {"--install-package", package, signed_by(key, bytes, "timestamp:1"), "0.1.6", "quiet"},
         "E: the package's signature was not made for duskhollow_0.1.6_amd64.deb\n"},
        {"another package, signed for ours",
         {"--install-package", other_file, signed_by(key, other), "0.1.6", "quiet"},
         "E: the package is not duskhollow for x86_64\n"},
        {"an older package signed as a newer one",
         {"--install-package", package,
          signed_by(key, bytes, "file:duskhollow_0.1.7_amd64.deb version:0.1.7"), "0.1.7", "quiet"},
         "E: the package is version 0.1.6, not 0.1.7\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ::testing::internal::CaptureStderr();
        // The step's own refusals end with 1, unlike apt-get's code, which it passes on as it is.
        EXPECT_EQ(run(row.args), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), row.line);
    }
    // Checked once after the loop: a single row that got through to apt-get would have left a
    // record.
    EXPECT_TRUE(recorded().empty());
    EXPECT_TRUE(fs::is_empty(box.file("staging")));
}

TEST(DebVersion, SortsAsDpkgDoes) {
    // "~" sorts before even the end of the text, so "0.1.6~~" < "0.1.6~" < "0.1.6", while "+"
    // sorts after it. Letters come before other signs, which puts "0.1.6a" below "0.1.6.". Digit
    // runs compare as numbers: 006 equals 6 and revision 2 is below 10. A missing epoch or
    // revision counts as 0.
    const struct {
        const char* a;
        const char* b;
        int order;
    } rows[] = {
        {"0.1.6", "0.1.6", 0},
        {"0.1.10", "0.1.9", 1},
        {"0.1.6~rc.1", "0.1.6", -1},
        {"0.1.6", "0.1.6+build.1", -1},
        {"0.1.6~beta", "0.1.6~rc", -1},
        {"0.1.6~~", "0.1.6~", -1},
        {"1:0.1.0", "0.9.9", 1},
        {"0:0.1.6", "0.1.6", 0},
        {"0.1.6-2", "0.1.6-10", -1},
        {"0.1.006", "0.1.6", 0},
        {"0.1.6a", "0.1.6", 1},
        {"0.1.6a", "0.1.6.", -1},
        {"1.0", "1.0-0", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.a) + " vs " + row.b);
        int forward = compare_debian_versions(row.a, row.b);
        // Each pair is compared both ways round, so a row also fails if the answer depends on
        // which version comes first.
        int backward = compare_debian_versions(row.b, row.a);
        // Only the sign counts; the function may return any positive or negative number.
        EXPECT_EQ((forward > 0) - (forward < 0), row.order);
        EXPECT_EQ((backward > 0) - (backward < 0), -row.order);
    }
}

// The release tool's mapping: Debian sorts "~" before the release itself.
TEST(DebVersion, MapsAsTheReleaseToolDoes) {
    // Only the first hyphen, the one that starts the pre-release, becomes "~"; the one in "rc-2"
    // stays. Build metadata keeps its "+", which sorts after the plain release.
    const std::pair<std::string, std::string> cases[] = {
        {"0.1.6", "0.1.6"},
        {"1.0.0-beta.1", "1.0.0~beta.1"},
        {"1.0.0-rc-2", "1.0.0~rc-2"},
        {"1.0.0+build.5", "1.0.0+build.5"},
    };
    for (const auto& [version, debian] : cases) EXPECT_EQ(debian_version(version), debian);
}

}  // namespace
}  // namespace dh::update
