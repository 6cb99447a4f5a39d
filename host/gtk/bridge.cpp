// The bridge's native half: the page's message channel and running scripts
// in the page.

#include <memory>

#include "host/gtk/gtk.hpp"

namespace dh::host::gtk {
namespace {

// The message's way back, released on the main thread with whatever holds
// it: an answer never given sends the engine's own empty one.
struct Reply {
    Reply(WebKitScriptMessageReply* r, JSCContext* c) : reply(r), context(c) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~Reply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    ViewState* state = state_of(view);
    if (state == nullptr || !state->setup.on_message) return TRUE;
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
    auto held = std::make_shared<Reply>(webkit_script_message_reply_ref(reply),
                                        JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))));
    ReplyData answer = [held](std::string json) {
        JSCValue* v = jsc_value_new_string(held->context, json.c_str());
        webkit_script_message_reply_return_value(held->reply, v);
        g_object_unref(v);
    };
    // The engine does not say which document sent a message, and the web
    // view's URI may already name the page being loaded in its place. So a
    // message names no URL: only the token that our own documents alone are
    // given makes it one of theirs.
    state->setup.on_message("", text != nullptr ? text : "", script_runner(view),
                            std::move(answer));
    g_free(text);
    return TRUE;
}

}  // namespace

void open_message_channel(WebKitUserContentManager* content, WebKitWebView* view) {
    // Answers travel back with their message, as data: no script to run.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
    // Disconnected when the view goes.
    g_signal_connect_object(content, "script-message-with-reply-received::ipc",
                            G_CALLBACK(on_script_message), view, static_cast<GConnectFlags>(0));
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
