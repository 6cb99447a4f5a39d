/*
 * Wraps the Win32 file calls behind portable signatures: finding system folders, creating and
 * reading files, and a scratch file that can later be given a real name. Failures come back as the
 * system's error text, except in the whole-file read, which just yields nothing. The scratch file
 * is created already marked for deletion, filled by appending and read through a mapped view made
 * on demand. Its handle, logical size and view are shared by its methods, so those that change the
 * file drop the view first. Naming it lifts the deletion mark, renames it and ends the object's
 * use.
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
    // Looked up at run time and only once; where the lookup gives null, GetTempPathW answers
    // instead, so the program does not depend on the newer export to load.
    static const auto get_temp_path2 =
        system_function<GetTempPath2WFn>(L"kernel32.dll", "GetTempPath2W");
    wchar_t buf[MAX_PATH + 1];
    DWORD n = get_temp_path2 != nullptr ? get_temp_path2(MAX_PATH + 1, buf)
                                        : GetTempPathW(MAX_PATH + 1, buf);
    // Zero signals failure. On success `n` counts characters without the terminator, which is why
    // the string is built from `buf` and `n`.
    if (n == 0) return std::unexpected(error_text(GetLastError()));
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(std::wstring(buf, n)), ec);
    if (ec) return std::unexpected(ec.message());
    return abs;
}

// True means this call made the directory, false that the name was already taken, possibly by a
// plain file. A caller that needs a directory of its own must therefore treat false as a refusal,
// not as success.
std::expected<bool, std::string> create_new_directory(const std::filesystem::path& path) {
    if (CreateDirectoryW(path.c_str(), nullptr)) return true;
    DWORD e = GetLastError();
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
        // WriteFile takes a 32-bit count, and a bare cast of exactly 4 GiB would give 0. Capped at
        // 1 GiB a call, a 2.5 GiB span goes out as 1, 1 and 0.5 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
            std::string err = error_text(GetLastError());
            CloseHandle(h);
            return std::unexpected(err);
        }
        done += n;
    }
    // A failed close is reported as a failed write, so success is returned only after the handle
    // has closed properly.
    if (!CloseHandle(h)) return std::unexpected(error_text(GetLastError()));
    return {};
}

// Nothing is returned for a file that can't be opened, isn't regular or exceeds `limit`. An empty
// file is different: it gives a present but empty vector.
std::optional<std::vector<std::uint8_t>> read_regular_file(const std::filesystem::path& path,
                                                           std::uint64_t limit) {
    // The link itself, not what it points at; a pipe or device is refused by type.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    std::optional<std::vector<std::uint8_t>> out;
    BY_HANDLE_FILE_INFORMATION info{};
    // Backup semantics let a directory open too, so directories and reparse points are turned away
    // here by their attributes.
    if (GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
        const std::uint64_t size =
            (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (size <= limit) {
            // One byte more than the file says: a file that grew shows it.
            std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
            std::size_t done = 0;
            for (;;) {
                DWORD n = 0;
                DWORD chunk =
                    static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
                if (!ReadFile(h, bytes.data() + done, chunk, &n, nullptr) || n == 0) break;
                done += n;
                if (done == bytes.size()) break;
            }
            // With a reported size of 10 the buffer holds 11. Reading 10 and then 0 bytes passes;
            // filling all 11 means the file outgrew its size, and the result stays empty.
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
        // The shell's buffer has to be released after a failure as well; freeing null does
        // nothing.
        CoTaskMemFree(path);
        return std::unexpected(hresult_text(hr));
    }
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    return out;
}

// Several portable folders share one Windows folder: Cache and LocalData are both local app data,
// Config and Data both roaming. Null marks those with no counterpart, which known_folder() turns
// into an error.
const KNOWNFOLDERID* folder_id(KnownFolder folder) {
    switch (folder) {
        case KnownFolder::Audio:
            return &FOLDERID_Music;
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

namespace {

HANDLE as_handle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

// Sets or lifts the mark that removes the file when its handle closes. The handle must have been
// opened with DELETE access.
bool set_disposition(HANDLE h, bool delete_it) {
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = delete_it ? TRUE : FALSE;
    return SetFileInformationByHandle(h, FileDispositionInfo, &info, sizeof info) != 0;
}

}  // namespace

std::expected<UnnamedFile, std::string> UnnamedFile::create(const std::filesystem::path& folder) {
    // Windows has no file without a name: this one is shared with nobody and
    // marked for deletion at once, which no other open gets past. Temporary:
    // the system need not hurry its bytes to the disk.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path path = folder / unnamed_candidate();
        HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD e = GetLastError();
            // Only a name collision earns another try; other errors, such as a missing folder,
            // would just repeat.
            if (e == ERROR_FILE_EXISTS) continue;
            return std::unexpected(error_text(e));
        }
        if (!set_disposition(h, true)) {
            std::string err = error_text(GetLastError());
            // Closed before the delete by name, since a handle that shares nothing would block it.
            CloseHandle(h);
            DeleteFileW(path.c_str());
            return std::unexpected(err);
        }
        UnnamedFile file;
        file.handle_ = reinterpret_cast<std::intptr_t>(h);
        return file;
    }
    return std::unexpected(error_text(ERROR_FILE_EXISTS));
}

void UnnamedFile::unmap() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    view_ = nullptr;
}

// Can be called repeatedly: -1 stands for no handle, and the other methods test for it. If the
// deletion mark is still set, closing removes the file.
void UnnamedFile::close() {
    unmap();
    if (handle_ != -1) CloseHandle(as_handle(handle_));
    handle_ = -1;
}

std::expected<void, std::string> UnnamedFile::append(std::span<const std::uint8_t> bytes) {
    if (handle_ == -1) return std::unexpected(error_text(ERROR_INVALID_HANDLE));
    // An old view would cover only the earlier length, so it goes now and bytes() maps the file
    // afresh. Spans handed out before this point dangle.
    unmap();
    // Written at the end of what is there, wherever the file pointer is.
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(size_);
    if (!SetFilePointerEx(as_handle(handle_), end, nullptr, FILE_BEGIN))
        return std::unexpected(error_text(GetLastError()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(as_handle(handle_), bytes.data() + done, chunk, &n, nullptr) || n == 0) {
            std::string err = error_text(GetLastError());
            // Nothing half-written is ever read back as the file.
            clear();
            return std::unexpected(err);
        }
        done += n;
    }
    // Advanced only once the whole span is written, so `size_` never counts part of an append.
    size_ += bytes.size();
    return {};
}

std::expected<void, std::string> UnnamedFile::clear() {
    if (handle_ == -1) return std::unexpected(error_text(ERROR_INVALID_HANDLE));
    // Windows refuses to truncate a file while a view of it is mapped.
    unmap();
    size_ = 0;
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(as_handle(handle_), start, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(as_handle(handle_)))
        return std::unexpected(error_text(GetLastError()));
    return {};
}

// The span points into the mapping and lasts only until the next append(), clear(), name_as() or
// close(). Repeated calls reuse the same view.
std::expected<std::span<const std::uint8_t>, std::string> UnnamedFile::bytes() const {
    if (handle_ == -1) return std::unexpected(error_text(ERROR_INVALID_HANDLE));
    // An empty file can't be mapped, so it is answered without trying.
    if (size_ == 0) return std::span<const std::uint8_t>{};
    if (view_ == nullptr) {
        HANDLE section =
            CreateFileMappingW(as_handle(handle_), nullptr, PAGE_READONLY, 0, 0, nullptr);
        if (section == nullptr) return std::unexpected(error_text(GetLastError()));
        // The view keeps the section alive.
        void* view = MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0);
        // Read before CloseHandle, which could overwrite the error.
        DWORD e = GetLastError();
        CloseHandle(section);
        if (view == nullptr) return std::unexpected(error_text(e));
        view_ = view;
    }
    return std::span(static_cast<const std::uint8_t*>(view_), static_cast<std::size_t>(size_));
}

std::expected<void, std::string> UnnamedFile::name_as(const std::filesystem::path& path) {
    if (handle_ == -1) return std::unexpected(error_text(ERROR_INVALID_HANDLE));
    unmap();
    HANDLE h = as_handle(handle_);
    // An installer like any other, once named.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    std::expected<void, std::string> out;
    const std::wstring& name = path.native();
    // FILE_RENAME_INFO ends in a variable-length name, so struct and name share one buffer.
    // FileNameLength is in bytes without the terminator: a 10-character path gives 20.
    std::vector<std::uint8_t> rename(sizeof(FILE_RENAME_INFO) +
                                     (name.size() + 1) * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(rename.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::copy(name.begin(), name.end(), info->FileName);
    info->FileName[name.size()] = L'\0';
    // The order matters: a file still marked for deletion can't be renamed, so the mark is lifted
    // first. An existing file at `path` is not replaced and makes the rename fail.
    if (!SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic) ||
        !set_disposition(h, false) ||
        !SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(rename.size()))) {
        out = std::unexpected(error_text(GetLastError()));
        // Gone again when it closes below.
        set_disposition(h, true);
    }
    // Closed on success and failure alike, so the object can't be used afterwards and a failed
    // naming can't be retried on it.
    close();
    return out;
}

}  // namespace dh::platform
