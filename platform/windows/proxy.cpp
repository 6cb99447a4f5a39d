#include "platform/proxy.hpp"

// windows.h comes before the other system headers.
#include "platform/windows/wide.hpp"

#include <winhttp.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

namespace dh::platform {
namespace {

// What WinHTTP hands out is freed with GlobalFree.
struct Global {
    LPWSTR text = nullptr;
    ~Global() {
        if (text != nullptr) GlobalFree(text);
    }
    std::string utf8() const { return text != nullptr ? to_utf8(text) : std::string(); }
};

struct Session {
    HINTERNET h = nullptr;
    ~Session() {
        if (h != nullptr) WinHttpCloseHandle(h);
    }
};

struct Answer {
    std::optional<std::string> proxy;
    bool direct = false;  // the script said DIRECT
    std::string error;    // neither: why
};

Answer ask_script(const std::optional<std::wstring>& script, const std::string& url,
                  const std::string& scheme, std::chrono::milliseconds limit) {
    Session session;
    session.h = WinHttpOpen(L"duskhollow-updater", WINHTTP_ACCESS_TYPE_NO_PROXY,
                            WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (session.h == nullptr) return {std::nullopt, false, error_text(GetLastError())};
    const int ms = static_cast<int>(std::clamp<long long>(limit.count(), 1000, 60000));
    WinHttpSetTimeouts(session.h, ms, ms, ms, ms);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (script) {
        options.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = script->c_str();
    } else {
        options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring wide_url = to_wide(url);
    if (!WinHttpGetProxyForUrl(session.h, wide_url.c_str(), &options, &info))
        return {std::nullopt, false, error_text(GetLastError())};
    Global proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || proxy.text == nullptr)
        return {std::nullopt, true, {}};
    // "PROXY a:1; DIRECT" comes back as "a:1"; the first entry serves.
    auto first = manual_proxy_for(proxy.utf8(), scheme);
    return {first, !first, {}};
}

}  // namespace

std::expected<std::optional<std::string>, std::string> system_proxy(
    const base::Url& target, std::chrono::milliseconds limit) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
    // Unreadable settings mean none: the connection goes direct, as the
    // system's own clients would.
    if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return std::nullopt;
    Global auto_url{ie.lpszAutoConfigUrl}, manual{ie.lpszProxy}, bypass{ie.lpszProxyBypass};
    const std::string url = target.text(), scheme = target.scheme(), host = target.host();

    if (ie.fAutoDetect || auto_url.text != nullptr) {
        const std::optional<std::wstring> script =
            auto_url.text != nullptr ? std::optional<std::wstring>(auto_url.text) : std::nullopt;
        // On a thread of its own, waited for with a deadline: WinHTTP does
        // not bound every step of fetching and running a script itself.
        auto result = std::make_shared<std::promise<Answer>>();
        auto answer = result->get_future();
        std::thread([result, script, url, scheme, limit] {
            result->set_value(ask_script(script, url, scheme, limit));
        }).detach();
        if (answer.wait_for(limit) != std::future_status::ready) {
            if (script)
                return std::unexpected("the proxy configuration script " + auto_url.utf8() +
                                       " failed: it did not answer in time");
        } else if (auto found = answer.get(); found.proxy || found.direct) {
            return found.proxy;
        } else if (script) {
            // A script the user named that fails is a failure. No WPAD on
            // this network is the usual case at home: the manual setting,
            // else a direct connection.
            return std::unexpected("the proxy configuration script " + auto_url.utf8() +
                                   " failed: " + found.error);
        }
    }
    if (manual.text == nullptr) return std::nullopt;
    if (bypass.text != nullptr && proxy_bypassed(bypass.utf8(), host)) return std::nullopt;
    return manual_proxy_for(manual.utf8(), scheme);
}

}  // namespace dh::platform
