#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "update/download.hpp"
#include "update/error.hpp"
#include "update/service.hpp"
#include "update/settings.hpp"

namespace dh::update {

enum class InstallerFormat { Zip, Nsis, Msi };

// Decides the installer kind from the first bytes.
std::expected<InstallerFormat, UpdateError> classify_installer(std::span<const std::uint8_t> bytes);

// One argument as an NSIS installer's command line needs it.
std::string escape_nsis_argument(std::string_view arg);
// One argument as it goes inside the MSI property LAUNCHAPPARGS.
std::string escape_msi_argument(std::string_view arg);

// The installer's parameters. `current_args` holds the program itself first.
// Without `start_again` the installer leaves the game closed when it is done.
std::string nsis_parameters(WindowsInstallMode mode, const std::vector<std::string>& current_args,
                            const std::vector<std::string>& installer_args,
                            bool start_again = true);
std::string msi_parameters(const std::filesystem::path& installer, WindowsInstallMode mode,
                           const std::vector<std::string>& current_args,
                           const std::vector<std::string>& installer_args, bool start_again = true);

// %SYSTEMROOT%\System32\msiexec.exe, or msiexec.exe without SYSTEMROOT.
std::string msiexec_path(const char* systemroot);

// Creates "<app>-<version>-updater-XXXXXX" in `parent`, retrying on a
// name that exists.
std::expected<std::filesystem::path, UpdateError> create_working_folder(
    const std::filesystem::path& parent, const std::string& app, const std::string& version);

// "<app>-<version>-installer<extension>" in `folder`: where a downloaded
// installer or package is written.
std::filesystem::path installer_file(const std::filesystem::path& folder,
                                     const AvailableUpdate& update, std::string_view extension);

// A zip entry's name as folder components, or nothing when it would lead
// out of the folder: absolute, "..", a drive or stream (":"), or reached
// through "\".
std::optional<std::vector<std::string>> safe_components(std::string_view name);

// Extracts every entry into `folder`, refusing any that would leave it.
std::expected<void, UpdateError> extract_zip(std::span<const std::uint8_t> bytes,
                                             const std::filesystem::path& folder);

// What ends an update: the program to start, and how. Made on the
// runtime's threads; started, and the process ended, on the main thread.
struct LaunchPlan {
    enum class How {
        // Through the system shell, which may ask to elevate: an installer.
        Shell,
        // As a detached process, arguments exactly as given: the updated
        // program itself.
        Direct,
    };
    How how = How::Shell;
    std::string file;
    // Shell: the command line.
    std::string parameters;
    // Direct: the arguments after the program.
    std::vector<std::string> args;
    // Shell: "runas" for an installer that needs administrator rights, so
    // that the consent prompt comes with the start and a No leaves the
    // program running; "open" for one that installs for this user alone.
    std::string verb = "open";

    bool operator==(const LaunchPlan&) const = default;
};

// Starts the plan. Fails, with one line saying why, when it could not be
// started; nothing has been hidden or ended then.
std::expected<void, UpdateError> launch(const LaunchPlan& plan);

// Everything up to the launch: classify, name or extract, build the
// command line. The working folder is made in `temp`, which must be on the
// volume of the verified file; an installer is given its name there.
std::expected<LaunchPlan, UpdateError> prepare_install(const AvailableUpdate& update,
                                                       platform::UnnamedFile& verified,
                                                       const std::filesystem::path& temp);

// Downloads and verifies (see download), then installs.
asio::awaitable<std::expected<LaunchPlan, UpdateError>> download_and_install(
    const AvailableUpdate& update, OnChunk on_chunk, OnFinish on_finish);

// Installs the verified file as the program's installer kind: a Debian
// package through the system's package tool on Linux, which leaves the
// updated program to start again; else the installer, named in a new
// working folder in the temporary folder, to start through the shell.
asio::awaitable<std::expected<LaunchPlan, UpdateError>> install(const AvailableUpdate& update,
                                                                platform::UnnamedFile& verified);

#if defined(_WIN32)
// The flag with which an installer, running as administrator, starts the
// program again: PROGRAM --restart-as-user ARGS...
inline constexpr std::string_view kRestartAsUserFlag = "--restart-as-user";

// Starts this executable again with the arguments after the flag, as the
// desktop's user (see platform::start_as_desktop_user), never with the
// installer's rights. Answers the exit code: 0 once it has started, else 1
// after one line on standard error.
int restart_as_user(const std::vector<std::string>& args);
#endif

// Ends an update on the main thread, through the update's `post_to_main` (none
// is a failure: no worker ends the process): records the hand-off (see
// handoff.hpp), starts the plan and, only once it has started,
// runs the before-exit clean-up and ends the process with code 0. When the
// plan cannot be started nothing is hidden and the failure comes back: the
// program runs on.
asio::awaitable<UpdateError> finish(const AvailableUpdate& update, const LaunchPlan& plan);

// The player has played: the verified update waits for the game's close.
// The installer is named in its fresh folder at once, set not to start the
// game again (the player closed it); a Debian package is installed only at
// the close, its root prompt coming after the window has gone. What comes back runs on
// the main thread at the close: it records the hand-off and starts the
// installer, saying in one line on standard error what failed, and ends
// nothing itself.
asio::awaitable<std::expected<std::function<void()>, UpdateError>> prepare_for_close(
    AvailableUpdate update, platform::UnnamedFile verified);

}  // namespace dh::update
