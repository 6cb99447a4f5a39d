// Carries requests of the web view's own schemes to the portable handlers,
// and their answers back to the engine.

#include <libsoup/soup.h>

#include <atomic>
#include <memory>
#include <optional>

#include "base/ascii.hpp"
#include "host/gtk/gtk.hpp"

namespace dh::host::gtk {
namespace {

std::optional<WebRequest> convert(WebKitURISchemeRequest* request) {
    WebRequest out;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    out.method = method != nullptr ? method : "GET";
    out.url = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char *name, *value;
        while (soup_message_headers_iter_next(&it, &name, &value))
            out.headers.emplace_back(name, value);
    }
    // Read only when a handler asks, as far as it allows. Even asking the
    // engine for the stream makes it gather the whole body, so that waits too.
    auto held = std::shared_ptr<WebKitURISchemeRequest>(
        WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), g_object_unref);
    out.read_body =
        [held](std::size_t limit) -> std::expected<std::vector<std::uint8_t>, std::string> {
        std::vector<std::uint8_t> bytes;
        GInputStream* body = webkit_uri_scheme_request_get_http_body(held.get());
        if (body == nullptr) return bytes;
        auto stream = std::shared_ptr<GInputStream>(body, g_object_unref);
        std::uint8_t buffer[65536];
        while (true) {
            GError* error = nullptr;
            gssize n = g_input_stream_read(stream.get(), buffer, sizeof buffer, nullptr, &error);
            if (n < 0) {
                std::string why = error != nullptr ? error->message : "read failed";
                g_clear_error(&error);
                return std::unexpected("could not read the request body: " + why);
            }
            if (n == 0) return bytes;
            if (bytes.size() + static_cast<std::size_t>(n) > limit)
                return std::unexpected(base::body_too_large("request", limit));
            bytes.insert(bytes.end(), buffer, buffer + n);
        }
    };
    return out;
}

void finish(WebKitURISchemeRequest* request, WebResponse response) {
    auto* body = new std::vector<std::uint8_t>(std::move(response.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(),
        [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status),
                                          std::string(reason_phrase(response.status)).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers) {
        soup_message_headers_append(headers, name.c_str(), value.c_str());
        if (base::equal_ignoring_ascii_case(name, "Content-Type"))
            webkit_uri_scheme_response_set_content_type(answer, value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes them
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    ViewState* state = view != nullptr ? state_of(view) : nullptr;
    const SchemeBinding* binding = nullptr;
    if (state != nullptr)
        for (const SchemeBinding& b : state->setup.schemes)
            if (b.name == webkit_uri_scheme_request_get_scheme(request)) binding = &b;
    if (binding == nullptr) {
        // A web view this backend did not set up: there is no one to ask.
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no handler");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }

    // The request stays alive until it is answered, even if the web view
    // goes first; a second answer is ignored.
    struct Pending {
        explicit Pending(WebKitURISchemeRequest* r) : request(r) {}
        WebKitURISchemeRequest* request;
        std::atomic<bool> answered{false};
        ~Pending() { g_object_unref(request); }
    };
    auto pending = std::make_shared<Pending>(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)));
    Respond respond = [pending](WebResponse response) {
        if (!pending->answered.exchange(true)) finish(pending->request, std::move(response));
    };
    auto converted = convert(request);
    if (!converted) {
        respond(bad_request());
        return;
    }
    binding->handle(std::move(*converted), std::move(respond));
}

}  // namespace

void serve_scheme(WebKitWebContext* context, const std::string& scheme) {
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), &on_request, nullptr, nullptr);
    // Secure and CORS-enabled: the site may read local responses with a
    // cross-origin fetch, as it can from the intercepted host on Windows.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace dh::host::gtk
