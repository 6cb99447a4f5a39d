/*
 * Checks how a downloaded update becomes a launchable installer: its leading bytes are classified,
 * a working folder is made, an archive is unpacked, and a file, parameters and verb come out as a
 * launch plan. The first tests take the pure steps alone: classification, the two escaping
 * schemes, the command lines and the splitter that reads them back. The tests on the `Folders`
 * fixture then run whole preparations through `prepare`, which puts the bytes in an unnamed file
 * and calls `prepare_install` in a temporary folder. `make_zip` and `update_for_install` build
 * their input. The escaping tests lean on `split_windows_arguments`, so a change there can show up
 * in them too.
 */
#include "update/install.hpp"

#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <set>

#include "base/cmdline.hpp"
#include "env.hpp"
#include "files.hpp"
#include "sample_update.hpp"
#include "unnamed.hpp"

namespace dh::update {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A literal turns into a `string_view` that ends at its first zero byte, so bytes after an
// embedded zero do not reach the result.
Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// What msiexec does with a quoted property value: "" stands for ".
std::string msi_property_value(std::string_view quoted) {
    std::string out;
    // Starts after the opening quote and stops before the closing one. The bound also keeps
    // `quoted[i + 1]` in range, and input shorter than two characters gives an empty string.
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        out += quoted[i];
        // The first quote of a pair has been copied, so its twin is skipped: """a b""" (nine
        // characters) comes out as "a b" with one quote on each side.
        if (quoted[i] == '"' && quoted[i + 1] == '"') ++i;
    }
    return out;
}

TEST(Install, Classification) {
    using F = InstallerFormat;
    // An empty optional means the bytes must be refused. The signature has to be at the start, as
    // "PKMZ" shows, with one exception: "PK00" may stand before a PK\x03\x04 header, but not
    // before PK\x05\x06. Two bytes are enough for Nsis, while Msi needs all eight, so the same
    // signature cut to seven is refused.
    const std::pair<Bytes, std::optional<F>> cases[] = {
        {bytes("PK\x03\x04rest"), F::Zip},
        {bytes("PK\x05\x06"), F::Zip},
        {bytes("PK\x07\x08"), F::Zip},
        {bytes("PK00PK\x03\x04"), F::Zip},
        {bytes("PK00PK\x05\x06"), std::nullopt},
        {bytes("PK\x03"), std::nullopt},
        {bytes("PK\x01\x02"), std::nullopt},
        {bytes("PKMZ"), std::nullopt},
        {bytes("MZ"), F::Nsis},
        {bytes("MZ\x90\x00 any executable"), F::Nsis},
        {bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"), F::Msi},
        {bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A"), std::nullopt},
        {bytes("M"), std::nullopt},
        {bytes(""), std::nullopt},
        {bytes("#!/bin/sh"), std::nullopt},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(std::string(in.begin(), in.end()));
        auto r = classify_installer(in);
        if (out) {
            // Asserted rather than expected, because reading `*r` from a failed result on the next
            // line would be undefined.
            ASSERT_TRUE(r.has_value());
            EXPECT_EQ(*r, *out);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), "invalid updater binary format");
        }
    }
}

TEST(Install, NsisEscapingRoundTrips) {
    const std::pair<std::string, std::string> cases[] = {
        {"--profile", "--profile"},
        {"a b", "\"a b\""},
        {"a/b", "\"a/b\""},
        {"", "\"\""},
        {"tab\there", "\"tab\there\""},
        {"say\"hi", "say\\\"hi"},
        {"a\\\\\"b", "a\\\\\\\\\\\"b"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"x\\\\", "x\\\\"},
        {"/flag\\", "\"/flag\\\\\""},
        {"\"quoted with space\"", "\"\\\"quoted with space\\\"\""},
    };
    for (const auto& [arg, escaped] : cases) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(escape_nsis_argument(arg), escaped);
        // Comparing with a one-element list also catches an argument that breaks in two or
        // disappears, as an unquoted empty one would.
        EXPECT_EQ(base::split_windows_arguments(escaped), std::vector<std::string>{arg});
    }
}

TEST(Install, MsiEscapingRoundTrips) {
    // Two readers undo this escaping in turn, so a quote carries both marks: doubled for msiexec
    // and backslashed for the program. For example, a"b c is written ""a\""b c"", msiexec leaves
    // "a\"b c", and the splitter returns a"b c. In -x=a b the quotes open after the equals sign,
    // but -novalue x has none and is quoted whole. Unlike the NSIS form, a slash alone needs no
    // quotes.
    const std::pair<std::string, std::string> cases[] = {
        {"--profile", "--profile"},
        {"a b", "\"\"a b\"\""},
        {"-x=a b", "-x=\"\"a b\"\""},
        {"a/b", "a/b"},
        {"", "\"\"\"\""},
        {"say \"hi\"", "\"\"say \\\"\"hi\\\"\"\"\""},
        {"-k=\"v\"", "-k=\"\"\\\"\"v\\\"\"\"\""},
        {"-novalue x", "\"\"-novalue x\"\""},
        // A trailing backslash must not escape the closing quote, which
        // swallowed the next argument.
        {"C:\\my dir\\", "\"\"C:\\my dir\\\\\"\""},
        {"-dir=C:\\my dir\\", "-dir=\"\"C:\\my dir\\\\\"\""},
        {"a\\\"b c", "\"\"a\\\\\\\"\"b c\"\""},
        {"a\"b c", "\"\"a\\\"\"b c\"\""},
        {"C:\\plain\\", "C:\\plain\\"},
        // A tab separates arguments as a space does.
        {"a\tb", "\"\"a\tb\"\""},
    };
    for (const auto& [arg, escaped] : cases) {
        SCOPED_TRACE(arg);
        EXPECT_EQ(escape_msi_argument(arg), escaped);
        // msiexec unquotes the property; the new program then splits it.
        std::string value = msi_property_value("\"" + escaped + "\"");
        EXPECT_EQ(base::split_windows_arguments(value), std::vector<std::string>{arg});
        // And the argument after it stays its own.
        value = msi_property_value("\"" + escaped + " next\"");
        EXPECT_EQ(base::split_windows_arguments(value), (std::vector<std::string>{arg, "next"}));
    }
}

TEST(Install, CommandLines) {
    // The first element is the running program's own path. It must not be passed on, so {"prog"}
    // and an empty list both lead to no arguments.
    const std::vector<std::string> args = {"C:\\Program Files\\Duskhollow\\duskhollow.exe",
                                           "--profile", "a b"};
    EXPECT_EQ(nsis_parameters(WindowsInstallMode::Quiet, args, {}),
              "/S /R /UPDATE /ARGS --profile \"a b\"");
    EXPECT_EQ(base::split_windows_arguments(nsis_parameters(WindowsInstallMode::Quiet, args, {})),
              (std::vector<std::string>{"/S", "/R", "/UPDATE", "/ARGS", "--profile", "a b"}));
    // The installer's own arguments are passed as given: /D=x stays bare here, although
    // `escape_nsis_argument` would put quotes round it because of the slash.
    EXPECT_EQ(nsis_parameters(WindowsInstallMode::Passive, {"prog"}, {"/D=x"}),
              "/P /R /UPDATE /ARGS /D=x");
    // The basic interface has neither a mode switch nor /R, and /ARGS is written even when nothing
    // follows it.
    EXPECT_EQ(nsis_parameters(WindowsInstallMode::BasicUi, {}, {}), "/UPDATE /ARGS");
    // Handed off as the player closes the game: it stays closed.
    EXPECT_EQ(nsis_parameters(WindowsInstallMode::Quiet, args, {}, false),
              "/S /UPDATE /ARGS --profile \"a b\"");
    EXPECT_EQ(nsis_parameters(WindowsInstallMode::Passive, {"prog"}, {"/D=x"}, false),
              "/P /UPDATE /ARGS /D=x");

    const fs::path msi =
        "C:\\Temp\\Duskhollow-0.1.6-updater-abcDEF\\Duskhollow-0.1.6-installer.msi";
    // Of the three quotes at the end, the first two are the doubled quote closing "a b" and the
    // last one closes the property value.
    EXPECT_EQ(msi_parameters(msi, WindowsInstallMode::Passive, args, {}),
              "/i \"" + msi.string() +
                  "\" /passive /promptrestart AUTOLAUNCHAPP=True "
                  "LAUNCHAPPARGS=\"--profile \"\"a b\"\"\"");
    EXPECT_EQ(msi_parameters(msi, WindowsInstallMode::Passive, {"prog"}, {}),
              "/i \"" + msi.string() +
                  "\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    // The installer's own properties stand before the two launch properties, in the order given.
    EXPECT_EQ(msi_parameters(msi, WindowsInstallMode::BasicUi, {}, {"REBOOT=R", "X=1"}),
              "/i \"" + msi.string() +
                  "\" /qb+ /promptrestart REBOOT=R X=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
    // Without a relaunch both launch properties are left out, so the program's arguments are
    // dropped even though `args` holds some.
    EXPECT_EQ(msi_parameters(msi, WindowsInstallMode::Passive, args, {"X=1"}, false),
              "/i \"" + msi.string() + "\" /passive /promptrestart X=1");
    EXPECT_EQ(msi_parameters(msi, WindowsInstallMode::Quiet, {}, {}).substr(0, 3), "/i ");
    // The spaces in the search text make sure /quiet stands as an item of its own.
    EXPECT_NE(msi_parameters(msi, WindowsInstallMode::Quiet, {}, {}).find(" /quiet "),
              std::string::npos);

    // The argument is the system root folder. With none, or with one holding a byte such as \xff
    // that cannot occur in UTF-8, the bare program name is the fallback.
    EXPECT_EQ(msiexec_path(nullptr), "msiexec.exe");
    EXPECT_EQ(msiexec_path("C:\\Windows"), "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msiexec_path("C:\\Win\xff"), "msiexec.exe");
}

TEST(Install, WindowsSplitting) {
    // Expected values are written out here, which gives the round-trip tests firm ground. Blanks
    // alone yield no argument, but a quoted empty string yields one empty argument. Backslashes
    // count only before a quote: in a\\"b c" the two halve to one and the quote still opens,
    // giving a\b c, while a\b is left alone.
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {"   ", {}},
        {"a b\tc", {"a", "b", "c"}},
        {"\"a b\" c", {"a b", "c"}},
        {"a\\b", {"a\\b"}},
        {"a\\\\\"b c\"", {"a\\b c"}},
        {"a\\\"b", {"a\"b"}},
        {"\"\"", {""}},
        {"\"a\"\"\"b\"", {"a\"b"}},
        {"x=\"\" y", {"x=", "y"}},
        {"  lead trail  ", {"lead", "trail"}},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(base::split_windows_arguments(in), out);
    }
}

// GoogleTest builds a new fixture object for each test, so the tests do not share a folder.
class Folders : public ::testing::Test {
  protected:
    test::TempDir dir;
};

TEST_F(Folders, WorkingFolderShapeAndCollisions) {
    // Name and version are the same in each call, so only the six-character suffix can differ. A
    // repeated name would leave the set with fewer than 50 entries.
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        auto f = create_working_folder(dir.path(), "Duskhollow", "0.1.6");
        ASSERT_TRUE(f.has_value());
        std::string name = f->filename().string();
        ASSERT_EQ(name.size(), std::string("Duskhollow-0.1.6-updater-").size() + 6) << name;
        EXPECT_TRUE(name.starts_with("Duskhollow-0.1.6-updater-"));
        // The cast matters because `isalnum` is undefined for a negative `char`.
        for (char c : name.substr(name.size() - 6))
            EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)));
        EXPECT_TRUE(fs::is_directory(*f));
        EXPECT_TRUE(f->is_absolute());
        names.insert(name);
    }
    EXPECT_EQ(names.size(), 50u);  // each call made a folder of its own
    // The parent does not exist, and the call must report an Io error rather than create the
    // missing levels.
    auto gone = create_working_folder(dir.file("missing/deeper"), "A", "1");
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), UpdateErrorKind::Io);
}

// Makes a zip archive; `links` names entries stored as symbolic links.
Bytes make_zip(const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& entries,
               const std::set<std::string>& links = {}) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    for (const auto& [name, data] : entries) {
        // A trailing slash marks a folder entry, and its data is ignored.
        if (name.ends_with('/')) {
            zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip is told to free this buffer itself (the final 1 below), so it must come from
        // `malloc`. It has to stay valid until `zip_close`, which is when the data is read. The
        // extra byte keeps the request above zero for an empty entry.
        char* copy = static_cast<char*>(malloc(data.size() + 1));
        memcpy(copy, data.data(), data.size());
        zip_source_t* src = zip_source_buffer(z, copy, data.size(), 1);
        zip_int64_t idx = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        // The upper 16 bits of the external attributes hold the Unix mode: 0120000 is a symbolic
        // link and 0777 its permissions. The entry's data then serves as the link's target.
        if (links.contains(name))
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             0120777u << 16);
    }
    // The archive is written to disk here, so reading it back has to come after.
    zip_close(z);
    std::string s = test::read_file(path);
    return Bytes(s.begin(), s.end());
}

// The first argument is the program path, which the launch parameters leave out. "a b" holds a
// space so that the tests also see quoting.
AvailableUpdate update_for_install() {
    AvailableUpdate u = sample_update();
    u.carried.current_args =
        std::vector<std::string>{"/opt/duskhollow/duskhollow", "--profile", "a b"};
    return u;
}

// prepare_install on the bytes as a verified download leaves them.
std::expected<LaunchPlan, UpdateError> prepare(const AvailableUpdate& u,
                                               std::span<const std::uint8_t> b,
                                               const fs::path& temp) {
    // The verified file is a local of this helper, so the plan handed back has to name a file that
    // outlasts it. The tests open that file afterwards.
    auto verified = test::unnamed_file(temp, b);
    return prepare_install(u, verified, temp);
}

TEST_F(Folders, PreparesNsisAndMsiFiles) {
    auto u = update_for_install();
    u.carried.install_mode = WindowsInstallMode::Quiet;
    auto nsis = prepare(u, bytes("MZ installer"), dir.path());
    ASSERT_TRUE(nsis.has_value()) << nsis.error().text();
    EXPECT_EQ(fs::path(nsis->file).filename(), "Duskhollow-0.1.6-installer.exe");
    EXPECT_EQ(test::read_file(nsis->file), "MZ installer");
    EXPECT_EQ(nsis->parameters, "/S /R /UPDATE /ARGS --profile \"a b\"");

    // With SYSTEMROOT unset, `msiexec_path` falls back to the bare name, so the comparison below
    // holds whatever the machine's own setting is.
    test::ScopedEnv no_system_root({{"SYSTEMROOT", std::nullopt}});
    auto msi = prepare(u, bytes("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package"), dir.path());
    ASSERT_TRUE(msi.has_value()) << msi.error().text();
    EXPECT_EQ(msi->file, "msiexec.exe");
    // Only the items before the LAUNCHAPPARGS property: msiexec reads that one
    // by its own quoting rules.
    auto split = base::split_windows_arguments(msi->parameters);
    // Guards the indexes below. The items are /i, the package path, /quiet, /promptrestart,
    // AUTOLAUNCHAPP=True and then the start of LAUNCHAPPARGS.
    ASSERT_GE(split.size(), 6u);
    EXPECT_EQ(split[0], "/i");
    EXPECT_EQ(split[4], "AUTOLAUNCHAPP=True");
    EXPECT_EQ(fs::path(split[1]).filename(), "Duskhollow-0.1.6-installer.msi");
    EXPECT_EQ(split[2], "/quiet");

    // The refusal from `classify_installer` must come through with its text unchanged.
    auto bad = prepare(u, bytes("PK??"), dir.path());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "invalid updater binary format");
}

TEST_F(Folders, APerMachineInstallerAsksToElevateAsItStarts) {
    // The verb follows the `elevate` flag alone. Both formats are tried because an MSI plan starts
    // msiexec and an NSIS plan starts the installer itself. "runas" is the Windows shell verb that
    // asks for elevation.
    for (bool elevate : {false, true}) {
        auto u = update_for_install();
        u.carried.elevate = elevate;
        const std::string want = elevate ? "runas" : "open";
        for (std::string_view head :
             {std::string_view("MZ installer"),
              std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 package")}) {
            auto plan = prepare(u, bytes(head), dir.path());
            ASSERT_TRUE(plan.has_value()) << plan.error().text();
            EXPECT_EQ(plan->verb, want) << head;
        }
    }
}

TEST_F(Folders, ZipArchives) {
    auto u = update_for_install();
    struct Case {
        std::vector<std::pair<std::string, std::string>> entries;
        std::set<std::string> links;
        std::string result;  // the installer's file name, or the error
    };
    // An installer is found by a lower-case .exe or .msi ending at the top level of the archive.
    // Its content is not classified again: the two bytes in setup.msi would fall short of the Msi
    // signature. One bad entry name refuses the whole archive, even with a good setup.exe beside
    // it. Both kinds of slash and drive prefixes are judged on every platform.
    const Case cases[] = {
        {{{"readme.txt", "r"}, {"setup.msi", "\xD0\xCF"}}, {}, "setup.msi"},
        {{{"docs/", ""}, {"docs/a.txt", "a"}, {"setup.exe", "MZ"}}, {}, "setup.exe"},
        {{{"setup.EXE", "MZ"}}, {}, "binary for the current target not found in the archive"},
        {{{"bin/setup.exe", "MZ"}}, {}, "binary for the current target not found in the archive"},
        {{{"setup.exe.txt", "MZ"}}, {}, "binary for the current target not found in the archive"},
        {{{"../evil.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"a/../../evil.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"..\\evil.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"/tmp/evil.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"\\evil.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"C:\\evil.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"C:evil.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"setup.exe", "/etc/passwd"}},
         {"setup.exe"},
         "unsupported Zip archive: symbolic link entries"},
        {{{"dup.exe", "MZ"}, {"dup/", ""}}, {}, "dup.exe"},
        // Names Windows takes for something else: a device, or another file
        // once it drops trailing dots and spaces.
        {{{"CON", "x"}, {"setup.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"docs/nul.txt", "x"}, {"setup.exe", "MZ"}},
         {},
         "invalid Zip archive: Invalid file path"},
        {{{"Lpt1.log", "x"}, {"setup.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"aux/readme", "x"}, {"setup.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"com\xc2\xb9", "x"}, {"setup.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"setup.exe.", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"setup.exe ", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"bin ./setup.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        {{{"set?up.exe", "MZ"}}, {}, "invalid Zip archive: Invalid file path"},
        // Near misses are ordinary names.
        {{{"COM10", "x"}, {"console.txt", "x"}, {"nul-setup.exe", "MZ"}}, {}, "nul-setup.exe"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries.front().first);
        // `n` rises here, so the first case uses case0.zip and folder t1. Separate names keep one
        // case's files from affecting the next.
        std::string zip_path = dir.file("case" + std::to_string(n++) + ".zip");
        Bytes zip = make_zip(zip_path, c.entries, c.links);
        fs::path temp = dir.file("t" + std::to_string(n));
        // Must exist first, since a working folder is not made under a missing parent.
        fs::create_directory(temp);
        auto r = prepare(u, zip, temp);
        // `result` serves both branches. A case that should be refused but succeeds compares a
        // file name with an error text and fails, and so does the reverse. For an MSI the
        // installer's path is the second parameter, after /i.
        if (r.has_value()) {
            // Under Windows msiexec comes from SYSTEMROOT's System32.
            std::string file = r->file.ends_with("msiexec.exe")
                                   ? base::split_windows_arguments(r->parameters)[1]
                                   : r->file;
            EXPECT_EQ(fs::path(file).filename().string(), c.result);
        } else {
            EXPECT_EQ(r.error().text(), c.result);
        }
        // Nothing is ever written outside the working folder.
        for (const auto& e : fs::recursive_directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos) << e.path();
        // An absolute entry name would land outside `dir`, where the scan above does not look.
        EXPECT_FALSE(fs::exists("/tmp/evil.exe"));
    }

    // The first four bytes classify as Zip, so the failure has to come from opening the archive.
    // Only the fixed prefix of the message is compared.
    auto broken = prepare(u, bytes("PK\x03\x04 not really a zip"), dir.path());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind(), UpdateErrorKind::Archive);
    EXPECT_TRUE(broken.error().text().starts_with("invalid Zip archive: "))
        << broken.error().text();
}

}  // namespace
}  // namespace dh::update
