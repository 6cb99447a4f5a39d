#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>
#include <utility>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace dh::platform {

UnnamedFile::UnnamedFile(UnnamedFile&& other) noexcept
    : handle_(other.handle_), view_(other.view_), size_(other.size_), linkable_(other.linkable_) {
    other.handle_ = -1;
    other.view_ = nullptr;
    other.size_ = 0;
}

UnnamedFile& UnnamedFile::operator=(UnnamedFile&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
        view_ = std::exchange(other.view_, nullptr);
        size_ = std::exchange(other.size_, 0);
        linkable_ = other.linkable_;
    }
    return *this;
}

UnnamedFile::~UnnamedFile() {
    close();
}

std::string unnamed_candidate() {
    std::array<std::byte, 8> raw;
    random_bytes(raw);
    std::string name = ".unnamed-";
    for (std::byte b : raw) name += base::hex_byte(std::to_integer<std::uint8_t>(b));
    return name;
}

std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::string_view text) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec.message());
    std::array<std::byte, 3> raw;
    random_bytes(raw);
    std::filesystem::path temp = path;
    temp += ".";
    for (std::byte b : raw) temp += base::hex_byte(std::to_integer<std::uint8_t>(b));
    auto written = write_new_file(
        temp, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!written) return std::unexpected(written.error());
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::filesystem::remove(temp, ec);
        return std::unexpected("could not replace " + path.filename().string());
    }
    return {};
}

}  // namespace dh::platform
