#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dh::platform {

// The system's temporary folder, made absolute.
std::expected<std::filesystem::path, std::string> temp_dir();

// Creates `path` as a new folder; false when something is there already.
std::expected<bool, std::string> create_new_directory(const std::filesystem::path& path);

// Creates `path` as a new file (it must not exist, and a link there is not
// followed) and writes `bytes` to it whole.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);

// The whole of `path` when it is a regular file of at most `limit` bytes;
// nothing for anything else (missing, a folder, a FIFO, a device, a link,
// larger, or grown past the limit while read). Read through one descriptor
// that follows no link, and never blocks on a FIFO: a file someone replaced
// costs nothing to look at.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t limit);

// Replaces `path` whole (its folder made as needed): a new file beside it
// with a random name, then a rename, so a crash leaves the old or the new.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view text);

}  // namespace dh::platform

namespace dh::platform {

// The user's local application data folder ($XDG_DATA_HOME, else
// ~/.local/share, on POSIX systems).
std::expected<std::filesystem::path, std::string> local_data_dir();

// The user's well-known folders.
enum class KnownFolder {
    Audio,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Public,
    Video,
    Desktop,
    Executable,
    Font,
    Home,
    Runtime,
    Template
};

// The folder, or why the system has none (XDG base and user folders on
// POSIX systems; the shell's known folders on Windows).
std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder);

}  // namespace dh::platform
