#pragma once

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

// The path group's text commands, with the platform's rules.
bridge::CommandGroup path_commands();

}  // namespace dh::host::commands
