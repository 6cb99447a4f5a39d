#pragma once

// Updates delivered as a Debian package, on Linux: the package is checked,
// written into a working folder and installed by the system's package tool
// under pkexec, and the program starts again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "update/error.hpp"
#include "update/service.hpp"
#include "update/settings.hpp"

namespace dh::update {

// The fields of a package's control file that an update checks.
struct DebControl {
    std::string package;
    std::string version;
    std::string architecture;
};

// Reads a Debian package held in memory: an ar archive whose first member is
// "debian-binary" (format 2), then "control.tar" and "data.tar", each plain
// or compressed with gzip, xz or zstd. Both tar members are read through, so
// a truncated or corrupt package fails here. The error says why.
std::expected<DebControl, std::string> read_deb(std::span<const std::uint8_t> bytes);

// The Debian version of a release's version, as the release tool writes it:
// the first "-" becomes "~", which Debian sorts before the release.
std::string debian_version(std::string_view version);

// Debian's name for a processor ("x86_64" is "amd64"); empty when unknown.
std::string_view debian_architecture(std::string_view arch);

// Whether `bytes` is the package `package_name` for the processor `arch`;
// anything else is InvalidInstallerFormat.
std::expected<void, UpdateError> check_deb(std::span<const std::uint8_t> bytes,
                                           std::string_view package_name, std::string_view arch);

// The command that installs `package`: pkexec, then apt-get by its full
// path. "quiet" and "passive" map to apt-get's quieter output.
std::vector<std::string> deb_install_command(const std::filesystem::path& package,
                                             WindowsInstallMode mode);

// One line saying why the package tool failed: apt-get's last "E:" line,
// else the first line of its error output, else its exit code.
std::string package_tool_reason(std::string_view error_output, int exit_code);

// Checks the package, writes it into a new working folder in the temporary
// folder and installs it, waiting off the runtime's threads. On success it
// runs the before-exit action, starts the executable again with the same
// arguments and ends the process with code 0; it returns only on failure.
asio::awaitable<UpdateError> install_deb(const AvailableUpdate& update,
                                         std::span<const std::uint8_t> bytes);

}  // namespace dh::update
