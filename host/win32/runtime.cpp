// The WebView2 loader beside the executable, the runtime it finds
// installed, and the dialog for a runtime (or a loader) that is missing or
// too old.

#include "host/win32/win32.hpp"
// After windows.h.
#include <commctrl.h>
#include <shellapi.h>

#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

constexpr wchar_t kDownloadPage[] =
    L"https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

using GetVersionFn = HRESULT(STDAPICALLTYPE*)(PCWSTR, LPWSTR*);

// The leading dotted numbers of a version text ("143.0.3650.58 beta").
std::vector<unsigned long> version_numbers(const std::wstring& text) {
    std::vector<unsigned long> out;
    std::size_t at = 0;
    auto digit = [&] { return at < text.size() && text[at] >= L'0' && text[at] <= L'9'; };
    while (digit()) {
        unsigned long n = 0;
        while (digit() && n < 100000000) n = n * 10 + static_cast<unsigned long>(text[at++] - L'0');
        out.push_back(n);
        if (at >= text.size() || text[at] != L'.') break;
        ++at;
    }
    return out;
}

// `link`, when given, opens in the default browser; the dialog stays.
void show_runtime_dialog(const std::wstring& content, bool link) {
    TASKDIALOGCONFIG config{};
    config.cbSize = sizeof config;
    config.dwFlags = (link ? TDF_ENABLE_HYPERLINKS : 0) | TDF_ALLOW_DIALOG_CANCELLATION;
    config.dwCommonButtons = TDCBF_OK_BUTTON;
    config.pszWindowTitle = L"Error";
    config.pszMainIcon = TD_ERROR_ICON;
    config.pszContent = content.c_str();
    config.pfCallback = [](HWND, UINT notification, WPARAM, LPARAM lp, LONG_PTR) -> HRESULT {
        if (notification == TDN_HYPERLINK_CLICKED)
            ShellExecuteW(nullptr, nullptr, reinterpret_cast<LPCWSTR>(lp), nullptr, nullptr,
                          SW_SHOWNORMAL);
        return S_OK;
    };
    TaskDialogIndirect(&config, nullptr, nullptr, nullptr);  // a failure to show is ignored
}

std::wstring download_link() {
    return std::wstring(L"<A HREF=\"") + kDownloadPage + L"\">" + kDownloadPage + L"</A>";
}

}  // namespace

// The SDK's loader, beside the executable and nowhere else: a DLL of that
// name found on the search path must not run in this process.
HMODULE webview_loader() {
    static const HMODULE module = [] {
        std::wstring path(MAX_PATH, L'\0');
        DWORD n = 0;
        while ((n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()))) ==
               path.size())
            path.resize(path.size() * 2);
        path.resize(n);
        path.resize(path.find_last_of(L"\\/") + 1);
        path += L"WebView2Loader.dll";
        return LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }();
    return module;
}

Runtime find_runtime() {
    Runtime out;
    if (webview_loader() == nullptr) {
        out.found = Runtime::Found::NoLoader;
        return out;
    }
    auto get = loader_function<GetVersionFn>("GetAvailableCoreWebView2BrowserVersionString");
    if (get == nullptr) {
        out.found = Runtime::Found::NoLoader;  // a loader that is not the SDK's
        return out;
    }
    LPWSTR version = nullptr;
    const HRESULT hr = get(nullptr, &version);
    if (FAILED(hr) || version == nullptr) {
        CoTaskMemFree(version);
        return out;
    }
    const std::wstring found = version;
    out.version = take(version);
    // A text that is not a version is left for environment creation to judge.
    const auto have = version_numbers(found);
    out.found = !have.empty() && have < version_numbers(kTargetVersion) ? Runtime::Found::TooOld
                                                                        : Runtime::Found::Usable;
    return out;
}

std::string refuse_runtime(const Runtime& runtime) {
    switch (runtime.found) {
        case Runtime::Found::NoLoader:
            // A broken install: the runtime would not mend it.
            show_runtime_dialog(
                L"WebView2Loader.dll is missing from the program's folder.\n\n"
                L"Reinstall the program to put it back.\n",
                false);
            return "WebView2Loader.dll is missing from the program's folder, reinstall the "
                   "program";
        case Runtime::Found::TooOld:
            show_runtime_dialog(
                L"The installed WebView2 Runtime (version " + platform::to_wide(runtime.version) +
                    L") is older than this program needs (version " + kTargetVersion +
                    L" or newer).\n\nUpdate it, or download it "
                    L"from " +
                    download_link() + L"\n",
                true);
            return "The webview runtime " + runtime.version + " is too old, version " +
                   platform::to_utf8(kTargetVersion) + " or newer is needed";
        case Runtime::Found::Missing:
        case Runtime::Found::Usable:
            break;
    }
    // A runtime installed for one user only is not found from another.
    show_runtime_dialog(
        L"Could not find the WebView2 Runtime.\n\nMake sure it is installed or "
        L"download it from " +
            download_link() +
            L"\n\nYou may have it installed on another user account, but it is not "
            L"available for this one.\n",
        true);
    return "Could not find the webview runtime, make sure it is installed";
}

}  // namespace dh::host::win32
