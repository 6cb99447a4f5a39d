// Carries requests of the web view's own origins to the portable handlers.
// WebView2 cannot register a custom scheme here, so each scheme becomes an
// intercepted ".localhost" host; its requests are rewritten back to the
// scheme form by the handlers themselves.

#include "host/win32/win32.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {

std::vector<std::wstring> scheme_filters(const WebViewSetup& setup, bool https) {
    std::vector<std::wstring> filters;
    for (const SchemeBinding& scheme : setup.schemes)
        filters.push_back(platform::to_wide((https ? "https://" : "http://") + scheme.name + ".*"));
    return filters;
}

}  // namespace dh::host::win32
