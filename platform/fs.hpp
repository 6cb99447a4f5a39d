#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

namespace dh::platform {

// The system's temporary folder, made absolute.
std::expected<std::filesystem::path, std::string> temp_dir();

// Creates `path` as a new folder; false when something is there already.
std::expected<bool, std::string> create_new_directory(const std::filesystem::path& path);

// Creates `path` as a new file (it must not exist, and a link there is not
// followed) and writes `bytes` to it whole.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes);

}  // namespace dh::platform

namespace dh::platform {

// The user's local application data folder ($XDG_DATA_HOME, else
// ~/.local/share, on POSIX systems).
std::expected<std::filesystem::path, std::string> local_data_dir();

}  // namespace dh::platform
