// The WebKitGTK web view: profile, settings, events, the web view's own
// schemes, its message channel and its document-start scripts.

#include <memory>

#include "host/gtk/gtk.hpp"

namespace dh::host::gtk {
namespace {

constexpr char kStateKey[] = "dh-view-state";

// Every navigation is allowed; new windows are refused and open nothing.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        webkit_policy_decision_use(decision);
        return TRUE;
    }
    return FALSE;  // responses: the engine decides (downloads included)
}

// window.open gets null: no web view is made for it.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// window.close() from the page takes only the web view; the window stays.
void on_close(WebKitWebView* view, gpointer) {
    gtk_widget_destroy(GTK_WIDGET(view));
}

// The engine's own menu, without its inspector entry.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    GList* items = webkit_context_menu_get_items(menu);
    for (GList* l = items; l != nullptr;) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        l = l->next;
        if (webkit_context_menu_item_get_stock_action(item) ==
            WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
            webkit_context_menu_remove(menu, item);
    }
    return FALSE;
}

// File drops belong to the host: they are claimed before the engine can
// hand them to the page as HTML drag-and-drop.
bool carries_files(GdkDragContext* context) {
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        bool uris = g_strcmp0(name, "text/uri-list") == 0;
        g_free(name);
        if (uris) return true;
    }
    return false;
}

void report_drag(WebKitWebView* view, FileDrag::Kind kind) {
    ViewState* state = state_of(view);
    if (state == nullptr || !state->setup.on_file_drag) return;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(view));
    state->setup.on_file_drag(
        FileDrag{kind, state->drag.paths, state->drag.x * scale, state->drag.y * scale});
}

void ask_for_files(GtkWidget* widget, ViewState* state, GdkDragContext* context, guint time) {
    ++state->answers_owed;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
}

// The drag is over: what is still owed for it is no news.
void end_drag(ViewState* state) {
    state->drag = {};
    state->answers_stale = state->answers_owed;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                        gpointer) {
    ViewState* state = state_of(WEBKIT_WEB_VIEW(widget));
    if (!carries_files(context) || state == nullptr) return FALSE;
    ViewState::Drag& drag = state->drag;
    drag.x = x;
    drag.y = y;
    // The files are known only once asked for; "enter" waits for them.
    if (drag.entered)
        report_drag(WEBKIT_WEB_VIEW(widget), FileDrag::Kind::Over);
    else if (!drag.asked)
        ask_for_files(widget, state, context, time);
    drag.asked = true;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean report_leave(gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    if (ViewState* state = state_of(view)) {
        bool entered = state->drag.entered;
        state->drag.pending_leave = 0;
        if (entered) report_drag(view, FileDrag::Kind::Leave);
        end_drag(state);
    }
    return G_SOURCE_REMOVE;
}

// GTK leaves before it drops: the leave is reported only when no drop
// follows it at once.
void on_drag_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer) {
    ViewState* state = state_of(WEBKIT_WEB_VIEW(widget));
    if (!carries_files(context) || state == nullptr || state->drag.pending_leave != 0) return;
    state->drag.pending_leave =
        g_idle_add_full(G_PRIORITY_DEFAULT, report_leave, g_object_ref(widget), g_object_unref);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time,
                      gpointer) {
    ViewState* state = state_of(WEBKIT_WEB_VIEW(widget));
    if (!carries_files(context) || state == nullptr) return FALSE;
    if (state->drag.pending_leave != 0) g_source_remove(state->drag.pending_leave);
    state->drag.pending_leave = 0;
    state->drag.dropping = true;
    state->drag.x = x;
    state->drag.y = y;
    ask_for_files(widget, state, context, time);
    return TRUE;
}

// Local files only; other URIs are not paths.
std::vector<std::string> dropped_paths(GtkSelectionData* data) {
    std::vector<std::string> out;
    gchar** uris = gtk_selection_data_get_uris(data);
    for (gchar** uri = uris; uris != nullptr && *uri != nullptr; ++uri) {
        gchar* file = g_filename_from_uri(*uri, nullptr, nullptr);
        if (file == nullptr) continue;
        gchar* utf8 = g_filename_to_utf8(file, -1, nullptr, nullptr, nullptr);
        if (utf8 != nullptr) out.emplace_back(utf8);
        g_free(utf8);
        g_free(file);
    }
    g_strfreev(uris);
    return out;
}

void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data,
                  guint, guint time, gpointer) {
    ViewState* state = state_of(WEBKIT_WEB_VIEW(widget));
    if (!carries_files(context) || state == nullptr) return;
    // The page never sees the files as HTML drag-and-drop.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (state->answers_owed > 0) --state->answers_owed;
    if (state->answers_stale > 0) {
        --state->answers_stale;
        return;
    }
    ViewState::Drag& drag = state->drag;
    drag.paths = dropped_paths(data);
    if (drag.dropping) {
        if (!drag.entered) report_drag(WEBKIT_WEB_VIEW(widget), FileDrag::Kind::Enter);
        report_drag(WEBKIT_WEB_VIEW(widget), FileDrag::Kind::Drop);
        end_drag(state);
        gtk_drag_finish(context, TRUE, FALSE, time);
        return;
    }
    if (!drag.entered) {
        drag.entered = true;
        report_drag(WEBKIT_WEB_VIEW(widget), FileDrag::Kind::Enter);
    }
}

// All web views with one profile folder share one context; it keeps
// cookies, storage and cache there across runs.
WebContexts::Entry& context_for(const std::filesystem::path& profile, WebContexts& contexts) {
    WebContexts::Entry& entry = contexts.by_profile[profile.string()];
    if (entry.context == nullptr) {
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", (profile / "data").c_str(), "base-cache-directory",
            (profile / "cache").c_str(), nullptr);
        webkit_cookie_manager_set_persistent_storage(
            webkit_website_data_manager_get_cookie_manager(data),
            (profile / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
        // Tracking prevention, as the Windows engine has it on.
        webkit_website_data_manager_set_itp_enabled(data, TRUE);
        entry.context = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        serve_downloads(entry.context);
    }
    return entry;
}

}  // namespace

ViewState* state_of(WebKitWebView* view) {
    return static_cast<ViewState*>(g_object_get_data(G_OBJECT(view), kStateKey));
}

WebKitWebView* create_webview(const context::WindowSettings& w, WebViewSetup setup,
                              WebContexts& contexts) {
    WebContexts::Entry& entry = context_for(setup.profile, contexts);
    // A context serves each scheme once, for all its web views.
    for (const SchemeBinding& scheme : setup.schemes)
        if (entry.schemes.insert(scheme.name).second) serve_scheme(entry.context, scheme.name);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Media with sound may start without a gesture, as on Windows: a game's
    // menu music plays at once. The engine decides autoplay by these
    // policies, not by the gesture setting alone (whose default lets only
    // muted media start).
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", entry.context,
                                              "user-content-manager", content, "website-policies",
                                              policies, nullptr));
    g_object_unref(policies);
    g_object_unref(content);

    // Settings and colour scheme (the engine follows the system theme).
    WebKitSettings* s = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(s, FALSE);
    webkit_settings_set_enable_javascript(s, !w.javascript_disabled);
    webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
    webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
    if (w.user_agent) webkit_settings_set_user_agent(s, w.user_agent->c_str());

    // Event subscriptions.
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
    g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
    g_signal_connect(
        view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
            ViewState* state = state_of(v);
            if (event != WEBKIT_LOAD_COMMITTED || state == nullptr) return;
            state->committed_uri =
                webkit_web_view_get_uri(v) != nullptr ? webkit_web_view_get_uri(v) : "";
            if (state->setup.on_new_document) state->setup.on_new_document();
        }),
        nullptr);
    // The player's own input, as GTK delivers it to the view: a page cannot
    // make these by itself.
    for (const char* input : {"button-press-event", "key-press-event", "touch-event"})
        g_signal_connect(view, input, G_CALLBACK(+[](GtkWidget* v, GdkEvent*, gpointer) {
                             ViewState* state = state_of(WEBKIT_WEB_VIEW(v));
                             if (state != nullptr && state->setup.on_player_input)
                                 state->setup.on_player_input();
                             return FALSE;
                         }),
                         nullptr);
    // The page's process crashed or hangs: the shell decides what follows.
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason reason, gpointer) {
            ViewState* state = state_of(v);
            // Ended on our own request: whoever asked goes on.
            if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || state == nullptr ||
                !state->setup.on_renderer)
                return;
            state->setup.on_renderer(RendererEvent::Crashed);
        }),
        nullptr);
    g_signal_connect(view, "notify::is-web-process-responsive",
                     G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, gpointer) {
                         ViewState* state = state_of(v);
                         if (state == nullptr || !state->setup.on_renderer) return;
                         state->setup.on_renderer(webkit_web_view_get_is_web_process_responsive(v)
                                                      ? RendererEvent::Responsive
                                                      : RendererEvent::Unresponsive);
                     }),
                     nullptr);
    if (w.drag_drop_enabled) {
        g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
        g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
        g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), nullptr);
        g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
    }

    // The message channel, then the document-start scripts. The schemes are
    // served by the context already; all of it precedes the first navigation.
    if (setup.on_message) open_message_channel(content, view);
    // The engine runs them in the order they were added. Those for our own
    // documents go first, and the engine matches a document's URL against
    // the local origin before it runs them.
    const std::string local = setup.local_origin + "/*";
    const gchar* const only_local[] = {local.c_str(), nullptr};
    auto add = [&](const std::string& source, const gchar* const* allow) {
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    };
    for (const std::string& source : setup.local_init_scripts) add(source, only_local);
    for (const std::string& source : setup.init_scripts) add(source, nullptr);
    g_object_set_data_full(G_OBJECT(view), kStateKey, new ViewState{std::move(setup), {}, {}, 0, 0},
                           [](gpointer p) { delete static_cast<ViewState*>(p); });
    return view;
}

namespace {

// Runs what the loop has ready, for `limit` at most.
void run_pending(std::chrono::milliseconds limit) {
    const gint64 end = g_get_monotonic_time() + limit.count() * 1000;
    while (g_main_context_pending(nullptr) && g_get_monotonic_time() < end)
        g_main_context_iteration(nullptr, FALSE);
}

}  // namespace

void unload_documents(const std::vector<GtkWidget*>& windows, std::chrono::milliseconds limit) {
    const gint64 start = g_get_monotonic_time();
    std::vector<WebKitWebView*> views;
    for (GtkWidget* window : windows) {
        gtk_widget_hide(window);
        WebKitWebView* view = webview_in(window);
        // Once only: a second close while the first waits changes nothing.
        if (view == nullptr || g_object_get_data(G_OBJECT(view), "dh-unloading") != nullptr)
            continue;
        g_object_set_data(G_OBJECT(view), "dh-unloading", GINT_TO_POINTER(1));
        views.push_back(WEBKIT_WEB_VIEW(g_object_ref(view)));
    }
    gdk_display_flush(gdk_display_get_default());
    if (views.empty()) return;
    // The engine tells a page that it is hidden from the loop, a turn or two
    // after the window hides; given those turns, the page hears it before
    // it hears that it goes, as in a browser.
    run_pending(std::chrono::milliseconds(50));

    struct Wait {
        int left = 0;
        bool over = false;
    } wait;
    std::vector<std::pair<gulong, gulong>> handlers;
    for (WebKitWebView* view : views) {
        // The page may ask to stay, or show a dialog while it goes: nothing
        // is shown and the answer is always "leave".
        gulong dialog = g_signal_connect(
            view, "script-dialog", G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* d, gpointer) {
                if (webkit_script_dialog_get_dialog_type(d) ==
                    WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
                    webkit_script_dialog_confirm_set_confirmed(d, TRUE);
                return TRUE;
            }),
            nullptr);
        // The next document commits once the page's has run its handlers.
        gulong committed = g_signal_connect(
            view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer w) {
                if (e == WEBKIT_LOAD_COMMITTED) --static_cast<Wait*>(w)->left;
            }),
            &wait);
        handlers.emplace_back(dialog, committed);
        ++wait.left;
        // Kept in the back-forward cache a document would only be hidden,
        // never unloaded: its unload handlers would not run.
        webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(view), FALSE);
        webkit_web_view_load_uri(view, "about:blank");
    }
    const auto spent = std::chrono::milliseconds((g_get_monotonic_time() - start) / 1000);
    guint timer = g_timeout_add(
        static_cast<guint>(std::max(limit - spent, std::chrono::milliseconds(0)).count()),
        +[](gpointer w) -> gboolean {
            static_cast<Wait*>(w)->over = true;
            return G_SOURCE_REMOVE;
        },
        &wait);
    while (wait.left > 0 && !wait.over) g_main_context_iteration(nullptr, TRUE);
    if (!wait.over) g_source_remove(timer);
    for (std::size_t i = 0; i < views.size(); ++i) {
        g_signal_handler_disconnect(views[i], handlers[i].first);
        g_signal_handler_disconnect(views[i], handlers[i].second);
        g_object_unref(views[i]);
    }
}

}  // namespace dh::host::gtk
