/*
 * Creates and reads files through raw descriptors, and finds the user's folders from environment
 * variables and user-dirs.dirs. The file functions let the kernel decide in the open or mkdir call
 * itself whether a name is free, so no separate check can go stale. Folder lookups start at
 * known_folder, which goes to user_dir for the user's own folders and to xdg_base for most others;
 * both rest on home_dir. Lookups return a path without checking that it exists.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace dh::platform {

std::expected<std::filesystem::path, std::string> temp_dir() {
    const char* env = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset; a relative one is resolved against the current directory
    // below.
    std::filesystem::path p = env != nullptr && *env != '\0' ? env : "/tmp";
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) return std::unexpected(ec.message());
    return abs;
}

std::expected<bool, std::string> create_new_directory(const std::filesystem::path& path) {
    // Mode 0700 keeps the folder to its owner. EEXIST covers whatever holds the name, not just a
    // folder.
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return std::unexpected(std::string(std::strerror(errno)));
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
    // O_EXCL with O_CREAT refuses an existing name, a symbolic link included.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The text is taken before close, which may change errno.
            std::string err = std::strerror(errno);
            ::close(fd);
            return std::unexpected(err);
        }
        // write may accept only part of the span; the next pass starts after it.
        done += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t limit) {
    // O_NONBLOCK: a FIFO put there opens at once instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<std::uint8_t>> out;
    // fstat looks at the open descriptor, so these checks hold for the very file that is read,
    // even if the name is replaced meanwhile. The size test comes before the allocation, so limit
    // bounds the memory used.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) <= limit) {
        // One byte more than the file says: a file that grew shows it.
        std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
        std::size_t done = 0;
        bool failed = false;
        for (;;) {
            ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            failed = n < 0;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
            if (done == bytes.size()) break;
        }
        // For a file of 10 bytes the buffer holds 11: reading 11 means it grew and yields nothing,
        // while reading 7 means it shrank and yields those 7.
        if (!failed && done <= static_cast<std::uint64_t>(st.st_size)) {
            bytes.resize(done);
            out = std::move(bytes);
        }
    }
    ::close(fd);
    return out;
}

}  // namespace dh::platform

namespace dh::platform {

namespace {

std::expected<std::filesystem::path, std::string> home_dir() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::unexpected(std::string("HOME is not set"));
    return std::filesystem::path(home);
}

// An XDG base folder: the variable when it holds an absolute path, else the
// default under the home folder.
std::expected<std::filesystem::path, std::string> xdg_base(const char* variable,
                                                           const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value == '/') return std::filesystem::path(value);
    // Home is needed only for the default, so an absolute variable works even without HOME.
    auto home = home_dir();
    if (!home) return home;
    return *home / fallback;
}

// A user folder from user-dirs.dirs: lines such as
// XDG_DOWNLOAD_DIR="$HOME/Downloads". The home folder itself means unset.
std::expected<std::filesystem::path, std::string> user_dir(const std::string& name) {
    auto home = home_dir();
    if (!home) return home;
    auto config = xdg_base("XDG_CONFIG_HOME", ".config");
    if (!config) return std::unexpected(config.error());
    // If the file is missing the loop never runs, and the result is the "not set" error.
    std::ifstream in(*config / "user-dirs.dirs");
    const std::string key = "XDG_" + name + "_DIR=\"";
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with(key) || !line.ends_with('"')) continue;
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        std::filesystem::path path;
        if (value.starts_with("$HOME/"))
            path = *home / value.substr(6);
        else if (value.starts_with('/'))
            path = value;
        else
            continue;
        // Appending an empty name adds a trailing slash, so /home/u and /home/u/ compare equal.
        // The comparison is on text alone and follows no links. A match ends the search, so later
        // lines for the same key are not tried.
        if ((path / "").lexically_normal() == (*home / "").lexically_normal()) break;
        return path;
    }
    return std::unexpected("the user's " + name + " folder is not set");
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_data_dir() {
    return xdg_base("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::Audio:
            return user_dir("MUSIC");
        case KnownFolder::Document:
            return user_dir("DOCUMENTS");
        case KnownFolder::Download:
            return user_dir("DOWNLOAD");
        case KnownFolder::Picture:
            return user_dir("PICTURES");
        case KnownFolder::Public:
            return user_dir("PUBLICSHARE");
        case KnownFolder::Video:
            return user_dir("VIDEOS");
        case KnownFolder::Desktop:
            return user_dir("DESKTOP");
        case KnownFolder::Template:
            return user_dir("TEMPLATES");
        case KnownFolder::Cache:
            return xdg_base("XDG_CACHE_HOME", ".cache");
        case KnownFolder::Config:
            return xdg_base("XDG_CONFIG_HOME", ".config");
        case KnownFolder::Data:
        case KnownFolder::LocalData:
            return local_data_dir();
        case KnownFolder::Executable:
            return xdg_base("XDG_BIN_HOME", ".local/bin");
        // Fonts sit under the data folder and so move with XDG_DATA_HOME.
        case KnownFolder::Font: {
            auto data = local_data_dir();
            if (!data) return data;
            return *data / "fonts";
        }
        case KnownFolder::Home:
            return home_dir();
        // Has no default under home: the caller gets an error and picks its own substitute, as the
        // single-instance guard does with the cache folder.
        case KnownFolder::Runtime: {
            const char* value = std::getenv("XDG_RUNTIME_DIR");
            if (value != nullptr && *value == '/') return std::filesystem::path(value);
            return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
        }
    }
    // Reached only by a value outside the enumerators, since each case above returns.
    return std::unexpected(std::string("unknown folder"));
}

}  // namespace dh::platform
