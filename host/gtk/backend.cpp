// The GTK 3 + WebKitGTK 4.1 window system behind the shell.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include "host/backend.hpp"
#include "platform/fs.hpp"

namespace dh::host {
namespace {

namespace fs = std::filesystem;

// Closures posted from other threads, delivered by the main loop.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Removing the source makes the closure run once. GLib then calls free_posted.
    return G_SOURCE_REMOVE;
}

// Registered as the source's destroy notify, so the closure is also freed if the source is dropped
// before it ran. Deleting it in run_posted as well would free it twice.
void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// Every navigation is allowed; new windows are refused and open nothing.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
    // TRUE tells the engine that the decision has been made here; ignoring it is what refuses the
    // window.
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
    // Destroying the child does not raise the window's own "destroy" signal, so the window stays
    // in windows_ and the main loop goes on.
    gtk_widget_destroy(GTK_WIDGET(view));
}

// The engine's own menu, without its inspector entry.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                         gpointer) {
    GList* items = webkit_context_menu_get_items(menu);
    for (GList* l = items; l != nullptr;) {
        auto* item = static_cast<WebKitContextMenuItem*>(l->data);
        // Step on before removing: the removal frees the list node that `l` would otherwise still
        // point to.
        l = l->next;
        if (webkit_context_menu_item_get_stock_action(item) ==
            WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT)
            webkit_context_menu_remove(menu, item);
    }
    // FALSE lets the menu be shown; TRUE would suppress it.
    return FALSE;
}

// Reload keeps working as in a browser: F5 and Ctrl+R, with Shift or Ctrl
// to bypass the cache.
gboolean on_key_press(GtkWidget*, GdkEventKey* event, gpointer view_ptr) {
    auto* view = static_cast<WebKitWebView*>(view_ptr);
    bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    bool shift = (event->state & GDK_SHIFT_MASK) != 0;
    // Both letter cases are tested because Shift and Caps Lock change the key value.
    bool reload = event->keyval == GDK_KEY_F5 ||
                  (ctrl && (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R));
    if (!reload || !WEBKIT_IS_WEB_VIEW(view)) return FALSE;
    // Ctrl is already part of Ctrl+R, so it only asks for a bypass together with F5. F5 and Ctrl+R
    // reload normally; Shift+F5, Ctrl+F5 and Ctrl+Shift+R bypass the cache.
    if (shift || (ctrl && event->keyval == GDK_KEY_F5))
        webkit_web_view_reload_bypass_cache(view);
    else
        webkit_web_view_reload(view);
    // The handler sits on the window, which sees the key before the focused web view does, so TRUE
    // keeps it from reaching the page.
    return TRUE;
}

// File drops belong to the host: they are claimed before the engine can
// hand them to the page as HTML drag-and-drop.
bool carries_files(GdkDragContext* context) {
    // The target list belongs to the drag context and is not freed here. The atom's name is a
    // fresh copy, which is why it is compared first and then freed.
    for (GList* t = gdk_drag_context_list_targets(context); t != nullptr; t = t->next) {
        gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
        bool uris = g_strcmp0(name, "text/uri-list") == 0;
        g_free(name);
        if (uris) return true;
    }
    return false;
}

// FALSE leaves drags of text or page elements to the engine. For files, the copy status tells the
// source that a drop would be accepted, and TRUE keeps the engine's own handler from running.
gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer) {
    if (!carries_files(context)) return FALSE;
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time,
                      gpointer) {
    if (!carries_files(context)) return FALSE;
    // The data arrives later, through "drag-data-received". That is why the drag is not finished
    // here but in on_drag_data.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

// Last step of a file drop. This signal has no return value with which to claim it, so its
// emission is stopped to keep the engine's handler from seeing the data.
void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData*, guint,
                  guint time, gpointer) {
    if (!carries_files(context)) return;
    // The paths go to the window's drag listeners once pages can listen.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    // Reports success, but with the delete flag off: the source must keep its files, as this is a
    // copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
}

// Owns the main loop, the list of open windows and one web context per profile folder. GTK calls
// belong on the main loop's thread, and post is the way in from other threads.
class GtkBackend final : public Backend {
  public:
    void run(std::function<void()> on_ready) override {
        // Kept in a member because the idle callback receives nothing but the object pointer.
        ready_ = std::move(on_ready);
        // Queued before gtk_main so that on_ready runs inside the loop, where it can create
        // windows and where quitting takes effect. run itself returns once the loop ends.
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer self) -> gboolean {
                static_cast<GtkBackend*>(self)->ready_();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        gtk_main();
    }

    // The closure moves to the heap because it may run after this call has returned. On the thread
    // that owns the main context GLib runs it at once, before post returns, so a caller there
    // cannot count on a delay.
    void post(std::function<void()> fn) override {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &run_posted,
                                   new std::function<void()>(std::move(fn)), &free_posted);
    }

    // The window is configured and put into windows_ first, then its web view is made, the page
    // loaded and the window shown. On failure the window is destroyed again and the reason
    // returned.
    std::expected<void, std::string> create_window(const context::WindowSettings& w,
                                                   const context::AppContext& ctx) override {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* win = GTK_WINDOW(window);
        gtk_window_set_title(win, w.title.c_str());
        gtk_window_set_default_size(win, static_cast<int>(w.width), static_cast<int>(w.height));
        GdkGeometry geometry{};
        int hints = 0;
        // One given side is enough to set the hint, and the other gets a value that does not
        // restrict it: 0 here, G_MAXINT16 for the maximum. A max_width of 800 alone gives 800 by
        // 32767.
        if (w.min_width || w.min_height) {
            geometry.min_width = static_cast<int>(w.min_width.value_or(0));
            geometry.min_height = static_cast<int>(w.min_height.value_or(0));
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (w.max_width || w.max_height) {
            geometry.max_width = static_cast<int>(w.max_width.value_or(G_MAXINT16));
            geometry.max_height = static_cast<int>(w.max_height.value_or(G_MAXINT16));
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints != 0)
            gtk_window_set_geometry_hints(win, nullptr, &geometry,
                                          static_cast<GdkWindowHints>(hints));
        gtk_window_set_resizable(win, w.resizable);
        gtk_window_set_decorated(win, w.decorations);
        gtk_window_set_deletable(win, w.closable);
        gtk_window_set_skip_taskbar_hint(win, w.skip_taskbar);
        gtk_window_set_skip_pager_hint(win, w.skip_taskbar);
        gtk_window_set_keep_above(win, w.always_on_top);
        gtk_window_set_keep_below(win, w.always_on_bottom);
        gtk_window_set_accept_focus(win, w.focusable);
        gtk_window_set_focus_on_map(win, w.focus);
        if (w.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
        // Both coordinates are needed; one alone is ignored.
        if (w.x && w.y) gtk_window_move(win, static_cast<int>(*w.x), static_cast<int>(*w.y));
        if (w.maximized) gtk_window_maximize(win);
        if (w.fullscreen) gtk_window_fullscreen(win);
        if (ctx.default_window_icon) {
            // The pixels are RGBA with 8 bits a channel and no padding between rows, so a row of
            // 32 pixels takes 128 bytes.
            const context::Icon& icon = *ctx.default_window_icon;
            // Borrowed from static data: the pixbuf frees nothing.
            GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
                icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
            // The window takes its own reference to the icon, so the one held here is released
            // right after.
            gtk_window_set_icon(win, pixbuf);
            g_object_unref(pixbuf);
        }
        // Connected before the web view is made, so the failure path below is cleaned up by the
        // same handler. The plus sign turns the lambda into the plain function pointer that
        // G_CALLBACK needs.
        g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget* gone, gpointer self) {
                             auto* b = static_cast<GtkBackend*>(self);
                             // Forget it: hide_windows must not touch a freed widget.
                             std::erase(b->windows_, gone);
                             // Losing the last window ends the main loop, and with it run().
                             if (b->windows_.empty()) gtk_main_quit();
                         }),
                         this);
        windows_.push_back(window);

        auto view = create_webview(w, ctx);
        if (!view) {
            // Raises "destroy", so the handler above takes the window out of windows_, and stops
            // the loop if it was the only one.
            gtk_widget_destroy(window);
            return std::unexpected(view.error());
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(*view));
        g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), *view);

        // Navigate only now that every handler and script is in place.
        std::string start = w.url.url ? w.url.url->text() : w.url.app_path;
        webkit_web_view_load_uri(*view, start.c_str());
        // A window that is not to be visible still loads its page. Focus goes to the web view so
        // that typing reaches the page without a click.
        if (w.visible) {
            gtk_widget_show_all(window);
            if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(*view));
        }
        return {};
    }

    void hide_windows() override {
        // Hiding leaves windows_ as it is. Destroying here would make the "destroy" handler erase
        // entries in the middle of the loop.
        for (GtkWidget* w : windows_) gtk_widget_hide(w);
        // Let the hide reach the display before the process goes.
        gdk_display_flush(gdk_display_get_default());
    }

  private:
    // Returns the view with its floating reference, which the window takes over in
    // gtk_container_add. The error returns all come before the view is created, so none of them
    // leaves one behind.
    std::expected<WebKitWebView*, std::string> create_webview(const context::WindowSettings& w,
                                                              const context::AppContext& ctx) {
        // The profile keeps cookies, storage and cache across runs.
        fs::path profile;
        if (w.data_directory) {
            profile = *w.data_directory;
        } else {
            auto base = platform::local_data_dir();
            if (!base) return std::unexpected("could not find the data folder: " + base.error());
            profile = *base / ctx.config.identifier;
        }
        // With an error_code a failure becomes an error text instead of an exception. A folder
        // that already exists is not an error.
        std::error_code ec;
        fs::create_directories(profile, ec);
        if (ec)
            return std::unexpected("could not create " + profile.string() + ": " + ec.message());

        // A reference into the map: the first use of a profile inserts null, and the assignment
        // below fills that entry. Later windows with the same profile path find it and so share
        // cookies, storage and cache.
        WebKitWebContext*& web_context = contexts_[profile.string()];
        if (web_context == nullptr) {
            WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
                "base-data-directory", (profile / "data").c_str(), "base-cache-directory",
                (profile / "cache").c_str(), nullptr);
            // Without this call WebKit keeps cookies in memory and loses them when the program
            // ends.
            webkit_cookie_manager_set_persistent_storage(
                webkit_website_data_manager_get_cookie_manager(data),
                (profile / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
            web_context = webkit_web_context_new_with_website_data_manager(data);
            // The context holds its own reference to the data manager.
            g_object_unref(data);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        // The context and the content manager can only be given while the view is constructed, so
        // they are passed as properties here and not set afterwards.
        auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                  "user-content-manager", content, nullptr));
        g_object_unref(content);

        // Settings and colour scheme (the engine follows the system theme).
        WebKitSettings* s = webkit_web_view_get_settings(view);
        webkit_settings_set_enable_developer_extras(s, FALSE);
        webkit_settings_set_enable_javascript(s, !w.javascript_disabled);
        webkit_settings_set_javascript_can_open_windows_automatically(s, FALSE);
        // Lets media start playing without a click.
        webkit_settings_set_media_playback_requires_user_gesture(s, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(s, FALSE);
        // Left alone when none is given, so the engine's default stays.
        if (w.user_agent) webkit_settings_set_user_agent(s, w.user_agent->c_str());

        // Event subscriptions.
        g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
        g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
        g_signal_connect(view, "close", G_CALLBACK(on_close), nullptr);
        g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
        // When this is off none of the three handlers is connected, and file drops reach the page
        // as ordinary HTML drag-and-drop.
        if (w.drag_drop_enabled) {
            g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), nullptr);
            g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), nullptr);
            g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data), nullptr);
        }
        // Then the bridge's message handler, the local asset scheme and the
        // document-start scripts, before the first navigation.
        return view;
    }

    std::function<void()> ready_;
    std::vector<GtkWidget*> windows_;  // the open windows
    // Keyed by the profile path as text, so two spellings of one folder would get separate
    // contexts.
    std::map<std::string, WebKitWebContext*> contexts_;
};

}  // namespace

// gtk_init_check reports a missing display, where gtk_init would end the process, so the caller
// gets an error it can show.
std::expected<std::unique_ptr<Backend>, std::string> make_backend() {
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("failed to initialize GTK: no display"));
    return std::unique_ptr<Backend>(new GtkBackend());
}

}  // namespace dh::host
