/*
 * Locates the temporary and known folders, and creates, writes and reads files through the Win32
 * API. Most failures come back as system error text, while read_regular_file gives no reason when
 * it answers nothing. create_new_directory and write_new_file leave the check for an existing name
 * to the creating call itself, so two processes cannot both believe they made it. local_data_dir
 * and known_folder both end in shell_folder, with folder_id choosing the Windows folder for the
 * latter.
 */
#include "platform/fs.hpp"

// windows.h comes before the other system headers.
#include "platform/windows/wide.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>

namespace dh::platform {

std::expected<std::filesystem::path, std::string> temp_dir() {
    using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);
    // Looked up once, at run time, because older Windows versions lack GetTempPath2W; a null
    // result selects GetTempPathW instead.
    static const auto get_temp_path2 =
        system_function<GetTempPath2WFn>(L"kernel32.dll", "GetTempPath2W");
    wchar_t buf[MAX_PATH + 1];
    DWORD n = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buf)
                                        : GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0) return std::unexpected(error_text(GetLastError()));
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(std::wstring(buf, n)), ec);
    if (ec) return std::unexpected(ec.message());
    return abs;
}

std::expected<bool, std::string> create_new_directory(const std::filesystem::path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD e = GetLastError();
    // False means the name is taken, possibly by a file, not that a directory is there.
    if (e == ERROR_ALREADY_EXISTS) return false;
    return std::unexpected(error_text(e));
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path,
                                                std::span<const std::uint8_t> bytes) {
    // CREATE_NEW refuses any existing name, a link included.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(error_text(GetLastError()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit count, so large data goes in pieces of at most 1 GiB: 2.5 GiB
        // takes writes of 1, 1 and 0.5.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
            // The error text is taken before CloseHandle, which may overwrite the last error.
            std::string err = error_text(GetLastError());
            CloseHandle(h);
            return std::unexpected(err);
        }
        done += n;
    }
    if (!CloseHandle(h)) return std::unexpected(error_text(GetLastError()));
    return {};
}

std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t limit) {
    // The link itself, not what it points at; a pipe or device is refused by type.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> out;
    BY_HANDLE_FILE_INFORMATION info{};
    // The checks use the open handle, so the file examined is the one read even if the path is
    // replaced meanwhile. Backup semantics let directories open, hence the attribute test.
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        // The size arrives in two 32-bit halves: high 1 and low 5 make 4294967301.
        const std::uint64_t size =
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        // Tested before the buffer is allocated, so `limit` also bounds the memory used.
        if (size <= limit) {
            // One byte more than the file says: a file that grew shows it.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
            std::size_t done = 0;
            for (;;) {
                DWORD n = 0;
                DWORD chunk =
                    static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
                // A successful read of zero bytes is the end of the file.
                if (!ReadFile(h, bytes.data() + done, chunk, &n, nullptr) || n == 0) break;
                done += n;
                if (done == bytes.size()) break;
            }
            // For a 10-byte file the buffer holds 11: reading 11 means it grew, and nothing is
            // returned; a shorter count trims the buffer to what was read.
            if (done <= size) {
                bytes.resize(done);
                out = std::move(bytes);
            }
        }
    }
    CloseHandle(h);
    return out;
}

namespace {

std::expected<std::filesystem::path, std::string> shell_folder(const KNOWNFOLDERID& id) {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, 0, nullptr, &path);
    if (FAILED(hr)) {
        // The shell requires this release even when the call failed; CoTaskMemFree accepts null.
        CoTaskMemFree(path);
        return std::unexpected(hresult_text(hr));
    }
    // The path is copied before the shell's buffer is freed.
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    return out;
}

const KNOWNFOLDERID* folder_id(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::Audio:
            return &FOLDERID_Music;
        // Cache and LocalData give the same folder, as do Config and Data below, so callers must
        // not rely on them being distinct.
        case KnownFolder::Cache:
        case KnownFolder::LocalData:
            return &FOLDERID_LocalAppData;
        case KnownFolder::Config:
        case KnownFolder::Data:
            return &FOLDERID_RoamingAppData;
        case KnownFolder::Document:
            return &FOLDERID_Documents;
        case KnownFolder::Download:
            return &FOLDERID_Downloads;
        case KnownFolder::Picture:
            return &FOLDERID_Pictures;
        case KnownFolder::Public:
            return &FOLDERID_Public;
        case KnownFolder::Video:
            return &FOLDERID_Videos;
        case KnownFolder::Desktop:
            return &FOLDERID_Desktop;
        case KnownFolder::Font:
            return &FOLDERID_Fonts;
        case KnownFolder::Home:
            return &FOLDERID_Profile;
        case KnownFolder::Template:
            return &FOLDERID_Templates;
        case KnownFolder::Executable:
        case KnownFolder::Runtime:
            break;
    }
    // Null stands for a folder Windows has no counterpart for; known_folder must test it before
    // dereferencing.
    return nullptr;
}

}  // namespace

std::expected<std::filesystem::path, std::string> local_data_dir() {
    return shell_folder(FOLDERID_LocalAppData);
}

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder) {
    const KNOWNFOLDERID* id = folder_id(folder);
    if (id == nullptr) return std::unexpected(std::string("Windows has no such folder"));
    return shell_folder(*id);
}

}  // namespace dh::platform
