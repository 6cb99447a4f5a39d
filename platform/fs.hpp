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

// A new file that no other process can open: no name leads to it (an
// unlinked file; on Windows one marked for deletion and shared with nobody).
// A download is written to it as it arrives and read back through a
// mapping, and only once it is trusted does it get a name. Dropped without
// one, it is gone, whatever ended the program.
class UnnamedFile {
  public:
    // In `folder`; the name it gets later must be on the same volume.
    static std::expected<UnnamedFile, std::string> create(const std::filesystem::path& folder);

    // Holds nothing: every use of it fails.
    UnnamedFile() = default;
    UnnamedFile(UnnamedFile&& other) noexcept;
    UnnamedFile& operator=(UnnamedFile&& other) noexcept;
    UnnamedFile(const UnnamedFile&) = delete;
    UnnamedFile& operator=(const UnnamedFile&) = delete;
    ~UnnamedFile();

    std::expected<void, std::string> append(std::span<const std::uint8_t> bytes);
    // Empties it, to be written again from its start.
    std::expected<void, std::string> clear();
    std::uint64_t size() const { return size_; }
    // Everything written, read-only. Mapped on first use, and valid until
    // the next write, the name or the end of this object.
    std::expected<std::span<const std::uint8_t>, std::string> bytes() const;
    // Gives the file `path`, which must not exist. The file is closed then,
    // whatever the outcome: this object holds nothing after.
    std::expected<void, std::string> name_as(const std::filesystem::path& path);

  private:
    void unmap();
    void close();

    std::intptr_t handle_ = -1;
    // Made by bytes(), which changes nothing a reader sees.
    mutable void* view_ = nullptr;
    std::uint64_t size_ = 0;
    // POSIX: made with O_TMPFILE, so a name can be linked to it; otherwise
    // an unlinked file, whose bytes are copied under the name.
    bool linkable_ = false;
};

// ".unnamed-" and 16 random hex digits: the name an UnnamedFile has while it
// is made, where the system cannot make a file without one.
std::string unnamed_candidate();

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
