/*
 * Turns a verified download into a started installer. install either hands a package to
 * install_deb or, through prepare_install, detects the format from the leading bytes, unpacks or
 * names the file in a fresh folder and builds a LaunchPlan: plain data that says what to start and
 * with which parameters. launch carries such a plan out. finish does that on the main thread and
 * then ends the process, while prepare_for_close returns a function to be run when the program
 * closes. Both record the hand-off and mark this instance as ending through SingleInstance.
 */
#include "update/install.hpp"

#include <zip.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cstdlib>
#include <future>
#include <memory>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "host/runtime.hpp"
#include "platform/diagnostics.hpp"
#include "platform/fs.hpp"
#include "platform/instance.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"
#include "platform/random.hpp"
#include "update/handoff.hpp"

#if defined(__linux__)
#include "update/deb.hpp"
#endif

namespace dh::update {
namespace {

// The length is tested first, so an empty or truncated file simply matches no prefix and nothing
// is read past its end.
bool starts(std::span<const std::uint8_t> b, std::initializer_list<std::uint8_t> prefix) {
    if (b.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (auto p : prefix)
        if (b[i++] != p) return false;
    return true;
}

UpdateError archive(const std::string& text) {
    return UpdateError::of(UpdateErrorKind::Archive, text);
}

// Six characters drawn from 62. A byte of 65 gives 65 % 62 = 3, the letter D; a byte of 250 is
// thrown away. Should too many of the 16 bytes be dropped, the outer loop draws another batch.
std::string random_suffix() {
    constexpr std::string_view chars =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 6) {
        std::array<std::byte, 16> raw;
        platform::random_bytes(raw);
        for (std::byte b : raw) {
            auto v = static_cast<unsigned>(b);
            // 248 = 4 * 62: drop the top values so every character is equally likely.
            if (v < 248 && out.size() < 6) out += chars[v % 62];
        }
    }
    return out;
}

bool is_symlink_entry(zip_t* z, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    // Attributes that cannot be read count as "not a link". For a link with mode 0120777 the
    // attributes are 0xA1FF0000; shifted and masked they leave 0120000.
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
    // Unix mode bits live in the upper half; 0120000 is a symbolic link.
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

// Whether Windows keeps `part` as the file name it reads: no drive or
// stream (":"), no character it refuses, no trailing dot or space it would
// drop, and no device name (with any extension).
bool plain_windows_name(std::string_view part) {
    for (char c : part)
        if (static_cast<unsigned char>(c) < 0x20 ||
            std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return false;
    if (part.ends_with('.') || part.ends_with(' ')) return false;
    // Device names count with any extension, so the test uses what stands before the first dot,
    // less trailing spaces: "nul.tar.gz" gives "nul" and "aux .txt" gives "aux", both refused. A
    // name such as ".config" has an empty stem and passes.
    std::string_view stem = part.substr(0, part.find('.'));
    stem = stem.substr(0, stem.find_last_not_of(' ') + 1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (base::equal_ignoring_ascii_case(stem, device)) return false;
    // A port name is three letters and one digit: "com1.txt" is refused, "com10" passes because
    // its tail has two characters. The size test keeps the split in range; a superscript digit
    // takes two bytes in UTF-8, hence the comparison of the whole tail.
    if (stem.size() >= 4) {
        std::string_view head = stem.substr(0, 3), tail = stem.substr(3);
        bool port = base::equal_ignoring_ascii_case(head, "COM") ||
                    base::equal_ignoring_ascii_case(head, "LPT");
        bool digit = tail.size() == 1 && tail[0] >= '0' && tail[0] <= '9';
        // Superscript one, two and three count as digits here.
        bool superscript = tail == "\xc2\xb9" || tail == "\xc2\xb2" || tail == "\xc2\xb3";
        if (port && (digit || superscript)) return false;
    }
    return true;
}

std::string join_escaped(const std::vector<std::string>& current_args,
                         std::string (*escape)(std::string_view)) {
    std::string out;
    // Starts at 1 because item 0 of an argument list is the program itself. With one item or none
    // the result is empty.
    for (std::size_t i = 1; i < current_args.size(); ++i) {
        if (i > 1) out += ' ';
        out += escape(current_args[i]);
    }
    return out;
}

}  // namespace

// Splits an archive entry's name into parts that can be appended to a folder without leaving it.
// Both slashes separate, whatever the platform. "a//b/./c.txt" gives a, b, c.txt; "a/../b", "/a"
// and "C:\a" (for its colon) give nothing at all. A name like "./" gives an empty list, which is a
// valid result that callers must tell apart from a refusal.
std::optional<std::vector<std::string>> safe_components(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    // Runs one step past the last character, so the end of the name closes the final part just as
    // a separator would.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
        std::string_view part = name.substr(start, i - start);
        start = i + 1;
        if (part.empty() || part == ".") continue;
        if (part == ".." || !plain_windows_name(part)) return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

std::expected<InstallerFormat, UpdateError> classify_installer(std::span<const std::uint8_t> b) {
    // A file that begins with PK but goes on differently is refused here, without being tried as
    // another format.
    if (starts(b, {'P', 'K'})) {
        if (starts(b, {'P', 'K', 3, 4}) || starts(b, {'P', 'K', 5, 6}) ||
            starts(b, {'P', 'K', 7, 8}) || starts(b, {'P', 'K', '0', '0', 'P', 'K', 3, 4}))
            return InstallerFormat::Zip;
        return std::unexpected(UpdateError::of(UpdateErrorKind::InvalidInstallerFormat));
    }
    if (starts(b, {'M', 'Z'})) return InstallerFormat::Nsis;
    if (starts(b, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return InstallerFormat::Msi;
    return std::unexpected(UpdateError::of(UpdateErrorKind::InvalidInstallerFormat));
}

// Quotes one argument by the Windows command-line rules, where backslashes matter only before a
// quote. They are counted and held back until the next character shows how many to write: a\"b
// holds one, then writes 2 * 1 + 1 = 3 before the quote, giving a\\\"b. A slash also brings
// quotes, so a program argument /S is written "/S", unlike the bare switches that nsis_parameters
// adds.
std::string escape_nsis_argument(std::string_view arg) {
    bool enclose = arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos;
    std::string out;
    if (enclose) out += '"';
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    if (enclose) {
        out.append(2 * backslashes, '\\');
        out += '"';
    } else {
        out.append(backslashes, '\\');
    }
    return out;
}

// The result is placed inside LAUNCHAPPARGS="...", where a quote has to be written twice. So a b
// becomes ""a b"", and an empty argument becomes four quotes: an empty quoted string with both of
// its quotes doubled.
std::string escape_msi_argument(std::string_view arg) {
    if (arg.empty()) return "\"\"\"\"";
    if (arg.find_first_of(" \t\"") == std::string_view::npos) return std::string(arg);
    // Backslashes escape only a quote that follows them, so a run of them
    // before a quote (an inner one, or the closing one) is doubled.
    std::string text;
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // An inner quote is escaped the one way every reader agrees on,
        // \", with the property's own quote doubled.
        text.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        if (c == '"')
            text += "\"\"";
        else
            text += c;
    }
    text.append(2 * backslashes, '\\');
    // For an option with a value, only the value is quoted: --name=a b becomes --name=""a b"". The
    // split is at the first equals sign, so later ones stay in the value.
    auto eq = text.find('=');
    if (text.starts_with('-') && eq != std::string::npos)
        return text.substr(0, eq) + "=\"\"" + text.substr(eq + 1) + "\"\"";
    return "\"\"" + text + "\"\"";
}

// Program arguments follow /ARGS, after the installer's own switches, and are escaped;
// installer_args come last and are inserted as given, so they must already be quoted where needed.
// Passive mode with start_again and one program argument "a b" gives: /P /R /UPDATE /ARGS "a b".
// In BasicUi mode neither a mode switch nor /R is written.
std::string nsis_parameters(WindowsInstallMode mode, const std::vector<std::string>& current_args,
                            const std::vector<std::string>& installer_args, bool start_again) {
    std::vector<std::string> items;
    if (mode == WindowsInstallMode::Quiet) items = {"/S"};
    if (mode == WindowsInstallMode::Passive) items = {"/P"};
    if (mode != WindowsInstallMode::BasicUi && start_again) items.push_back("/R");
    items.push_back("/UPDATE");
    items.push_back("/ARGS");
    for (std::size_t i = 1; i < current_args.size(); ++i)
        items.push_back(escape_nsis_argument(current_args[i]));
    items.insert(items.end(), installer_args.begin(), installer_args.end());
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

// Builds msiexec's parameters. A quiet install without a restart gives: /i "C:\t\x.msi" /quiet
// /promptrestart. installer_args are inserted as given. The program's arguments are passed only
// along with start_again, as a single quoted property, which is why they go through
// escape_msi_argument and not the NSIS form.
std::string msi_parameters(const std::filesystem::path& installer, WindowsInstallMode mode,
                           const std::vector<std::string>& current_args,
                           const std::vector<std::string>& installer_args, bool start_again) {
    const char* mode_switch = mode == WindowsInstallMode::BasicUi ? "/qb+"
                              : mode == WindowsInstallMode::Quiet ? "/quiet"
                                                                  : "/passive";
    // Built by appending: GCC 12 misreads "literal" + string as an overlapping copy.
    std::string quoted = "\"";
    quoted += base::path_to_utf8(installer);
    quoted += '"';
    std::vector<std::string> items = {"/i", std::move(quoted), mode_switch, "/promptrestart"};
    items.insert(items.end(), installer_args.begin(), installer_args.end());
    if (start_again) {
        items.push_back("AUTOLAUNCHAPP=True");
        items.push_back("LAUNCHAPPARGS=\"" + join_escaped(current_args, &escape_msi_argument) +
                        "\"");
    }
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
    return out;
}

// Names msiexec by its full path when SYSTEMROOT is known, for example
// C:\Windows\System32\msiexec.exe. An unset value, or one that is not UTF-8 and so could not be
// carried in the plan's text, falls back to the bare name.
std::string msiexec_path(const char* systemroot) {
    if (systemroot == nullptr) return "msiexec.exe";
    std::string root = systemroot;
    if (!base::is_utf8(root)) return "msiexec.exe";
    return root + "\\System32\\msiexec.exe";
}

std::expected<std::filesystem::path, UpdateError> create_working_folder(
    const std::filesystem::path& parent, const std::string& app, const std::string& version) {
    // Collisions are rare; a bounded number of tries keeps a broken folder
    // from spinning forever.
    for (int attempt = 0; attempt < 1000; ++attempt) {
        auto path = parent / (app + "-" + version + "-updater-" + random_suffix());
        auto made = platform::create_new_directory(path);
        // Two outcomes are kept apart: an error, such as a missing parent, ends the search at
        // once, while a false result means the name was taken and another suffix is tried.
        if (!made) return std::unexpected(UpdateError::io(made.error()));
        if (*made) return path;
    }
    return std::unexpected(UpdateError::io("File exists"));
}

std::filesystem::path installer_file(const std::filesystem::path& folder,
                                     const AvailableUpdate& update, std::string_view extension) {
    // The extension is appended as text because the version holds dots: for
    // "game-1.2.0-installer", replace_extension would take ".0-installer" for the old extension
    // and cut it off.
    std::string name = update.carried.app_name + "-" + update.version + "-installer";
    name += extension;
    return folder / base::utf8_path(name);
}

// Unpacks entry by entry and stops at the first one it refuses. Entries before it are already on
// disk by then, so after an error the folder must not be used as a complete unpacking.
std::expected<void, UpdateError> extract_zip(std::span<const std::uint8_t> bytes,
                                             const std::filesystem::path& folder) {
    // Has to succeed before the first zip_ call below.
    if (auto opened = platform::open_library(platform::Library::Zip); !opened)
        return std::unexpected(archive(opened.error()));
    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to take ownership of the buffer. It reads from the caller's bytes
    // throughout, so they must outlive the archive handle.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (src == nullptr) {
        // The message is copied into a string first, since zip_error_fini frees what it points to.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(archive("invalid Zip archive: " + text));
    }
    zip_t* z = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (z == nullptr) {
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        // A successful open takes over the source; after a failed one it still belongs to this
        // function and has to be freed here.
        zip_source_free(src);
        return std::unexpected(archive("invalid Zip archive: " + text));
    }
    zip_error_fini(&error);
    // Closes the archive on every return below. zip_discard fits because it was opened read-only
    // and there is nothing to write back.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive_handle(z, &zip_discard);

    zip_int64_t count = zip_get_num_entries(z, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(z, index, ZIP_FL_ENC_GUESS);
        if (raw_name == nullptr)
            return std::unexpected(archive("invalid Zip archive: unnamed entry"));
        std::string_view name = raw_name;
        auto parts = safe_components(name);
        if (!parts) return std::unexpected(archive("invalid Zip archive: Invalid file path"));
        // A link entry's data is the path it points to; written out like other entries it would
        // become an ordinary file holding that text.
        if (is_symlink_entry(z, index))
            return std::unexpected(archive("unsupported Zip archive: symbolic link entries"));
        // The name was valid but names the folder itself, such as "./", so there is nothing to
        // create.
        if (parts->empty()) continue;

        std::filesystem::path target = folder;
        // An archive may list a file without listing its folders, so parents are made on the way:
        // bin/x64/setup.exe makes bin, then bin/x64. Only an error stops here; a false result
        // means the folder was there already, which is normal from the second file on.
        for (std::size_t k = 0; k + 1 < parts->size(); ++k) {
            target /= base::utf8_path((*parts)[k]);
            if (auto made = platform::create_new_directory(target); !made)
                return std::unexpected(archive("i/o error"));
        }
        target /= base::utf8_path(parts->back());
        // A trailing separator marks a folder entry. safe_components dropped it, so the original
        // name has to be asked.
        if (name.ends_with('/') || name.ends_with('\\')) {
            if (auto made = platform::create_new_directory(target); !made)
                return std::unexpected(archive("i/o error"));
            continue;
        }

        zip_stat_t st;
        if (zip_stat_index(z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
            return std::unexpected(archive("invalid Zip archive: " + std::string(zip_strerror(z))));
        zip_file_t* f = zip_fopen_index(z, index, 0);
        if (f == nullptr) {
            // Separates an archive that uses a compression or encryption this build of libzip
            // cannot handle from one that is damaged, so that the message says which it was.
            int code = zip_error_code_zip(zip_get_error(z));
            bool unsupported =
                code == ZIP_ER_COMPNOTSUPP || code == ZIP_ER_ENCRNOTSUPP || code == ZIP_ER_NOPASSWD;
            return std::unexpected(archive(std::string(unsupported ? "unsupported" : "invalid") +
                                           " Zip archive: " + zip_strerror(z)));
        }
        // The entry is collected in full before the file is created. Damage that shows up during
        // reading, such as a checksum mismatch, therefore leaves no half-written file behind.
        std::vector<std::uint8_t> data;
        std::array<std::uint8_t, 65536> buffer;
        for (;;) {
            zip_int64_t n = zip_fread(f, buffer.data(), buffer.size());
            if (n < 0) {
                // The text belongs to the open entry, so it is copied before zip_fclose.
                std::string text = zip_file_strerror(f);
                zip_fclose(f);
                return std::unexpected(archive("invalid Zip archive: " + text));
            }
            if (n == 0) break;
            data.insert(data.end(), buffer.begin(), buffer.begin() + n);
        }
        zip_fclose(f);
        if (auto written = platform::write_new_file(target, data); !written)
            return std::unexpected(archive("i/o error"));
    }
    return {};
}

// Produces the plan but starts nothing. A Zip is unpacked and searched for an installer; a bare
// installer is given a name in the working folder by name_as, with the extension its detected
// format calls for.
std::expected<LaunchPlan, UpdateError> prepare_install(const AvailableUpdate& update,
                                                       platform::UnnamedFile& verified,
                                                       const std::filesystem::path& temp) {
    auto bytes = verified.bytes();
    if (!bytes) return std::unexpected(UpdateError::io(bytes.error()));
    auto format = classify_installer(*bytes);
    if (!format) return std::unexpected(format.error());
    const auto& c = update.carried;
    auto folder = create_working_folder(temp, c.app_name, update.version);
    if (!folder) return std::unexpected(folder.error());

    std::filesystem::path installer;
    bool msi = false;
    if (*format == InstallerFormat::Zip) {
        if (auto ok = extract_zip(*bytes, *folder); !ok) return std::unexpected(ok.error());
        std::error_code ec;
        std::filesystem::directory_iterator it(*folder, ec);
        if (ec) return std::unexpected(UpdateError::io(ec.message()));
        // Looks at the top level only and stops at the first .exe or .msi, compared with case. If
        // increment fails, the iterator becomes the end iterator and the loop ends as if finished,
        // so ec is checked again afterwards; otherwise a read error would be reported as an
        // archive without an installer.
        for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
            auto ext = it->path().extension().string();
            if (ext == ".exe" || ext == ".msi") {
                installer = it->path();
                msi = ext == ".msi";
                break;
            }
        }
        if (ec) return std::unexpected(UpdateError::io(ec.message()));
        if (installer.empty())
            return std::unexpected(UpdateError::of(UpdateErrorKind::NoInstallerInArchive));
    } else {
        msi = *format == InstallerFormat::Msi;
        installer = installer_file(*folder, update, msi ? ".msi" : ".exe");
        if (auto ok = verified.name_as(installer); !ok)
            return std::unexpected(UpdateError::io(ok.error()));
    }

    // With no recorded arguments the list is empty, which the parameter builders accept since they
    // start at item 1.
    std::vector<std::string> current = c.current_args.value_or(std::vector<std::string>{});
    // msiexec itself never asks to elevate when it starts: for a per-machine
    // package it would ask after the program had gone, and a No would leave
    // the player with nothing running.
    const std::string verb = c.elevate ? "runas" : "open";
    if (msi) {
        const auto systemroot = platform::environment_variable("SYSTEMROOT");
        return LaunchPlan{
            LaunchPlan::How::Shell,
            msiexec_path(systemroot ? systemroot->c_str() : nullptr),
            msi_parameters(installer, c.install_mode, current, c.installer_args, c.start_again),
            {},
            verb};
    }
    return LaunchPlan{LaunchPlan::How::Shell,
                      base::path_to_utf8(installer),
                      nsis_parameters(c.install_mode, current, c.installer_args, c.start_again),
                      {},
                      verb};
}

asio::awaitable<std::expected<LaunchPlan, UpdateError>> download_and_install(
    const AvailableUpdate& update, OnChunk on_chunk, OnFinish on_finish) {
    // The verified file lives in this coroutine's frame, which keeps it alive while install works
    // on it by reference.
    auto verified = co_await download(update, std::move(on_chunk), std::move(on_finish));
    if (!verified) co_return std::unexpected(verified.error());
    co_return co_await install(update, *verified);
}

// Only on Linux, and only for the Deb kind, does install_deb take over. Everything else gets a
// plan built in a new folder under the temporary directory.
asio::awaitable<std::expected<LaunchPlan, UpdateError>> install(const AvailableUpdate& update,
                                                                platform::UnnamedFile& verified) {
#if defined(__linux__)
    if (update.carried.installer_kind == InstallerKind::Deb)
        co_return co_await install_deb(update, verified);
#endif
    auto temp = platform::temp_dir();
    if (!temp) co_return std::unexpected(UpdateError::io(temp.error()));
    co_return prepare_install(update, verified, *temp);
}

// A direct start passes the arguments as a list; the shell start passes one string that must
// already be escaped, as nsis_parameters and msi_parameters leave it.
std::expected<void, UpdateError> launch(const LaunchPlan& plan) {
    if (plan.how == LaunchPlan::How::Direct) {
#if defined(_WIN32)
        // Only the .deb path plans a direct start.
        return std::unexpected(
            UpdateError::io("could not start the updated program: not supported here"));
#else
        if (auto started = platform::start_detached(base::utf8_path(plan.file), plan.args);
            !started)
            return std::unexpected(
                UpdateError::io("could not start the updated program: " + started.error()));
        return {};
#endif
    }
    if (auto started = platform::shell_execute(plan.verb, plan.file, plan.parameters); !started)
        return std::unexpected(
            UpdateError::io("could not start the installer: " + started.error()));
    return {};
}

#if defined(_WIN32)
// Starts this same executable again as the desktop user and returns a process exit code: 0 when
// started, 1 otherwise. The first two items of args are not passed on: {exe, x, "a b"} gives the
// parameters "a b", quoted.
int restart_as_user(const std::vector<std::string>& args) {
    auto exe = platform::current_exe();
    if (!exe) {
        platform::write_stderr("could not start the updated program: " + exe.error() + "\n");
        return 1;
    }
    std::string params;
    for (std::size_t i = 2; i < args.size(); ++i)
        params += (params.empty() ? "" : " ") + escape_nsis_argument(args[i]);
    if (auto started = platform::start_as_desktop_user(base::path_to_utf8(*exe), params);
        !started) {
        platform::write_stderr(
            "could not start the updated program as the desktop user: " + started.error() + "\n");
        return 1;
    }
    return 0;
}
#endif

// Returns only when the update could not be handed over; on success the process ends inside end.
// Until then the coroutine stays suspended, and an error resumes it with the program still
// running.
asio::awaitable<UpdateError> finish(const AvailableUpdate& update, const LaunchPlan& plan) {
    // Started before anything is hidden: a launch that fails (a declined
    // elevation prompt, a missing installer) leaves the program as it was.
    auto end = [before_exit = update.carried.before_exit, update](const LaunchPlan& plan) {
        // Kept first: an installer that starts and then fails must not bring
        // the player back to the same hand-off at every start.
        record_handoff(update);
        // A copy started meanwhile (the updated program itself) waits for
        // this one to be gone instead of handing over to it.
        platform::SingleInstance::set_ending(true);
        auto started = launch(plan);
        if (!started) {
            // The program goes on after a failed launch, so it must again act as the running
            // instance for copies started later.
            platform::SingleInstance::set_ending(false);
            return started.error();
        }
        // Reached only once the installer has started, so a failed launch does not run the
        // caller's clean-up.
        if (before_exit) before_exit();
        platform::exit_process(0);
    };
    const auto& post_to_main = update.carried.post_to_main;
    // The process ends on the main thread only, never on a worker.
    if (!post_to_main)
        co_return UpdateError::io("could not end the update: there is no main thread to end it on");
    auto initiate = [&post_to_main, end, plan](auto handler) {
        // Read before the handler is moved away on the next line.
        auto executor = asio::get_associated_executor(handler);
        // Shared: the main thread's queue holds copyable work only.
        auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
        post_to_main([end, plan, waiting, executor] {
            UpdateError failed = end(plan);
            // end ran on the main thread; the result is posted back so that the coroutine resumes
            // on its own executor.
            asio::post(executor, [waiting, failed]() mutable { std::move (*waiting)(failed); });
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(UpdateError)>(
        std::move(initiate), asio::use_awaitable);
}

namespace {

void say_failed(const UpdateError& error) {
    platform::write_stderr("update check failed: " +
                           (error.text().empty() ? std::string(error.name()) : error.text()) +
                           "\n");
}

#if defined(__linux__)
using DebOutcome = std::expected<LaunchPlan, UpdateError>;

// Bridges the coroutine to a thread that waits on a future. Its arguments are held by value or
// shared, so they last as long as the spawned work. An exception is turned into an error value; if
// it escaped, the promise would be dropped unset and get() would throw in the waiting thread.
asio::awaitable<void> install_deb_into(AvailableUpdate update,
                                       std::shared_ptr<platform::UnnamedFile> file,
                                       std::shared_ptr<std::promise<DebOutcome>> done) {
    try {
        done->set_value(co_await install_deb(update, *file));
    } catch (...) {
        done->set_value(std::unexpected(UpdateError::io("the package install failed")));
    }
}
#endif

}  // namespace

// Splits the update in two: what can be prepared is done now, and the returned function does the
// rest when the program closes. For a Deb package nothing is installed until that function runs;
// otherwise the plan is built here, so its errors still reach the caller.
asio::awaitable<std::expected<std::function<void()>, UpdateError>> prepare_for_close(
    AvailableUpdate update, platform::UnnamedFile verified) {
    // Must come before install, which writes the choice into the parameters: with false, neither
    // /R nor AUTOLAUNCHAPP is added.
    update.carried.start_again = false;
#if defined(__linux__)
    if (update.carried.installer_kind == InstallerKind::Deb) {
        // std::function accepts only copyable callables, so the file is shared instead of moved
        // into the closure.
        auto file = std::make_shared<platform::UnnamedFile>(std::move(verified));
        co_return std::function<void()>([update, file] {
            platform::SingleInstance::set_ending(true);
            // The window is gone and the main thread has nothing left to
            // do: it waits for the player's answer to the root prompt.
            auto done = std::make_shared<std::promise<DebOutcome>>();
            auto outcome = done->get_future();
            host::spawn(install_deb_into(update, file, done));
            // Blocks the calling thread until the spawned coroutine has set a result, so the
            // runtime must still be running when this function is called.
            auto installed = outcome.get();
            if (!installed) {
                say_failed(installed.error());
                return;
            }
            // Installed; the updated game starts when the player starts it.
            record_handoff(update);
        });
    }
#endif
    auto plan = co_await install(update, verified);
    if (!plan) co_return std::unexpected(plan.error());
    co_return std::function<void()>([update, plan = std::move(*plan)] {
        // Recorded before the launch, as in finish; the Deb branch instead records after the
        // install has succeeded.
        record_handoff(update);
        platform::SingleInstance::set_ending(true);
        // No caller is left to take an error at this point, so it goes to stderr.
        if (auto started = launch(plan); !started) say_failed(started.error());
    });
}

}  // namespace dh::update
