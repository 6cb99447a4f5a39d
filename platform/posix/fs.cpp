/*
 * Creates and reads files through POSIX calls that refuse to follow a link or reuse a name, and
 * works out where the user's folders are. An UnnamedFile goes from create through append to bytes,
 * which maps it for reading, and ends with name_as, which gives it a path and closes it. Its
 * methods share size_, which is both the place of the next write and the length of the mapping, so
 * the mapping is dropped before size_ changes. The folder lookups at the end read environment
 * variables and user-dirs.dirs; they return paths without creating them or checking that they
 * exist.
 */
#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace dh::platform {

// An unset and an empty TMPDIR both mean /tmp. A relative value is resolved against the current
// directory, so the result keeps its meaning if that directory changes later.
std::expected<std::filesystem::path, std::string> temp_dir() {
    const char* env = std::getenv("TMPDIR");
    std::filesystem::path p = env != nullptr && *env != '\0' ? env : "/tmp";
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) return std::unexpected(ec.message());
    return abs;
}

// True means this call made the folder, false that the name was already taken, by a folder or by
// anything else. mkdir tests and creates in one step, so of two callers racing for a name just one
// gets true.
std::expected<bool, std::string> create_new_directory(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0) return true;
    if (errno == EEXIST) return false;
    return std::unexpected(std::string(std::strerror(errno)));
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
    // O_EXCL with O_CREAT refuses an existing name, a symbolic link included.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // write may take fewer bytes than it was given, so the loop goes on from `done` until all are
    // out. A signal that interrupts it before any byte is written is no failure.
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The text is taken before close, which may set errno itself.
            std::string err = std::strerror(errno);
            ::close(fd);
            return std::unexpected(err);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some filesystems report a failed write only at close, so its result counts as part of the
    // write.
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

// `limit` is inclusive. An empty file gives an empty vector; nullopt stands for every refusal
// alike: no such file, a link, not a regular file, too large, grown while being read, or a failed
// read.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t limit) {
    // O_NONBLOCK: a FIFO put there opens at once instead of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::vector<std::uint8_t>> out;
    // The checks look at the open descriptor, not the path, so the file that was checked is the
    // one that is read even if the name is replaced meanwhile.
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
        // With a size of 10 the buffer holds 11. An unchanged file ends with done at 10 and is
        // kept; one that grew fills the eleventh byte and is refused. One that shrank to 7 is
        // returned as those 7 bytes.
        if (!failed && done <= static_cast<std::uint64_t>(st.st_size)) {
            bytes.resize(done);
            out = std::move(bytes);
        }
    }
    ::close(fd);
    return out;
}

namespace {

// Call it straight after the failure: a later library call may overwrite errno.
std::string errno_text() {
    return std::strerror(errno);
}

// Writes all of `bytes` at `offset`.
bool write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    // pwrite takes its own offset and leaves the descriptor's position alone. Both the span and
    // the offset move on by what was taken, so a partial write resumes at the right place.
    while (!bytes.empty()) {
        ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

}  // namespace

// Tries for a file that never had a name, which name_as can later link into place. Where that is
// not supported, it creates a named file and unlinks it at once; linkable_ then keeps its default
// and name_as copies instead.
std::expected<UnnamedFile, std::string> UnnamedFile::create(const std::filesystem::path& folder) {
    UnnamedFile file;
    int fd = -1;
#if defined(O_TMPFILE)
    // The mode is the one an installer written whole always had.
    fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0755);
    if (fd >= 0) {
        file.handle_ = fd;
        file.linkable_ = true;
        return file;
    }
    // How a kernel or filesystem without unnamed files says so.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return std::unexpected(errno_text());
#endif
    // A name already taken only costs one attempt; another error ends the search. O_EXCL makes
    // sure the file opened is one this call created.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = folder / unnamed_candidate();
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::unexpected(errno_text());
        // Opened by nobody else: it had its name for no longer than this.
        if (::unlink(path.c_str()) != 0) {
            std::string err = errno_text();
            ::close(fd);
            return std::unexpected(err);
        }
        file.handle_ = fd;
        return file;
    }
    return std::unexpected(std::string("File exists"));
}

// munmap needs the length that was mapped, so this must run before size_ changes. Spans handed out
// by bytes() are dead afterwards.
void UnnamedFile::unmap() {
    if (view_ != nullptr) ::munmap(view_, static_cast<std::size_t>(size_));
    view_ = nullptr;
}

// May be called again without effect, since the handle is reset to -1. For a file that has no name
// yet, closing the last descriptor discards its contents.
void UnnamedFile::close() {
    unmap();
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = -1;
}

std::expected<void, std::string> UnnamedFile::append(std::span<const std::uint8_t> bytes) {
    if (handle_ < 0) return std::unexpected(std::string("Bad file descriptor"));
    // The mapping covers the old length only; bytes() makes a new one of the new length when next
    // asked.
    unmap();
    // A write that takes nothing sets no errno. Clearing it first lets the error below tell that
    // case, "short write", from a real system error.
    errno = 0;
    if (!write_at(static_cast<int>(handle_), bytes, size_)) {
        std::string err = errno == 0 ? "short write" : errno_text();
        // Nothing half-written is ever read back as the file.
        clear();
        return std::unexpected(err);
    }
    // Grows only once everything is written. If size_ is 100 and an append of 50 fails after 20,
    // the file is emptied, the first 100 bytes included, and the caller has to start over.
    size_ += bytes.size();
    return {};
}

std::expected<void, std::string> UnnamedFile::clear() {
    if (handle_ < 0) return std::unexpected(std::string("Bad file descriptor"));
    unmap();
    size_ = 0;
    if (::ftruncate(static_cast<int>(handle_), 0) != 0) return std::unexpected(errno_text());
    return {};
}

std::expected<std::span<const std::uint8_t>, std::string> UnnamedFile::bytes() const {
    if (handle_ < 0) return std::unexpected(std::string("Bad file descriptor"));
    // mmap refuses a length of 0, so an empty file is answered without a mapping.
    if (size_ == 0) return std::span<const std::uint8_t>{};
    // Mapped on first request and kept, so repeated calls return the same memory. The span holds
    // until the next append, clear, name_as or close.
    if (view_ == nullptr) {
        void* view = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_SHARED,
                            static_cast<int>(handle_), 0);
        if (view == MAP_FAILED) return std::unexpected(errno_text());
        view_ = view;
    }
    return std::span(static_cast<const std::uint8_t*>(view_), static_cast<std::size_t>(size_));
}

// Uses the object up: once past the handle check, each way out closes the file, on failure too.
// `path` must not exist yet, as both linking and copying refuse a taken name.
std::expected<void, std::string> UnnamedFile::name_as(const std::filesystem::path& path) {
    if (handle_ < 0) return std::unexpected(std::string("Bad file descriptor"));
    unmap();
    const int fd = static_cast<int>(handle_);
    std::expected<void, std::string> out;
    if (linkable_) {
        // Through /proc: linking a descriptor itself takes a capability a
        // player does not have.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        // The /proc entry is itself a symbolic link, so AT_SYMLINK_FOLLOW is needed to link the
        // file behind it. The data then lives on under `path` after the close.
        if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) {
            close();
            return out;
        }
        // No /proc, or another volume: copied, as an unlinked file is.
        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES && errno != EPERM &&
            errno != EXDEV) {
            out = std::unexpected(errno_text());
            close();
            return out;
        }
    }
    int to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755);
    if (to < 0) {
        out = std::unexpected(errno_text());
        close();
        return out;
    }
    std::array<std::uint8_t, 1 << 16> buffer;
    // Copies in blocks of up to 65536 bytes and stops at the first error, as `out` is part of the
    // condition. A size of 150000 takes full reads of 65536, 65536 and 18928. Reaching the end
    // before size_ is an error, not a shorter copy.
    for (std::uint64_t at = 0; at < size_ && out;) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || !write_at(to, std::span(buffer.data(), static_cast<std::size_t>(n)), at))
            out = std::unexpected(n == 0 ? std::string("short read") : errno_text());
        else
            at += static_cast<std::uint64_t>(n);
    }
    // The close always happens, but its error is reported only if the copy had none, so the first
    // cause is kept.
    if (::close(to) != 0 && out) out = std::unexpected(errno_text());
    // A name that leads to part of the file is no name for it.
    if (!out) ::unlink(path.c_str());
    close();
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
    // A relative or empty value counts as unset. With HOME=/home/a and no XDG_CACHE_HOME, the
    // cache is /home/a/.cache.
    if (value != nullptr && *value == '/') return std::filesystem::path(value);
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
    // If the file is missing the loop reads no line, and the folder is reported as not set.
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
        // Appending an empty part gives both paths a trailing slash, so /home/a and /home/a/
        // compare as equal.
        if ((path / "").lexically_normal() == (*home / "").lexically_normal()) break;
        return path;
    }
    return std::unexpected("the user's " + name + " folder is not set");
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_data_dir() {
    return xdg_base("XDG_DATA_HOME", ".local/share");
}

// The folders read by user_dir have no default and fail when not configured; the XDG base folders
// fall back to a place under the home folder.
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
        case KnownFolder::Font: {
            auto data = local_data_dir();
            if (!data) return data;
            return *data / "fonts";
        }
        case KnownFolder::Home:
            return home_dir();
        // Has no fallback here: the single-instance guard takes the error as its cue to use the
        // cache folder.
        case KnownFolder::Runtime: {
            const char* value = std::getenv("XDG_RUNTIME_DIR");
            if (value != nullptr && *value == '/') return std::filesystem::path(value);
            return std::unexpected(std::string("XDG_RUNTIME_DIR is not set"));
        }
    }
    // Reached only by a value outside the cases above.
    return std::unexpected(std::string("unknown folder"));
}

}  // namespace dh::platform
