// packaging/release with the key the e2e flavours trust: the program's own
// reader accepts what it writes, and the 0.1.5 program updates from it.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.hpp"
#include "harness.hpp"
#include "minisign_key.hpp"
#include "update/manifest.hpp"
#include "update/minisign.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class Release : public ProgramTest {
  protected:
    void SetUp() override { add_fake_msiexec(box); }
};

TEST_F(Release, TheProgramUpdatesFromAFreshRelease) {
    // The tool refuses keys inside the work tree, where the build keeps its.
    for (const char* name : {"key.sec", "key.pub"})
        fs::copy_file(fs::path(E2E_KEY_DIR) / name, box.file(name));
    test::write_file(box.file("notes"), "Release notes.");
    const std::string base = "https://127.0.0.1:" + std::to_string(E2E_HTTPS_PORT) + "/update";
    const std::string out = box.file("release");
    const std::string cmd = std::string("'" SOURCE_DIR "/packaging/release' 0.1.6 --key '") +
                            box.file("key.sec") + "' --pubkey '" + box.file("key.pub") +
                            "' --base-url '" + base + "/' --notes '" + box.file("notes") +
                            "' --out '" + out + "' --build-root '" RELEASE_BUILD_ROOT "' > '" +
                            box.file("release.log") + "' 2>&1 </dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << test::read_file(box.file("release.log"));

    // The program's own manifest reader and signature check.
    auto doc = base::parse_json(test::read_file(out + "/latest.json"));
    ASSERT_TRUE(doc.has_value());
    auto manifest = update::read_manifest(*doc);
    ASSERT_TRUE(manifest.has_value()) << manifest.error();
    EXPECT_EQ(manifest->version.to_string(), "0.1.6");
    EXPECT_EQ(manifest->notes, "Release notes.");
    ASSERT_TRUE(manifest->platforms.has_value());
    EXPECT_EQ(manifest->platforms->size(), 3u);
    const std::string pubkey = test::base64(test::read_file(box.file("key.pub")));
    for (const auto& [key, entry] : *manifest->platforms) {
        const std::string path = entry.url.path();
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string bytes = test::read_file(out + "/" + name);
        auto ok = update::verify_signature(
            {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}, entry.signature,
            pubkey);
        EXPECT_TRUE(ok.has_value()) << key << ": " << ok.error().text();
    }

    // A Linux client asks for its own platform key: the Windows MSI entry is
    // offered under it, so the 0.1.5 flavour takes the release's MSI.
    json served = json::parse(test::read_file(out + "/latest.json"));
    served["platforms"]["linux-x86_64"] = served["platforms"]["windows-x86_64-msi"];
    const std::string msi = "Duskhollow_0.1.6_x64_en-US.msi";
    start("e2e_main", {{"/update/latest.json", {{"body", served.dump()}}},
                       {"/update/" + msi, {{"body_file", out + "/" + msi}}}});
    EXPECT_EQ(program->wait(120s), 0) << program->stderr_text();
    EXPECT_EQ(program->stderr_text(), "");
    std::vector<std::string> args = recorded_call(box);
    ASSERT_EQ(args.size(), 6u);
    EXPECT_EQ(args[0], "/i");
    EXPECT_EQ(test::read_file(args[1]), test::read_file(out + "/" + msi));
}

}  // namespace
}  // namespace dh::e2e
