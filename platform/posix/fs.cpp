#include "platform/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dh::platform {

std::expected<std::filesystem::path, std::string> temp_dir() {
    const char* env = std::getenv("TMPDIR");
    std::filesystem::path p = env != nullptr && *env != '\0' ? env : "/tmp";
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (ec) return std::unexpected(ec.message());
    return abs;
}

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
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::string err = std::strerror(errno);
            ::close(fd);
            return std::unexpected(err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

}  // namespace dh::platform

namespace dh::platform {

std::expected<std::filesystem::path, std::string> local_data_dir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg != nullptr && *xdg == '/') return std::filesystem::path(xdg);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return std::unexpected(std::string("HOME is not set"));
    return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace dh::platform
