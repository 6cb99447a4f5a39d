// A file no other process can open: written, read back, named once.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "files.hpp"
#include "platform/fs.hpp"
#include "unnamed.hpp"

namespace dh::platform {
namespace {

namespace fs = std::filesystem;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// What a listing of the folder shows. On Windows the file has a name while
// it is open, which nobody can open (see the Wine hand-off probe).
std::vector<std::string> listing(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) {
#if defined(_WIN32)
        if (e.path().filename().string().starts_with(".unnamed-")) continue;
#endif
        out.push_back(e.path().filename().string());
    }
    return out;
}

TEST(UnnamedFile, WrittenReadBackAndNamedWithNothingLeftBehind) {
    test::TempDir dir;
    auto made = UnnamedFile::create(dir.path());
    ASSERT_TRUE(made.has_value()) << made.error();
    UnnamedFile f = std::move(*made);
    EXPECT_EQ(test::contents(f), "");
    ASSERT_TRUE(f.append(bytes_of("MZ first")).has_value());
    EXPECT_EQ(test::contents(f), "MZ first");
    // Written again after a read: the view follows.
    ASSERT_TRUE(f.append(bytes_of(" and more")).has_value());
    EXPECT_EQ(test::contents(f), "MZ first and more");
    EXPECT_EQ(f.size(), 17u);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{});

    // Emptied, as a server that sends the whole body again makes it.
    ASSERT_TRUE(f.clear().has_value());
    EXPECT_EQ(f.size(), 0u);
    ASSERT_TRUE(f.append(bytes_of("MZ again")).has_value());
    EXPECT_EQ(test::contents(f), "MZ again");

    const fs::path named = fs::path(dir.path()) / "setup.exe";
    ASSERT_TRUE(f.name_as(named).has_value());
    EXPECT_EQ(test::read_file(named.string()), "MZ again");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"setup.exe"});
    // Named once: it holds nothing after.
    EXPECT_FALSE(f.append(bytes_of("x")).has_value());
    EXPECT_FALSE(f.bytes().has_value());
    EXPECT_FALSE(f.name_as(fs::path(dir.path()) / "again.exe").has_value());
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"setup.exe"});
}

TEST(UnnamedFile, ANameTakenAlreadyIsRefusedAndKept) {
    test::TempDir dir;
    const fs::path taken = fs::path(dir.path()) / "setup.exe";
    test::write_file(taken.string(), "the file that was there");
    auto f = UnnamedFile::create(dir.path());
    ASSERT_TRUE(f.has_value()) << f.error();
    ASSERT_TRUE(f->append(bytes_of("MZ new")).has_value());
    EXPECT_FALSE(f->name_as(taken).has_value());
    EXPECT_EQ(test::read_file(taken.string()), "the file that was there");
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"setup.exe"});
}

TEST(UnnamedFile, DroppedUnnamedItIsGone) {
    test::TempDir dir;
    {
        auto f = UnnamedFile::create(dir.path());
        ASSERT_TRUE(f.has_value()) << f.error();
        ASSERT_TRUE(f->append(bytes_of(std::string(1 << 20, 'x'))).has_value());
        ASSERT_TRUE(f->bytes().has_value());
        // Moved: the one file goes with its last holder.
        UnnamedFile moved = std::move(*f);
        EXPECT_FALSE(f->bytes().has_value());
        EXPECT_EQ(moved.size(), 1u << 20);
    }
    for (const auto& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << e.path();
    // An empty one names an empty file.
    auto empty = UnnamedFile::create(dir.path());
    ASSERT_TRUE(empty.has_value()) << empty.error();
    ASSERT_TRUE(empty->name_as(fs::path(dir.path()) / "empty").has_value());
    EXPECT_EQ(test::read_file(dir.file("empty")), "");
}

TEST(UnnamedFile, NoFolderNoFile) {
    test::TempDir dir;
    auto f = UnnamedFile::create(fs::path(dir.path()) / "missing");
    EXPECT_FALSE(f.has_value());
}

}  // namespace
}  // namespace dh::platform
