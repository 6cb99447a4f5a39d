#include "platform/fs.hpp"

// windows.h comes before the other system headers.
#include "platform/windows/wide.hpp"

#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>

namespace dh::platform {

std::expected<std::filesystem::path, std::string> temp_dir() {
    using GetTempPath2WFn = DWORD(WINAPI*)(DWORD, LPWSTR);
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
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
        DWORD n = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr)) {
            std::string err = error_text(GetLastError());
            CloseHandle(h);
            return std::unexpected(err);
        }
        done += n;
    }
    if (!CloseHandle(h)) return std::unexpected(error_text(GetLastError()));
    return {};
}

std::expected<std::filesystem::path, std::string> local_data_dir() {
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &path);
    if (FAILED(hr)) {
        CoTaskMemFree(path);
        return std::unexpected(error_text(static_cast<DWORD>(hr)));
    }
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    return out;
}

}  // namespace dh::platform

namespace dh::platform {

std::expected<std::filesystem::path, std::string> known_folder(KnownFolder folder) {
    const KNOWNFOLDERID* id = nullptr;
    switch (folder) {
        case KnownFolder::Audio:
            id = &FOLDERID_Music;
            break;
        case KnownFolder::Cache:
        case KnownFolder::LocalData:
            id = &FOLDERID_LocalAppData;
            break;
        case KnownFolder::Config:
        case KnownFolder::Data:
            id = &FOLDERID_RoamingAppData;
            break;
        case KnownFolder::Document:
            id = &FOLDERID_Documents;
            break;
        case KnownFolder::Download:
            id = &FOLDERID_Downloads;
            break;
        case KnownFolder::Picture:
            id = &FOLDERID_Pictures;
            break;
        case KnownFolder::Public:
            id = &FOLDERID_Public;
            break;
        case KnownFolder::Video:
            id = &FOLDERID_Videos;
            break;
        case KnownFolder::Desktop:
            id = &FOLDERID_Desktop;
            break;
        case KnownFolder::Font:
            id = &FOLDERID_Fonts;
            break;
        case KnownFolder::Home:
            id = &FOLDERID_Profile;
            break;
        case KnownFolder::Template:
            id = &FOLDERID_Templates;
            break;
        case KnownFolder::Executable:
        case KnownFolder::Runtime:
            break;
    }
    if (id == nullptr) return std::unexpected(std::string("Windows has no such folder"));
    PWSTR path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(*id, 0, nullptr, &path);
    if (FAILED(hr)) {
        CoTaskMemFree(path);
        return std::unexpected(error_text(static_cast<DWORD>(hr)));
    }
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    return out;
}

}  // namespace dh::platform
