// The bridge's native half: the page's message channel and running scripts
// in the page.

#include <memory>

#include "host/gtk/gtk.hpp"

namespace dh::host::gtk {
namespace {

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    ViewState* state = state_of(view);
    if (state == nullptr || !state->setup.on_message) return;
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Measured before it is copied: past the limit only a prefix is taken,
    // enough for the bridge to refuse it by its size.
    JSCValue* prefix = nullptr;
    if (jsc_value_is_string(value)) {
        JSCValue* length = jsc_value_object_get_property(value, "length");
        const double units = length != nullptr ? jsc_value_to_double(length) : 0;
        if (length != nullptr) g_object_unref(length);
        // UTF-8 takes at least a byte for each UTF-16 unit.
        if (units > static_cast<double>(kMaxCallBody))
            prefix =
                jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                               static_cast<int>(kMaxCallBody + 1), G_TYPE_NONE);
    }
    gchar* text = jsc_value_to_string(prefix != nullptr ? prefix : value);
    if (prefix != nullptr) g_object_unref(prefix);
    // The engine does not say which document sent a message, and the web
    // view's URI may already name the page being loaded in its place. So no
    // message counts as coming from one of our pages: they use the HTTP
    // endpoint, whose Origin header the engine sets.
    state->setup.on_message("", text != nullptr ? text : "", script_runner(view));
    g_free(text);
}

}  // namespace

void open_message_channel(WebKitUserContentManager* content, WebKitWebView* view) {
    webkit_user_content_manager_register_script_message_handler(content, "ipc");
    // Disconnected when the view goes.
    g_signal_connect_object(content, "script-message-received::ipc", G_CALLBACK(on_script_message),
                            view, static_cast<GConnectFlags>(0));
}

RunScript script_runner(WebKitWebView* view) {
    auto weak = std::shared_ptr<GWeakRef>(new GWeakRef, [](GWeakRef* r) {
        g_weak_ref_clear(r);
        delete r;
    });
    g_weak_ref_init(weak.get(), view);
    return [weak](std::string script) {
        auto* alive = static_cast<WebKitWebView*>(g_weak_ref_get(weak.get()));
        if (alive == nullptr) return;
        webkit_web_view_evaluate_javascript(alive, script.c_str(), -1, nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        g_object_unref(alive);
    };
}

}  // namespace dh::host::gtk
