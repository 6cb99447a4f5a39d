/*
 * Installs a downloaded Debian package in two processes: install_deb runs as the user, and
 * package_helper runs as root, started through pkexec with the arguments that deb_install_command
 * lays out. Both put the package through check_deb, which reads the ar archive in memory, takes
 * the control fields and decompresses the payload to its end. Both then ask dpkg for the installed
 * version and stop unless the package is newer by Debian's ordering. The two sides share no
 * memory: the named package file and the arguments go one way, the exit code and the error output
 * come back. Afterwards install_deb asks dpkg again before it plans the restart.
 */
#include "update/deb.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>

#include "base/ascii.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "host/runtime.hpp"
#include "platform/diagnostics.hpp"
#include "platform/fs.hpp"
#include "platform/library.hpp"
#include "platform/process.hpp"
#include "update/install.hpp"
#include "update/minisign.hpp"
#include "update/settings.hpp"

namespace dh::update {
namespace {

constexpr std::string_view kArMagic = "!<arch>\n";
// Fixed-width text fields: the name takes bytes 0 to 15, the decimal size bytes 48 to 57, and the
// two closing bytes sit at 58.
constexpr std::size_t kArHeader = 60;
// dpkg's own packages hold three members, a few more with signatures.
constexpr std::size_t kMaxMembers = 16;
// 1 MiB, held against both the size the tar entry declares and the bytes that really come out of
// it.
constexpr std::size_t kMaxControlBytes = 1 << 20;

// The name is owned, but `data` is a view into the package bytes, so those bytes must outlive
// every Member.
struct Member {
    std::string name;
    std::span<const std::uint8_t> data;
};

using base::trim;
using base::trim_right;

// The members of a common ar archive, each checked to lie inside `bytes`.
std::expected<std::vector<Member>, std::string> ar_members(std::span<const std::uint8_t> bytes) {
    if (!base::as_text(bytes).starts_with(kArMagic)) return std::unexpected("not an ar archive");
    std::vector<Member> members;
    std::size_t at = kArMagic.size();
    while (at < bytes.size()) {
        if (members.size() == kMaxMembers) return std::unexpected("too many archive members");
        // `at` is below bytes.size() here, so the subtraction cannot wrap.
        if (bytes.size() - at < kArHeader) return std::unexpected("truncated archive");
        std::string_view header = base::as_text(bytes.subspan(at, kArHeader));
        if (header.substr(58, 2) != "`\n") return std::unexpected("corrupt archive member header");
        std::string_view size_field = trim_right(header.substr(48, 10), " ");
        std::uint64_t size = 0;
        auto [end, ec] =
            std::from_chars(size_field.data(), size_field.data() + size_field.size(), size);
        // The whole field must be one decimal number: "12x" stops from_chars before the end, an
        // empty field gives it nothing to read, and a value beyond 64 bits sets `ec`.
        if (size_field.empty() || ec != std::errc{} || end != size_field.data() + size_field.size())
            return std::unexpected("corrupt archive member header");
        at += kArHeader;
        // Compared with what is left rather than as at + size, which could wrap for a huge size
        // and let a member reach past the end.
        if (size > bytes.size() - at) return std::unexpected("truncated archive");
        std::string_view name = trim_right(header.substr(0, 16), " ");
        // GNU ar ends names with "/".
        if (name.ends_with('/') && name.size() > 1) name.remove_suffix(1);
        members.push_back({std::string(name), bytes.subspan(at, static_cast<std::size_t>(size))});
        // The 8-byte magic and the 60-byte headers are even, so only an odd size moves `at` off an
        // even offset. A first member of 4 bytes runs from 68 to 72, where the next header starts;
        // one of 5 bytes ends at 73 and the next header starts at 74.
        at += static_cast<std::size_t>(size);
        // Members start on even offsets; the last one's padding may be missing.
        if (size % 2 == 1 && at < bytes.size()) ++at;
    }
    return members;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

// libarchive's message may be null when it has recorded none, and building a std::string from null
// is undefined.
std::string reader_error(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unreadable archive";
}

// "control.tar.xz" with stem "control.tar" -> ".xz"; nothing when the name
// is another member's.
std::optional<std::string_view> compression_of(std::string_view name, std::string_view stem) {
    // The result is a view into `name`. An empty view means a plain tar and differs from nullopt,
    // which means the name does not fit this stem: "data.tar" gives an empty view, "data.tar.bz2"
    // gives nullopt.
    if (!name.starts_with(stem)) return std::nullopt;
    std::string_view ext = name.substr(stem.size());
    if (ext.empty() || ext == ".gz" || ext == ".xz" || ext == ".zst") return ext;
    return std::nullopt;
}

// A member, decompressed in memory and read as `format`. Only built-in
// decoders are accepted: libarchive would otherwise run an outside program
// for some.
std::expected<Reader, std::string> open_member(const Member& m, std::string_view compression,
                                               int (*format)(archive*)) {
    // Comes before the first libarchive call, so that a library which cannot be opened ends as an
    // ordinary error.
    if (auto opened = platform::open_library(platform::Library::Archive); !opened)
        return std::unexpected(opened.error());
    // Owned from here on, so each early return below frees the reader.
    Reader r(archive_read_new(), &archive_read_free);
    if (!r) return std::unexpected("out of memory");
    // Stays ARCHIVE_OK when `compression` is empty: a plain tar gets no filter.
    int filter = ARCHIVE_OK;
    if (compression == ".gz") filter = archive_read_support_filter_gzip(r.get());
    if (compression == ".xz") filter = archive_read_support_filter_xz(r.get());
    if (compression == ".zst") filter = archive_read_support_filter_zstd(r.get());
    // libarchive answers ARCHIVE_WARN when a filter would need an outside program, so a warning
    // has to be refused here, although header_ok accepts one for entry headers.
    if (filter != ARCHIVE_OK) return std::unexpected(m.name + ": unsupported compression");
    format(r.get());
    // libarchive reads straight from this memory and makes no copy of it, so the package bytes
    // must stay alive and unchanged as long as the returned reader is used.
    if (archive_read_open_memory(r.get(), m.data.data(), m.data.size()) != ARCHIVE_OK)
        return std::unexpected(m.name + ": " + reader_error(r.get()));
    return r;
}

std::expected<Reader, std::string> open_tar(const Member& m, std::string_view compression) {
    return open_member(m, compression, archive_read_support_format_tar);
}

// A warning still delivers a usable entry. End of archive and real errors both end the callers'
// loops, which then look at the status to tell the two apart.
bool header_ok(int status) {
    return status == ARCHIVE_OK || status == ARCHIVE_WARN;
}

// The control file's text from control.tar.
std::expected<std::string, std::string> control_text(const Member& m,
                                                     std::string_view compression) {
    auto r = open_tar(m, compression);
    if (!r) return std::unexpected(r.error());
    std::optional<std::string> control;
    archive_entry* entry = nullptr;
    int status;
    while (header_ok(status = archive_read_next_header(r->get(), &entry))) {
        const char* raw = archive_entry_pathname(entry);
        std::string_view path = raw != nullptr ? raw : "";
        if (path == "./control" || path == "control") {
            // Refuses an oversized entry before any of it is read. The count inside the loop below
            // applies the same limit to what is actually decompressed.
            if (archive_entry_size(entry) > static_cast<la_int64_t>(kMaxControlBytes))
                return std::unexpected("control file too large");
            std::string text;
            char buffer[8192];
            la_ssize_t n;
            while ((n = archive_read_data(r->get(), buffer, sizeof buffer)) > 0) {
                text.append(buffer, static_cast<std::size_t>(n));
                if (text.size() > kMaxControlBytes)
                    return std::unexpected("control file too large");
            }
            if (n < 0) return std::unexpected(m.name + ": " + reader_error(r->get()));
            // The loop goes on to the end of the archive, so damage after the control file is
            // still found. If the archive holds several control files, the last one is used.
            control = std::move(text);
        } else if (archive_read_data_skip(r->get()) != ARCHIVE_OK) {
            return std::unexpected(m.name + ": " + reader_error(r->get()));
        }
    }
    // Any end other than ARCHIVE_EOF is a read error, even when a control file was already found.
    if (status != ARCHIVE_EOF) return std::unexpected(m.name + ": " + reader_error(r->get()));
    if (!control) return std::unexpected("no control file");
    return *control;
}

// Reads data.tar through to its end, so that a damaged payload shows now
// rather than halfway through the install: every tar entry, then the whole
// compressed stream, whose check sums the tar reader may stop short of.
std::expected<void, std::string> read_through(const Member& m, std::string_view compression) {
    auto failed = [&m](archive* a) { return std::unexpected(m.name + ": " + reader_error(a)); };
    auto tar = open_tar(m, compression);
    if (!tar) return std::unexpected(tar.error());
    archive_entry* entry = nullptr;
    int status;
    while (header_ok(status = archive_read_next_header(tar->get(), &entry))) {
        if (archive_read_data_skip(tar->get()) != ARCHIVE_OK) return failed(tar->get());
    }
    if (status != ARCHIVE_EOF) return failed(tar->get());

    // A second reader starts again at the member's first byte. The raw format presents the whole
    // decompressed stream as one entry, so reading that entry to its end makes the decoder reach
    // its closing checks.
    auto raw = open_member(m, compression, archive_read_support_format_raw);
    if (!raw) return std::unexpected(raw.error());
    if (!header_ok(archive_read_next_header(raw->get(), &entry))) return failed(raw->get());
    char buffer[65536];
    la_ssize_t n;
    // The data is dropped; only the final status counts. The fixed buffer keeps memory use from
    // growing with the payload.
    while ((n = archive_read_data(raw->get(), buffer, sizeof buffer)) > 0) {
    }
    if (n < 0) return failed(raw->get());
    return {};
}

// Goes line by line and keeps three fields, whose names match in any letter case. A repeated field
// overwrites the earlier value, and a missing one stays empty. read_deb refuses an empty package
// or architecture; the version is left to the callers, which compare it with the one they expect.
DebControl parse_control(std::string_view text) {
    DebControl out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        // Continuation lines belong to a field we do not read.
        if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;
        auto colon = line.find(':');
        // A line without a colon is passed over, not treated as an error.
        if (colon == std::string_view::npos) continue;
        std::string_view name = line.substr(0, colon);
        std::string value(trim(trim_right(line.substr(colon + 1), "\r")));
        if (base::equal_ignoring_ascii_case(name, "Package")) out.package = value;
        if (base::equal_ignoring_ascii_case(name, "Version")) out.version = value;
        if (base::equal_ignoring_ascii_case(name, "Architecture")) out.architecture = value;
    }
    return out;
}

}  // namespace

std::expected<DebControl, std::string> read_deb(std::span<const std::uint8_t> bytes) {
    auto members = ar_members(bytes);
    if (!members) return std::unexpected(members.error());
    if (members->empty() || (*members)[0].name != "debian-binary")
        return std::unexpected("the first member is not debian-binary");
    // Only the major number matters: "2.0" and any other "2." version are accepted.
    if (!base::as_text((*members)[0].data).starts_with("2."))
        return std::unexpected("unsupported package format");

    // These point into `members`, and the compression views into the names held there, so the
    // vector must not change from here on.
    const Member* control = nullptr;
    const Member* data = nullptr;
    std::string_view control_compression, data_compression;
    for (std::size_t i = 1; i < members->size(); ++i) {
        const Member& m = (*members)[i];
        if (m.name.starts_with('_')) continue;  // dpkg's room for additions
        auto c = compression_of(m.name, "control.tar");
        auto d = compression_of(m.name, "data.tar");
        // The two pointers also enforce the order. control.tar is taken only while both are null,
        // and data.tar only once control is set. A second copy of either, data before control, or
        // any other name falls through to the error.
        if (c && control == nullptr && data == nullptr) {
            control = &m;
            control_compression = *c;
        } else if (d && control != nullptr && data == nullptr) {
            data = &m;
            data_compression = *d;
        } else {
            return std::unexpected("unexpected member " + m.name);
        }
    }
    if (control == nullptr) return std::unexpected("no control.tar member");
    if (data == nullptr) return std::unexpected("no data.tar member");

    auto text = control_text(*control, control_compression);
    if (!text) return std::unexpected(text.error());
    // Run for its verdict alone: nothing from the payload is kept, but a damaged one fails the
    // whole package.
    if (auto ok = read_through(*data, data_compression); !ok) return std::unexpected(ok.error());
    DebControl fields = parse_control(*text);
    if (fields.package.empty()) return std::unexpected("the control file names no package");
    if (fields.architecture.empty())
        return std::unexpected("the control file names no architecture");
    return fields;
}

std::string_view debian_architecture(std::string_view arch) {
    if (arch == "x86_64") return "amd64";
    if (arch == "x86") return "i386";
    if (arch == "aarch64") return "arm64";
    if (arch == "arm") return "armhf";
    return {};
}

// Only the first dash changes: "1.4.0-beta.2" becomes "1.4.0~beta.2", and "1.0.0-a-b" becomes
// "1.0.0~a-b".
std::string debian_version(std::string_view version) {
    std::string out(version);
    if (auto dash = out.find('-'); dash != std::string::npos) out[dash] = '~';
    return out;
}

std::expected<DebControl, UpdateError> check_deb(std::span<const std::uint8_t> bytes,
                                                 std::string_view package_name,
                                                 std::string_view arch) {
    auto fields = read_deb(bytes);
    std::string_view want_arch = debian_architecture(arch);
    // `!fields` must stay first, since the later tests read through `fields`. The detailed reason
    // from read_deb is dropped here: callers see one error kind for a damaged package, a wrong
    // name and a wrong or unknown processor.
    if (!fields || want_arch.empty() || fields->package != package_name ||
        fields->architecture != want_arch)
        return std::unexpected(UpdateError::of(UpdateErrorKind::InvalidInstallerFormat));
    return std::move(*fields);
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character's weight outside runs of digits: "~" first, then the end and
// digits, then letters, then everything else.
int weight(std::string_view s, std::size_t i) {
    // The end of the text and a digit both weigh 0, so a run of non-digits that stops early ranks
    // above "~" and below any other character.
    if (i >= s.size() || is_digit(s[i])) return 0;
    char c = s[i];
    if (c == '~') return -1;
    if (is_letter(c)) return c;
    // The added 256 lifts these above every letter: "+" weighs 299, while "z" weighs 122.
    return static_cast<unsigned char>(c) + 256;
}

// dpkg's comparison of an upstream part or a revision: alternate runs of
// non-digits (by weight) and digits (by value).
int compare_part(std::string_view a, std::string_view b) {
    // "1.9" against "1.10": the 1s and the dots match, then 9 against 1 sets `first` to 8, but the
    // second text still has a digit, so the answer is -1. "1.0~rc1" against "1.0": after the zero,
    // "~" weighs -1 against 0 for the end, so the first sorts lower.
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        while ((i < a.size() && !is_digit(a[i])) || (j < b.size() && !is_digit(b[j]))) {
            int wa = weight(a, i), wb = weight(b, j);
            if (wa != wb) return wa - wb;
            // Equal weights here mean that both sides hold a non-digit: the loop runs only if at
            // least one does, and no non-digit weighs 0. So neither index passes its end.
            ++i;
            ++j;
        }
        while (i < a.size() && a[i] == '0') ++i;
        while (j < b.size() && b[j] == '0') ++j;
        // Holds the first differing digit, which decides only if both runs turn out equally long.
        // With leading zeros gone, the longer run is the larger number, whatever its digits.
        // Nothing is converted to an integer, so long runs cannot overflow.
        int first = 0;
        while (i < a.size() && j < b.size() && is_digit(a[i]) && is_digit(b[j])) {
            if (first == 0) first = a[i] - b[j];
            ++i;
            ++j;
        }
        if (i < a.size() && is_digit(a[i])) return 1;
        if (j < b.size() && is_digit(b[j])) return -1;
        if (first != 0) return first;
    }
    return 0;
}

// Both parts are views into the text given to split_version, which must outlive this value.
struct DebianVersion {
    std::uint64_t epoch = 0;
    std::string_view upstream;
    std::string_view revision;
};

// Cuts at the first colon and the last dash: "1:2.3-4" gives epoch 1, upstream "2.3" and revision
// "4", while "1.0-2-3" gives upstream "1.0-2" and revision "3". Without a colon the epoch stays 0,
// and without a dash the revision stays empty.
DebianVersion split_version(std::string_view v) {
    DebianVersion out;
    if (auto colon = v.find(':'); colon != std::string_view::npos) {
        std::string_view epoch = v.substr(0, colon);
        std::from_chars(epoch.data(), epoch.data() + epoch.size(), out.epoch);
        v.remove_prefix(colon + 1);
    }
    if (auto dash = v.rfind('-'); dash != std::string_view::npos) {
        out.revision = v.substr(dash + 1);
        v = v.substr(0, dash);
    }
    out.upstream = v;
    return out;
}

// package_helper compares its last argument with these same words, so a change here must be made
// there too.
std::string_view mode_name(WindowsInstallMode mode) {
    switch (mode) {
        case WindowsInstallMode::BasicUi:
            return "basicUi";
        case WindowsInstallMode::Quiet:
            return "quiet";
        case WindowsInstallMode::Passive:
            break;
    }
    return "passive";
}

// The helper's one failure line, then its exit code.
int helper_failed(std::string_view why) {
    platform::write_stderr("E: " + std::string(why) + "\n");
    return 1;
}

}  // namespace

// Each part decides only when the ones before it are equal. An empty revision equals "0", because
// compare_part skips leading zeros: "1.0" and "1.0-0" compare as 0.
int compare_debian_versions(std::string_view a, std::string_view b) {
    DebianVersion x = split_version(a), y = split_version(b);
    // The epochs are unsigned 64-bit numbers, so they are compared rather than subtracted.
    if (x.epoch != y.epoch) return x.epoch < y.epoch ? -1 : 1;
    if (int c = compare_part(x.upstream, y.upstream); c != 0) return c;
    return compare_part(x.revision, y.revision);
}

std::expected<std::optional<std::string>, std::string> installed_version(std::string_view package) {
    auto run = platform::run_and_wait(
        {"dpkg-query", "--show", "--showformat=${db:Status-Status}\t${Version}",
         std::string(package)},
        4096, platform::Keep::Everything);
    // An error means that dpkg could not be asked, which is not the same as a missing package.
    // Callers stop on the error, but treat an empty optional as nothing installed.
    if (!run) return std::unexpected("could not start dpkg-query: " + run.error());
    // Unknown to dpkg, or known but removed: not installed.
    std::string_view out = run->error_output;
    // "installed" and its tab are ten characters, which the substr below removes:
    // "installed\t1.4.0" leaves "1.4.0". A removed package whose settings remain reports
    // "config-files" and so counts as not installed.
    if (run->exit_code != 0 || !out.starts_with("installed\t")) return std::nullopt;
    std::string_view version = trim(trim_right(out.substr(10), "\r\n"));
    if (version.empty()) return std::nullopt;
    return std::string(version);
}

// The order is a contract with package_helper. Once pkexec has taken its own name off, the
// executable is args[0], the flag args[1], the package args[2], the signature args[3], the version
// args[4] and the mode args[5]. The version travels as the release writes it, not in Debian's
// form.
std::vector<std::string> deb_install_command(const std::filesystem::path& executable,
                                             const std::filesystem::path& package,
                                             std::string_view signature, std::string_view version,
                                             WindowsInstallMode mode) {
    // Absolute paths: pkexec wants one for the program, and the helper takes
    // the package for a file, never for a package name.
    return {"pkexec",
            base::path_to_utf8(executable),
            std::string(kPackageHelperFlag),
            base::path_to_utf8(package),
            std::string(signature),
            std::string(version),
            std::string(mode_name(mode))};
}

int package_helper(const std::vector<std::string>& args, const PackageTrust& trust,
                   const PackageHelperPaths& paths) {
    // Run as root on a user's word: any process of the player's can raise
    // this prompt, so nothing its caller says is taken on trust. What is
    // installed is a copy only root can change, of bytes checked here.
    if (args.size() != 6 || args[1] != kPackageHelperFlag)
        return helper_failed("usage: " + std::string(kPackageHelperFlag) +
                             " PACKAGE SIGNATURE VERSION basicUi|passive|quiet");
    const std::string& package = args[2];
    const std::string& signature = args[3];
    const std::string& mode = args[5];
    // An absolute path also cannot be mistaken for an option, since it starts with "/".
    if (package.empty() || package.front() != '/')
        return helper_failed("the package must be given by its absolute path");
    if (signature.empty() || signature.size() > 4096 ||
        signature.find_first_not_of(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="
            "\r\n") != std::string::npos)
        return helper_failed("the package's signature must be Base64 text");
    auto version = base::Version::parse(args[4]);
    if (!version) return helper_failed("the version must be a SemVer version");
    // Built up as the checks pass: the mode may add one flag, and the path of the copy goes last,
    // just before the run.
    std::vector<std::string> command = {paths.apt_get, "install", "--yes", "--no-remove"};
    if (mode == "passive")
        command.push_back("-q");
    else if (mode == "quiet")
        command.push_back("-qq");
    else if (mode != "basicUi")
        return helper_failed("unknown mode " + mode);
    // A build without a key or a package name has nothing to check against, so it refuses before
    // it opens the file.
    if (trust.pubkeys.empty() || trust.package_name.empty())
        return helper_failed("this program has no update key built in");
    // Equality is refused as well, so the same release cannot be installed again this way.
    if (base::compare(*version, trust.current) <= 0)
        return helper_failed("version " + version->to_string() + " is not newer than this " +
                             "program's " + trust.current.to_string());

    // At most 4 GiB. The 64-bit type is needed because the shift would overflow an int.
    auto bytes = platform::read_regular_file(package, std::uint64_t{4} << 30);
    if (!bytes) return helper_failed("the package cannot be read");
    // Filled in by the signature check and used below to tie the signature to one release.
    std::string comment;
    if (auto ok = verify_with_keys(*bytes, nullptr, signature, trust.pubkeys, &comment); !ok)
        return helper_failed("the package's signature: " + ok.error().text());
    const std::string deb_version = debian_version(version->to_string());
    // For version 1.4.0-beta.2 on x86_64 this is the package name followed by
    // "_1.4.0~beta.2_amd64.deb".
    const std::string file = trust.package_name + "_" + deb_version + "_" +
                             std::string(debian_architecture(build_arch())) + ".deb";
    // A valid signature alone shows only that the key signed these bytes. Matching the file name
    // and version in its comment keeps an older signed package from being passed off as the
    // version in args[4].
    if (!signed_for(comment, version->to_string(), file, CommentFields::Required))
        return helper_failed("the package's signature was not made for " + file);
    auto control = check_deb(*bytes, trust.package_name, build_arch());
    if (!control)
        return helper_failed("the package is not " + trust.package_name + " for " +
                             std::string(build_arch()));
    // Ties the package's own version to the one checked above, so the comparison with dpkg's
    // version below can use the control field.
    if (control->version != deb_version)
        return helper_failed("the package is version " + control->version + ", not " + deb_version);
    auto installed = installed_version(trust.package_name);
    if (!installed) return helper_failed(installed.error());
    // dpkg may hold a newer release than the program now running, so passing the test against
    // trust.current is not enough. With nothing installed, this test is skipped.
    if (*installed && compare_debian_versions(control->version, **installed) <= 0)
        return helper_failed("version " + control->version + " is not newer than the installed " +
                             **installed);

    // mkdtemp replaces the X's in place and creates the folder under that new name, so the string
    // must be writable, and `folder` names the real folder afterwards.
    std::string folder = base::path_to_utf8(paths.staging / "duskhollow-package-XXXXXX");
    if (::mkdtemp(folder.data()) == nullptr)
        return helper_failed("cannot make a folder for the package");
    // Readable for apt's own download user; writable by its owner alone.
    ::chmod(folder.c_str(), 0755);
    const std::filesystem::path copy = std::filesystem::path(folder) / "package.deb";
    // Writes the bytes already in memory instead of reading `package` again, because its owner
    // could replace that file after the checks.
    auto written = platform::write_new_file(copy, *bytes);
    if (written) ::chmod(copy.c_str(), 0644);
    // Remains 1 unless apt-get actually ran, so the failure branches only have to write their
    // line.
    int code = 1;
    if (!written) {
        helper_failed("cannot copy the package");
    } else {
        command.push_back(copy.string());
        auto run = platform::run_and_wait(command);
        if (!run) {
            helper_failed("could not start apt-get: " + run.error());
        } else {
            // Passed on so that install_deb, which captures this process's error output, can pick
            // the reason out of it with package_tool_reason.
            platform::write_stderr(run->error_output);
            code = run->exit_code;
        }
    }
    // The error_code form does not throw on a file system error, so a failed cleanup leaves
    // apt-get's exit code as the answer.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    return code;
}

// Keeps the first non-empty line and the last one that starts with "E: ". From "Reading lists",
// "E: one" and "E: two" it picks "E: two"; without an "E: " line it picks "Reading lists".
std::string package_tool_reason(std::string_view output, int exit_code) {
    std::string_view first, last_error;
    for (std::string_view rest = output; !rest.empty();) {
        auto nl = rest.find('\n');
        std::string_view line = trim(trim_right(rest.substr(0, nl), "\r"));
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty()) continue;
        if (first.empty()) first = line;
        if (line.starts_with("E: ")) last_error = line;
    }
    std::string_view chosen = !last_error.empty() ? last_error : first;
    if (chosen.empty()) return "the package tool ended with code " + std::to_string(exit_code);
    // One printable line, whatever the tool wrote.
    std::string out;
    // The cut at 500 bytes may fall inside a multi-byte character, and the tool may write bytes
    // that are not UTF-8, so the result goes through to_utf8_lossy. Control characters become
    // spaces.
    for (char c : chosen.substr(0, 500))
        out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
    return base::to_utf8_lossy({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
}

// A coroutine that holds references: `update` and `verified` must both live until it finishes,
// which includes the wait for the password prompt.
asio::awaitable<std::expected<LaunchPlan, UpdateError>> install_deb(
    const AvailableUpdate& update, platform::UnnamedFile& verified) {
    const CarriedSettings& c = update.carried;
    auto bytes = verified.bytes();
    if (!bytes) co_return std::unexpected(UpdateError::io(bytes.error()));
    // Read once: the data member is decompressed through to its end.
    auto control = check_deb(*bytes, c.package_name, build_arch());
    if (!control) co_return std::unexpected(control.error());
    // The offered version is the manifest's, which nobody signed; the
    // package says which release it is. Another one is not installed.
    if (control->version != debian_version(update.version))
        co_return std::unexpected(
            UpdateError::of(UpdateErrorKind::SignatureCheck, signature_text::verification_failed));
    // apt-get "installs" a package that is already there by doing nothing
    // and succeeding: a password would be asked for at every start.
    auto before = installed_version(c.package_name);
    if (!before) co_return std::unexpected(UpdateError::io(before.error()));
    if (*before && compare_debian_versions(control->version, **before) <= 0)
        co_return std::unexpected(UpdateError::io("package installation refused: version " +
                                                  control->version +
                                                  " is not newer than the installed " + **before));

    auto temp = platform::temp_dir();
    if (!temp) co_return std::unexpected(UpdateError::io(temp.error()));
    auto folder = create_working_folder(*temp, c.app_name, update.version);
    if (!folder) co_return std::unexpected(folder.error());
    auto package = installer_file(*folder, update, ".deb");
    // The file has no name until the checks above have passed. It needs one now because the helper
    // is another process and opens it by path.
    if (auto ok = verified.name_as(package); !ok)
        co_return std::unexpected(UpdateError::io(ok.error()));

    std::vector<std::string> command = deb_install_command(c.executable, package, update.signature,
                                                           update.version, c.install_mode);
    // Captures its own copy of the command, since it runs on another thread while this coroutine
    // is suspended.
    auto run = [command] { return platform::run_and_wait(command); };
    auto outcome =
        co_await host::on_own_thread<std::expected<platform::ProcessResult, std::string>>(
            std::move(run));
    if (!outcome)
        co_return std::unexpected(UpdateError::io("could not start pkexec: " + outcome.error()));
    // Covers a refused or dismissed prompt as well as the helper's own 1 and apt-get's code.
    if (outcome->exit_code != 0)
        co_return std::unexpected(
            UpdateError::io("package installation failed: " +
                            package_tool_reason(outcome->error_output, outcome->exit_code)));

    auto after = installed_version(c.package_name);
    if (!after) co_return std::unexpected(UpdateError::io(after.error()));
    // Exit code 0 alone is not taken as proof of an install. The versions are compared by Debian's
    // rules, not as text, so two spellings of one version still match.
    if (!*after || compare_debian_versions(**after, control->version) != 0)
        co_return std::unexpected(UpdateError::io(
            "package installation failed: the installed version is " +
            (*after ? **after : std::string("none")) + ", not " + control->version));

    LaunchPlan plan{LaunchPlan::How::Direct, base::path_to_utf8(c.executable), {}, {}};
    // The first argument is the program itself, which the plan already names, so {"game",
    // "--windowed"} passes on only "--windowed". The emptiness test keeps begin() + 1 within
    // range.
    if (c.current_args && !c.current_args->empty())
        plan.args.assign(c.current_args->begin() + 1, c.current_args->end());
    co_return plan;
}

}  // namespace dh::update
