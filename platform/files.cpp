#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <system_error>

#include "base/text.hpp"
#include "platform/fs.hpp"
#include "platform/random.hpp"

namespace dh::platform {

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
