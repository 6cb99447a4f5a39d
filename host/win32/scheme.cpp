// Carries requests of the web view's own origins to the portable handlers,
// and their answers back to the engine. The local pages' scheme becomes an
// intercepted ".localhost" host, whose requests the handlers rewrite back to
// the scheme form; the bridge's is a scheme registered with the environment.

#include "host/win32/win32.hpp"
// After windows.h.
#include <shlwapi.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "platform/diagnostics.hpp"
#include "platform/windows/wide.hpp"

namespace dh::host::win32 {
namespace {

using RequestHandler = Callback<ICoreWebView2WebResourceRequestedEventHandler,
                                IID_ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                ICoreWebView2WebResourceRequestedEventArgs*>;

std::optional<WebRequest> convert(ICoreWebView2WebResourceRequest* request) {
    WebRequest out;
    LPWSTR text = nullptr;
    if (FAILED(request->get_Uri(&text))) return std::nullopt;
    out.url = take(text);
    text = nullptr;
    if (FAILED(request->get_Method(&text))) return std::nullopt;
    out.method = take(text);
    ComPtr<ICoreWebView2HttpRequestHeaders> headers;
    ComPtr<ICoreWebView2HttpHeadersCollectionIterator> it;
    if (SUCCEEDED(request->get_Headers(&headers)) && headers &&
        SUCCEEDED(headers->GetIterator(&it)) && it) {
        BOOL has = FALSE;
        while (SUCCEEDED(it->get_HasCurrentHeader(&has)) && has) {
            LPWSTR name = nullptr, value = nullptr;
            if (SUCCEEDED(it->GetCurrentHeader(&name, &value)))
                out.headers.emplace_back(take(name), take(value));
            BOOL more = FALSE;
            if (FAILED(it->MoveNext(&more)) || !more) break;
        }
    }
    // Read only when a handler asks, as far as it allows.
    ComPtr<IStream> body;
    const HRESULT content = request->get_Content(&body);
    if (FAILED(content) || !body) {
        // The engine passes on no stream for some bodies (a Blob's, a
        // form's). A JSON call always has one, so it fails rather than run
        // with nothing; an empty body of bytes looks the same as none.
        const bool json = std::ranges::any_of(out.headers, [](const auto& h) {
            return base::equal_ignoring_ascii_case(h.first, "Content-Type") &&
                   h.second.starts_with("application/json");
        });
        if (FAILED(content) || (json && out.method != "GET" && out.method != "HEAD"))
            out.read_body =
                [](std::size_t) -> std::expected<std::vector<std::uint8_t>, std::string> {
                return std::unexpected("The request body did not reach the program");
            };
    } else {
        out.read_body =
            [body](std::size_t limit) -> std::expected<std::vector<std::uint8_t>, std::string> {
            std::vector<std::uint8_t> bytes;
            std::uint8_t buffer[65536];
            while (true) {
                ULONG n = 0;
                const HRESULT hr = body->Read(buffer, sizeof buffer, &n);
                if (FAILED(hr)) return std::unexpected("could not read the request body");
                if (bytes.size() + n > limit)
                    return std::unexpected(base::body_too_large("request", limit));
                bytes.insert(bytes.end(), buffer, buffer + n);
                if (hr == S_FALSE || n == 0) return bytes;
            }
        };
    }
    return out;
}

// The scheme whose host ("vireo.localhost" for "vireo") the URL names.
const SchemeBinding* binding_for(const WebViewSetup& setup, std::string_view url) {
    const auto start = url.find("://");
    if (start == std::string_view::npos) return nullptr;
    const std::string_view rest = url.substr(start + 3);
    auto same = [](std::string_view a, std::string_view b) {
        return CompareStringOrdinal(platform::to_wide(a).c_str(), -1, platform::to_wide(b).c_str(),
                                    -1, TRUE) == CSTR_EQUAL;
    };
    for (const SchemeBinding& b : setup.schemes) {
        // "ipc://localhost/...": a scheme of its own.
        if (b.own_scheme) {
            if (same(url.substr(0, start), b.name) && rest.starts_with("localhost/")) return &b;
            continue;
        }
        const std::size_t n = b.name.size();
        if (rest.size() > n && rest[n] == '.' &&
            CompareStringOrdinal(platform::to_wide(rest.substr(0, n)).c_str(), -1,
                                 platform::to_wide(b.name).c_str(), -1, TRUE) == CSTR_EQUAL)
            return &b;
    }
    return nullptr;
}

void finish(ICoreWebView2Environment* environment, ICoreWebView2WebResourceRequestedEventArgs* args,
            const WebResponse& r) {
    ComPtr<IStream> stream = adopt(SHCreateMemStream(r.body.empty() ? nullptr : r.body.data(),
                                                     static_cast<UINT>(r.body.size())));
    std::string headers;
    for (const auto& [name, value] : r.headers) {
        if (!headers.empty()) headers += "\r\n";
        headers.append(name).append(": ").append(value);
    }
    ComPtr<ICoreWebView2WebResourceResponse> response;
    HRESULT hr = environment->CreateWebResourceResponse(
        stream.Get(), r.status, platform::to_wide(reason_phrase(r.status)).c_str(),
        platform::to_wide(headers).c_str(), &response);
    if (SUCCEEDED(hr)) hr = args->put_Response(response.Get());
    // Unanswered, the request would go on to the network.
    if (FAILED(hr))
        platform::write_stderr(
            "could not answer a request of the page's: " + platform::hresult_text(hr) + "\n");
}

}  // namespace

std::vector<std::wstring> scheme_filters(const WebViewSetup& setup, bool https) {
    // Exactly the origins, as the engine writes their URLs: "vireo.*" would
    // also take "vireo.example.com" and keep it from the network.
    std::vector<std::wstring> filters;
    for (const SchemeBinding& scheme : setup.schemes)
        filters.push_back(platform::to_wide(scheme.own_scheme ? scheme.name + "://localhost/*"
                                                              : (https ? "https://" : "http://") +
                                                                    scheme.name + ".localhost/*"));
    return filters;
}

std::expected<void, std::string> serve_schemes(WebView& view, bool https) {
    ComPtr<ICoreWebView2_22> with_kinds;
    query(view.webview, IID_ICoreWebView2_22, with_kinds);
    for (const std::wstring& filter : scheme_filters(view.setup, https)) {
        const HRESULT added = with_kinds
                                  ? with_kinds->AddWebResourceRequestedFilterWithRequestSourceKinds(
                                        filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL,
                                        COREWEBVIEW2_WEB_RESOURCE_REQUEST_SOURCE_KINDS_ALL)
                                  : view.webview->AddWebResourceRequestedFilter(
                                        filter.c_str(), COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL);
        if (FAILED(added))
            return std::unexpected("Failed to serve the local origins: " +
                                   platform::hresult_text(added));
    }
    std::weak_ptr<WebView*> weak = view.self;
    ComPtr<ICoreWebView2Environment> environment = view.engine->environment;
    // Every filtered request is answered here: one left unanswered would go
    // on to the network, where whatever listens on 127.0.0.1 would pass for
    // the local origin.
    auto handler = callback<RequestHandler>(
        [weak, environment](ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs* args) {
            auto self = weak.lock();
            ComPtr<ICoreWebView2WebResourceRequest> request;
            std::optional<WebRequest> converted;
            if (SUCCEEDED(args->get_Request(&request)) && request)
                converted = convert(request.Get());
            const SchemeBinding* binding =
                self && converted ? binding_for((*self)->setup, converted->url) : nullptr;
            if (binding == nullptr) {
                finish(environment.Get(), args, bad_request());
                return S_OK;
            }
            // The request waits for its answer, which may come later; a
            // second answer is ignored. Without a deferral the answer must
            // be given before returning, so the request is refused.
            ComPtr<ICoreWebView2Deferral> deferral;
            if (FAILED(args->GetDeferral(&deferral)) || !deferral) {
                finish(environment.Get(), args, bad_request());
                return S_OK;
            }
            ComPtr<ICoreWebView2WebResourceRequestedEventArgs> kept(args);
            auto answered = std::make_shared<bool>(false);
            binding->handle(std::move(*converted), [environment, kept, deferral,
                                                    answered](WebResponse response) {
                if (std::exchange(*answered, true)) return;
                finish(environment.Get(), kept.Get(), response);
                if (const HRESULT hr = deferral->Complete(); FAILED(hr))
                    platform::write_stderr("could not complete a request of the page's: " +
                                           platform::hresult_text(hr) + "\n");
            });
            return S_OK;
        });
    EventRegistrationToken token{};
    if (const HRESULT hr = view.webview->add_WebResourceRequested(handler.Get(), &token);
        FAILED(hr))
        return std::unexpected("Failed to serve the local origins: " + platform::hresult_text(hr));
    return {};
}

}  // namespace dh::host::win32
