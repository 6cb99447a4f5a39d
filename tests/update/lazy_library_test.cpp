// The update's libraries are opened on first use, and one that the system
// cannot open fails the step that needs it: the client cannot be built,
// verification fails closed, the archive steps say which library is
// missing, and nothing crashes.
#include <gtest/gtest.h>
#include <link.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "files.hpp"
#include "minisign_key.hpp"
#include "platform/library.hpp"
#include "update/deb.hpp"
#include "update/error.hpp"
#include "update/http.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"

namespace dh::update {
namespace {

namespace fs = std::filesystem;

// Returns a view, not a copy. A temporary string passed here lives until the end of the full
// expression, so the span may be used within that call but not stored.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Walks the objects loaded in this process and compares file names only, so the folder a library
// came from does not matter. The main program may be listed with an empty name, which matches
// nothing.
bool mapped(const std::string& soname) {
    struct Seen {
        const std::string* name;
        bool found = false;
    } seen{&soname};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
            auto* s = static_cast<Seen*>(data);
            if (fs::path(info->dlpi_name).filename() == *s->name) s->found = true;
            // Zero tells `dl_iterate_phdr` to go on; another value would end the walk.
            return 0;
        },
        &seen);
    return seen.found;
}

// A file that cannot be opened reads as an empty string, so a missing report fails the text checks
// rather than crashing.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Fills with spaces up to `n`, but would also cut a longer string, so values must fit their field.
std::string pad(std::string s, std::size_t n) {
    s.resize(n, ' ');
    return s;
}

// A package whose members are where read_deb looks, and whose tar is not one:
// only libarchive can tell.
std::string package_reaching_the_tar_reader() {
    std::string out = "!<arch>\n";
    for (auto [name, data] : {std::pair<std::string, std::string>{"debian-binary", "2.0\n"},
                              {"control.tar", "no tar"},
                              {"data.tar", "no tar"}}) {
        // An ar member header has fixed columns: 16 + 12 + 6 + 6 + 8 + 10 characters plus the two
        // closing ones make 60 bytes. One wrong width would shift everything after it.
        out += pad(name, 16) + pad("0", 12) + pad("0", 6) + pad("0", 6) + pad("100644", 8) +
               pad(std::to_string(data.size()), 10) + "`\n" + data;
        // Members start at even offsets in an ar file. The data here is 4 or 6 bytes long, so this
        // matters only if a member of odd length is added.
        if (data.size() % 2 == 1) out += '\n';
    }
    return out;
}

const char* const kSonames[] = {DH_SONAME_CURL, DH_SONAME_SODIUM, DH_SONAME_ZIP, DH_SONAME_ARCHIVE};

TEST(UpdateLibraries, AreOpenedByTheirFirstUseAndNotBefore) {
    // What is mapped belongs to the whole process, so each "not yet" check must run before the
    // first use of that library. A test that used one earlier in the same process would make this
    // fail.
    for (const char* soname : kSonames) EXPECT_FALSE(mapped(soname)) << soname << " at start";

    // URLs are read without it.
    ASSERT_TRUE(base::Url::parse("https://dl.example/app.msi").has_value());
    EXPECT_FALSE(mapped(DH_SONAME_CURL));
    ASSERT_TRUE(HttpClient::build(ClientSettings{}).has_value());
    EXPECT_TRUE(mapped(DH_SONAME_CURL));

    test::MinisignKey key;
    const std::string data = "installer bytes";
    auto ok = verify_signature(bytes(data), test::base64(key.sign(data)), key.pubkey_setting());
    EXPECT_TRUE(ok.has_value()) << ok.error().text();
    EXPECT_TRUE(mapped(DH_SONAME_SODIUM));
    EXPECT_FALSE(mapped(DH_SONAME_ZIP));

    test::TempDir dir;
    // Bad input is enough, because the library must be open before it can reject the bytes. The
    // prefix tells that rejection from a failure to open the library.
    auto zip = extract_zip(bytes("not a zip"), dir.path());
    ASSERT_FALSE(zip.has_value());
    EXPECT_TRUE(zip.error().text().starts_with("invalid Zip archive: ")) << zip.error().text();
    EXPECT_TRUE(mapped(DH_SONAME_ZIP));

    EXPECT_FALSE(mapped(DH_SONAME_ARCHIVE));
    auto deb = read_deb(bytes(package_reaching_the_tar_reader()));
    ASSERT_FALSE(deb.has_value());
    // The complaint names a member, so the outer package was read and the tar step was reached.
    EXPECT_TRUE(deb.error().starts_with("control.tar: ")) << deb.error();
    EXPECT_TRUE(mapped(DH_SONAME_ARCHIVE));
}

// Run in a child whose library path puts a broken file in each library's
// place; it writes what each step answered.
TEST(UpdateLibraries, ChildWithBrokenLibraries) {
    // The variable is set only by the parent test's command. In an ordinary run the test skips
    // here, before it touches a library.
    const char* out = std::getenv("DH_LAZY_CHILD_OUT");
    if (out == nullptr) GTEST_SKIP() << "run by the test below";
    const fs::path folder = std::getenv("DH_LAZY_CHILD_DIR");
    // Answers are written down rather than asserted, so the child can end with status 0 although
    // each step fails, and the parent does the judging.
    std::ofstream report(out);
    // A signature that holds with the real library.
    const std::string data = read_file(folder / "data");
    auto verified =
        verify_signature(bytes(data), read_file(folder / "sig"), read_file(folder / "key"));
    report << "verify: " << (verified ? "ok" : verified.error().text()) << "\n";
    PrehashStream stream;
    stream.update(bytes(data));
    auto streamed = verify_signature(bytes(data), stream.finish(), read_file(folder / "sig"),
                                     read_file(folder / "key"));
    report << "streamed: " << (streamed ? "ok" : streamed.error().text()) << "\n";
    auto zip = extract_zip(bytes("PK\x05\x06"), folder);
    report << "zip: " << (zip ? "ok" : zip.error().text()) << "\n";
    auto deb = read_deb(bytes(package_reaching_the_tar_reader()));
    report << "deb: " << (deb ? "ok" : deb.error()) << "\n";
    auto client = HttpClient::build(ClientSettings{});
    report << "client: " << (client ? "ok" : client.error()) << "\n";
}

TEST(UpdateLibraries, OneTheSystemCannotOpenFailsItsStepAndNothingElse) {
    test::TempDir dir;
    const fs::path root = dir.path();
    const fs::path libs = root / "libs";
    fs::create_directory(libs);
    // Each stream is a temporary that closes at the end of its statement, so the files are
    // complete before the child starts. They carry the exact sonames so that the loader's search
    // finds them first.
    for (const char* soname : kSonames) std::ofstream(libs / soname) << "not a library\n";
    test::MinisignKey key;
    const std::string data = "installer bytes";
    std::ofstream(root / "data") << data;
    std::ofstream(root / "sig") << test::base64(key.sign(data));
    std::ofstream(root / "key") << key.pubkey_setting();

    const fs::path report = root / "report";
    // The loader reads LD_LIBRARY_PATH when a process starts, hence a new process. The path uses
    // this process's id because /proc/self would mean whichever process resolves it, not this test
    // program.
    const std::string cmd = "LD_LIBRARY_PATH='" + libs.string() + "' DH_LAZY_CHILD_OUT='" +
                            report.string() + "' DH_LAZY_CHILD_DIR='" + root.string() + "' /proc/" +
                            std::to_string(getpid()) +
                            "/exe --gtest_filter=UpdateLibraries.ChildWithBrokenLibraries"
                            " >/dev/null 2>&1";
    // A crash gives a non-zero status. A skipped test would also give 0, but it would leave no
    // report, and the searches below would fail.
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "the child did not end cleanly";
    const std::string got = read_file(report);
    const std::string zip_error = std::string("zip: unable to open ") + DH_SONAME_ZIP + ": ";
    const std::string deb_error = std::string("deb: unable to open ") + DH_SONAME_ARCHIVE + ": ";
    // Verification gives its ordinary failure text and does not name the library. The signature is
    // a matching one, so "ok" here would mean the broken library had not been used. The line break
    // in the search keeps longer messages from matching.
    const std::string failed(signature_text::verification_failed);
    EXPECT_NE(got.find("verify: " + failed + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find("streamed: " + failed + "\n"), std::string::npos) << got;
    EXPECT_NE(got.find(zip_error), std::string::npos) << got;
    EXPECT_NE(got.find(deb_error), std::string::npos) << got;
    // Only the start is compared, up to the colon after the library's name; the reason that
    // follows is left open.
    EXPECT_NE(got.find(std::string("client: unable to open ") + DH_SONAME_CURL + ": "),
              std::string::npos)
        << got;
}

}  // namespace
}  // namespace dh::update
