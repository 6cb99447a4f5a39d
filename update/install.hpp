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
std::string nsis_parameters(WindowsInstallMode mode, const std::vector<std::string>& current_args,
                            const std::vector<std::string>& installer_args);
std::string msi_parameters(const std::filesystem::path& installer, WindowsInstallMode mode,
                           const std::vector<std::string>& current_args,
                           const std::vector<std::string>& installer_args);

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

// What to start and with which parameters.
struct Handoff {
    std::string file;
    std::string parameters;
};

// Everything up to the launch: classify, write or extract, build the
// command line. The folder is made in `temp`.
std::expected<Handoff, UpdateError> prepare_install(const AvailableUpdate& update,
                                                    std::span<const std::uint8_t> bytes,
                                                    const std::filesystem::path& temp);

// Downloads and verifies (see download), then installs. Returns only on
// failure: on success the process has ended.
asio::awaitable<std::expected<void, UpdateError>> download_and_install(
    const AvailableUpdate& update, OnChunk on_chunk, OnFinish on_finish);

// Installs the verified bytes as the program's installer kind: a Debian
// package through the system's package tool on Linux, else the handoff
// below. Returns only on failure: on success the process has ended.
asio::awaitable<UpdateError> install(const AvailableUpdate& update,
                                     std::span<const std::uint8_t> bytes);

// Prepares, runs the before-exit action, starts the installer through the
// shell and ends the process with code 0. Returns only on failure.
UpdateError hand_off_installer(const AvailableUpdate& update, std::span<const std::uint8_t> bytes);

}  // namespace dh::update
