// The path group's text rules, POSIX and Windows, on any host.
#include "host/commands/path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#ifndef _WIN32
#include <unistd.h>

#include "tests/fixtures/env.hpp"
#endif

namespace dh::host::commands {
namespace {

// Runs the path functions on plain strings under both styles, passing the style explicitly so that
// Windows rules are checked on POSIX hosts too. Joining and resolving both end in normalized text,
// so the normalization table underlies their expectations. The base directory test differs: it
// reads the environment and a real file, and is built only off Windows.
constexpr auto P = PathStyle::Posix;
constexpr auto W = PathStyle::Windows;

TEST(PathRules, Normalize) {
    // A ".." cancels the name before it, is dropped at a root and is kept when a relative path has
    // nothing left to cancel: "a/../.." loses "a" to the first and keeps the second, giving "..".
    // "C:" without a separator is no root, so "C:a\..\.." becomes "C:..". One trailing separator
    // survives.
    struct Case {
        PathStyle style;
        std::string in, out;
    } cases[] = {
        {P, "", "."},
        {P, ".", "."},
        {P, "./", "./"},
        {P, "/", "/"},
        {P, "//a//b/", "/a/b/"},
        {P, "/a/./b/../c", "/a/c"},
        {P, "a/../..", ".."},
        {P, "../a", "../a"},
        {P, "/../..", "/"},
        {P, "a/b/..", "a"},
        {P, "a\\b", "a\\b"},  // a backslash is a name character here
        {W, "C:\\a\\..\\b", "C:\\b"},
        {W, "C:/a/b/", "C:\\a\\b\\"},
        {W, "C:a\\..\\..", "C:.."},
        {W, "\\\\srv\\share\\a\\..\\b", "\\\\srv\\share\\b"},
        {W, "\\a\\..\\..\\b", "\\b"},
        {W, "a/b", "a\\b"},
    };
    for (const Case& c : cases) EXPECT_EQ(normalize_path(c.in, c.style), c.out) << c.in;
}

TEST(PathRules, JoinAndResolve) {
    EXPECT_EQ(join_paths({"a", "b", "../c"}, P), "a/c");
    // Joining only strings the pieces together, so a later absolute piece does not restart the
    // path as it does in resolving.
    EXPECT_EQ(join_paths({"/a", "/b"}, P), "/a/b");
    EXPECT_EQ(join_paths({}, P), ".");
    EXPECT_EQ(join_paths({"", ""}, P), ".");
    EXPECT_EQ(join_paths({"C:\\a", "b/c"}, W), "C:\\a\\b\\c");

    // The rightmost absolute piece wins, and the base directory counts only when no piece is
    // absolute. A trailing separator is dropped unless it belongs to the root, as in the bare
    // share below.
    EXPECT_EQ(resolve_paths({"a"}, "/home/p", P), "/home/p/a");
    EXPECT_EQ(resolve_paths({"/x", "y", "..", "z"}, "/home/p", P), "/x/z");
    EXPECT_EQ(resolve_paths({"/a", "/b"}, "/home/p", P), "/b");
    EXPECT_EQ(resolve_paths({}, "/home/p", P), "/home/p");
    EXPECT_EQ(resolve_paths({"a/"}, "/home/p", P), "/home/p/a");
    EXPECT_EQ(resolve_paths({"a"}, "C:\\work", W), "C:\\work\\a");
    EXPECT_EQ(resolve_paths({"D:\\x", "y\\"}, "C:\\work", W), "D:\\x\\y");
    EXPECT_EQ(resolve_paths({"\\\\srv\\share\\"}, "C:\\work", W), "\\\\srv\\share\\");
}

TEST(PathRules, Parts) {
    // The extension starts at the last dot of the final name: "a." has ".", while ".bashrc", ".."
    // and "/x.y/z" have none. On Windows "\x" counts as absolute without a drive, but "C:a" does
    // not, as it depends on the drive's current directory.
    struct Case {
        PathStyle style;
        std::string path, dir, base, ext;
        bool absolute;
    } cases[] = {
        {P, "/a/b.txt", "/a", "b.txt", ".txt", true},
        {P, "/a/b/", "/a", "b", "", true},
        {P, "/a", "/", "a", "", true},
        {P, "/", "/", "", "", true},
        {P, "a", ".", "a", "", false},
        {P, "", ".", "", "", false},
        {P, "a//b", "a", "b", "", false},
        {P, "x/a.b.c", "x", "a.b.c", ".c", false},
        {P, ".bashrc", ".", ".bashrc", "", false},
        {P, "a.", ".", "a.", ".", false},
        {P, "/x.y/z", "/x.y", "z", "", true},
        {P, "..", ".", "..", "", false},
        {W, "C:\\a\\b.exe", "C:\\a", "b.exe", ".exe", true},
        {W, "C:\\a", "C:\\", "a", "", true},
        {W, "C:a", "C:", "a", "", false},
        {W, "C:/", "C:\\", "", "", true},
        {W, "\\\\srv\\share\\x.log", "\\\\srv\\share\\", "x.log", ".log", true},
        {W, "\\x", "\\", "x", "", true},
        {W, "a\\b", "a", "b", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(path_dirname(c.path, c.style), c.dir) << c.path;
        EXPECT_EQ(path_basename(c.path, std::nullopt, c.style), c.base) << c.path;
        EXPECT_EQ(path_extname(c.path, c.style), c.ext) << c.path;
        EXPECT_EQ(path_is_absolute(c.path, c.style), c.absolute) << c.path;
    }
    EXPECT_EQ(path_basename("/a/b.txt", ".txt", P), "b");
    // A suffix equal to the whole name stays, so the result is not empty.
    EXPECT_EQ(path_basename("/a/.txt", ".txt", P), ".txt");
    EXPECT_EQ(path_basename("C:\\a\\b.exe", ".exe", W), "b");
}

#ifndef _WIN32
// The user's folders come from the environment and user-dirs.dirs; a folder
// that names the home folder itself is unset.
TEST(BaseDirectory, FollowsTheXdgFolders) {
    namespace fs = std::filesystem;
    // The process id keeps concurrent runs out of each other's folder.
    const fs::path home = fs::temp_directory_path() / ("dh-dirs-" + std::to_string(::getpid()));
    fs::create_directories(home / "conf");
    {
        // The enclosing block closes the stream, so the text is on disk before base_directory
        // reads it.
        std::ofstream dirs(home / "conf" / "user-dirs.dirs");
        dirs << "# written by xdg-user-dirs-update\n"
                "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n"
                "XDG_MUSIC_DIR=\"/srv/music\"\n"
                "XDG_VIDEOS_DIR=\"$HOME/\"\n";
    }
    // A relative XDG_DATA_HOME is ignored, which is why AppData is expected under .local/share in
    // HOME.
    test::ScopedEnv env({{"HOME", home.string()},
                         {"XDG_CONFIG_HOME", (home / "conf").string()},
                         {"XDG_DATA_HOME", "relative/is/ignored"},
                         {"XDG_CACHE_HOME", std::nullopt}});
    // Folds path and error into one string, so a wrong outcome of either kind prints readably.
    auto dir = [](BaseDirectory d) {
        auto p = base_directory(static_cast<std::uint32_t>(d), "com.example.game");
        return p ? p->string() : "error: " + p.error();
    };
    // Fetched is never created: the configured folder is returned without having to exist.
    EXPECT_EQ(dir(BaseDirectory::Download), (home / "Fetched").string());
    EXPECT_EQ(dir(BaseDirectory::Audio), "/srv/music");
    // "$HOME/" is still the home folder despite its slash, so it reports the same error as
    // PICTURES, which has no entry at all.
    EXPECT_EQ(dir(BaseDirectory::Video), "error: the user's VIDEOS folder is not set");
    EXPECT_EQ(dir(BaseDirectory::Picture), "error: the user's PICTURES folder is not set");
    EXPECT_EQ(dir(BaseDirectory::AppData), (home / ".local/share/com.example.game").string());
    EXPECT_EQ(dir(BaseDirectory::AppCache), (home / ".cache/com.example.game").string());
    EXPECT_EQ(dir(BaseDirectory::AppConfig), (home / "conf/com.example.game").string());
    EXPECT_EQ(dir(BaseDirectory::AppLog), (home / ".local/share/com.example.game/logs").string());
    // The number arrives as a raw integer, so values naming no directory must give an error.
    EXPECT_EQ(base_directory(0, "x").error(), "unknown base directory 0");
    EXPECT_EQ(base_directory(24, "x").error(), "unknown base directory 24");
    // EXPECT checks do not leave the function, so a failed one still reaches this cleanup.
    fs::remove_all(home);
}
#endif

}  // namespace
}  // namespace dh::host::commands
