#include "host/webview.hpp"

#include "base/http_status.hpp"

namespace dh::host {

WebResponse bad_request() {
    return WebResponse{400, {}, {}};
}

std::expected<std::string, std::string> browser_arguments(const context::WindowSettings& window) {
    // A text given by the window replaces ours whole: neither our switches nor the proxy are
    // added, and the proxy is not checked.
    if (window.additional_browser_args) return *window.additional_browser_args;
    std::string args =
        "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection"
        " --autoplay-policy=no-user-gesture-required";
    if (const auto& proxy = window.proxy_url) {
        const std::string scheme = proxy->scheme();
        if (scheme != "http" && scheme != "socks5") return std::unexpected("Invalid proxy url");
        const std::string port = proxy->port().value_or(scheme == "http" ? "80" : "1080");
        args.append(" --proxy-server=").append(scheme).append("://");
        args.append(proxy->host()).append(":").append(port);
    }
    return args;
}

std::string_view reason_phrase(int status) {
    return base::reason_phrase(status).value_or("OK");
}

}  // namespace dh::host
