#pragma once

// Updates delivered as a Debian package, on Linux: the package is checked,
// written into a working folder and installed by the system's package tool
// under pkexec, and the program starts again.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/semver.hpp"
#include "platform/fs.hpp"
#include "update/error.hpp"
#include "update/install.hpp"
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

// The control fields of `bytes` when it is the package `package_name` for
// the processor `arch`; anything else is InvalidInstallerFormat.
std::expected<DebControl, UpdateError> check_deb(std::span<const std::uint8_t> bytes,
                                                 std::string_view package_name,
                                                 std::string_view arch);

// Debian's order of two versions (epoch, upstream part, revision; "~"
// before anything, even the end): below, at or above zero.
int compare_debian_versions(std::string_view a, std::string_view b);

// The version of `package` that dpkg has installed; nothing when it is not
// installed. Fails when dpkg-query cannot be run.
std::expected<std::optional<std::string>, std::string> installed_version(std::string_view package);

// The flag that starts the program as the privileged install step.
inline constexpr std::string_view kPackageHelperFlag = "--install-package";

// The command that installs `package`: pkexec runs `executable` as the
// privileged step, given the package, its signature (the manifest's text),
// the release's version and the mode ("basicUi", "passive" or "quiet").
std::vector<std::string> deb_install_command(const std::filesystem::path& executable,
                                             const std::filesystem::path& package,
                                             std::string_view signature, std::string_view version,
                                             WindowsInstallMode mode);

// What the privileged step trusts: only what is compiled into the program
// that pkexec runs, never what its caller says.
struct PackageTrust {
    // The build's release keys, as "pubkey" and "nextPubkey" hold them. What
    // a user's profile retired is not known here: the program refuses a
    // retired key before it ever asks for root.
    std::vector<std::string> pubkeys;
    std::string package_name;  // the Debian package a release ships
    base::Version current;     // this program's own version
};

// Where the privileged step works. Fixed in the program; tests point them
// at stand-ins.
struct PackageHelperPaths {
    std::string apt_get = "/usr/bin/apt-get";
    std::filesystem::path staging = "/tmp";
};

// The privileged step, given the program's arguments (the program first,
// then kPackageHelperFlag, PACKAGE, SIGNATURE, VERSION, MODE, nothing
// else). As if its caller were hostile, it reads the package once and checks
// it itself against `trust`: the minisign signature with the built-in key,
// the signature's trusted comment (this release's file name and version),
// the package's name, processor and version, and that the version is newer
// than this program and than what dpkg has installed. Only then is the
// copy it read written into a new folder of its own in `staging` and
// installed with apt-get ("--no-remove"; "passive" adds -q, "quiet" -qq).
// Answers the exit code: apt-get's, or 1 after one "E: " line on standard
// error when the arguments or the package are wrong.
int package_helper(const std::vector<std::string>& args, const PackageTrust& trust,
                   const PackageHelperPaths& paths = {});

// One line saying why the package tool failed: apt-get's last "E:" line,
// else the first line of its error output, else its exit code.
std::string package_tool_reason(std::string_view error_output, int exit_code);

// Checks the package (its name, processor and version, and that it is newer
// than the installed one, all before anyone is asked for a password),
// names it in a new working folder in the temporary folder and installs it
// through the privileged step, waiting off the runtime's threads. Once
// dpkg reports the package's version installed, the plan is to start the
// executable again with the same arguments.
asio::awaitable<std::expected<LaunchPlan, UpdateError>> install_deb(
    const AvailableUpdate& update, platform::UnnamedFile& verified);

}  // namespace dh::update
