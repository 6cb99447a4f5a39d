#pragma once

// What a browser gives its user and the Linux engine does not: safe names
// for downloaded files, and the page shown when the site cannot be reached.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dh::host {

// A plain file name from the name a site suggests: no folder part, no
// control or reserved characters, not hidden, at most 200 bytes with its
// extension kept, "download" when nothing is left.
std::string safe_file_name(std::string_view suggested);

// `name` in `folder`, or "stem (N).ext" with the smallest N that `exists`
// does not report; nothing after 999 tries.
std::optional<std::filesystem::path> unique_path(
    const std::filesystem::path& folder, const std::string& name,
    const std::function<bool(const std::filesystem::path&)>& exists);

// Why a page failed to load, as far as a player can act on it.
enum class LoadFailure { HostNotFound, Refused, TimedOut, Offline, Other };

// The reason shown for a failed load, in plain words; `detail` (the
// engine's own message) only for a failure of no known kind.
std::string load_failure_text(LoadFailure kind, std::string_view detail);

// The page shown in place of one that failed to load or crashed: the
// program's name, the reason in plain words, and a focused button, "Retry"
// unless named, that runs `retry_script`.
std::string error_page(std::string_view app_name, std::string_view reason,
                       std::string_view retry_script, std::string_view button = "Retry");

}  // namespace dh::host
