#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/bridge/bridge.hpp"

namespace dh::host::commands {

// Path text rules: POSIX ("/") or Windows ("\" and "/", drive letters, UNC
// shares). Pure text: nothing here touches the file system.
enum class PathStyle { Posix, Windows };

#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

std::string normalize_path(std::string_view path, PathStyle style);
std::string join_paths(const std::vector<std::string>& paths, PathStyle style);
// Relative to `cwd` unless one of the paths is absolute.
std::string resolve_paths(const std::vector<std::string>& paths, std::string_view cwd,
                          PathStyle style);
std::string path_dirname(std::string_view path, PathStyle style);
std::string path_extname(std::string_view path, PathStyle style);
std::string path_basename(std::string_view path, std::optional<std::string_view> ext,
                          PathStyle style);
bool path_is_absolute(std::string_view path, PathStyle style);

// The base folders a page can ask for by number, as "resolve_directory"
// takes them.
enum class BaseDirectory : std::uint32_t {
    Audio = 1,
    Cache,
    Config,
    Data,
    LocalData,
    Document,
    Download,
    Picture,
    Public,
    Video,
    Resource,
    Temp,
    AppConfig,
    AppData,
    AppLocalData,
    AppCache,
    AppLog,
    Desktop,
    Executable,
    Font,
    Home,
    Runtime,
    Template
};

// The folder that `directory` names for the program with `identifier`, or
// why there is none here.
std::expected<std::filesystem::path, std::string> base_directory(std::uint32_t directory,
                                                                 std::string_view identifier);

// The path group: text commands with the platform's rules, and the base
// folders of the program with `identifier`.
bridge::CommandGroup path_commands(std::string identifier);

}  // namespace dh::host::commands
