// The GTK 3 window system behind the shell: the main loop, posting, and the
// top-level windows that hold the web views.

#include <algorithm>
#include <map>
#include <memory>

#include "host/backend.hpp"
#include "host/gtk/gtk.hpp"

// After GTK, whose configuration says which window systems it has.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace dh::host {
namespace {

// Closures posted from any thread, delivered by the main loop.
gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // Tells GLib to drop the source after this one run; dropping it calls free_posted, so the
    // closure is not deleted here.
    return G_SOURCE_REMOVE;
}

// The destroy notify for closures queued by post and post_after. GLib calls it when the source is
// removed, whether or not run_posted ran, so each closure is freed exactly once and needs no
// delete elsewhere.
void free_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// Reload keeps working as in a browser: F5 and Ctrl+R, with Shift or Ctrl
// to bypass the cache; Ctrl+F opens the find bar. The web view is looked up
// at each press: the page may have closed it.
gboolean browser_key(GtkWidget* window, GdkEventKey* event) {
    bool ctrl = (event->state & GDK_CONTROL_MASK) != 0;
    bool shift = (event->state & GDK_SHIFT_MASK) != 0;
    bool reload = event->keyval == GDK_KEY_F5 ||
                  (ctrl && (event->keyval == GDK_KEY_r || event->keyval == GDK_KEY_R));
    if (ctrl && (event->keyval == GDK_KEY_f || event->keyval == GDK_KEY_F))
        return gtk::open_find_bar(window) ? TRUE : FALSE;
    WebKitWebView* view = reload ? gtk::webview_in(window) : nullptr;
    if (view == nullptr) return FALSE;
    if (shift || (ctrl && event->keyval == GDK_KEY_F5))
        webkit_web_view_reload_bypass_cache(view);
    else
        webkit_web_view_reload(view);
    return TRUE;
}

// The window hears a key before the widget with the focus. While that is
// the web view, the page sees the key first (a game may bind F5): the
// engine hands back what the page did not cancel, and only then does the
// view's after-handler below act on it.
gboolean on_key_press(GtkWidget* window, GdkEventKey* event, gpointer) {
    if (WEBKIT_IS_WEB_VIEW(gtk_window_get_focus(GTK_WINDOW(window)))) return FALSE;
    return browser_key(window, event);
}

gboolean on_key_the_page_left(GtkWidget* view, GdkEventKey* event, gpointer) {
    return browser_key(gtk_widget_get_toplevel(view), event);
}

// The pixels are 8-bit RGBA rows without padding, hence a row stride of width * 4: a 32-pixel-wide
// icon has 128 bytes a row. The rgba data must hold width * height * 4 bytes.
void set_icon(GtkWindow* win, const context::Icon& icon) {
    // Borrowed from static data: the pixbuf frees nothing.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
        icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
        static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
    // The window takes its own reference to the pixbuf, so the one from its creation is dropped
    // right after.
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
}

// The monitor the window is on, or the one it will open on.
GdkMonitor* monitor_of(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkWindow* gdk = gtk_widget_get_window(window);
    GdkMonitor* monitor =
        gdk != nullptr ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
    if (monitor == nullptr) monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    return monitor;
}

// The settings' limits, with the minimum held within the monitor's work
// area: at 200 % a 600-pixel minimum is 1200 pixels high, taller than a
// 1080-line screen, and the bottom of the game could never be seen.
void apply_size_limits(GtkWidget* window, const context::WindowSettings& w) {
    GdkRectangle area{0, 0, G_MAXINT16, G_MAXINT16};
    if (GdkMonitor* monitor = monitor_of(window)) gdk_monitor_get_workarea(monitor, &area);
    GdkGeometry geometry{};
    int hints = 0;
    if (w.min_width || w.min_height) {
        geometry.min_width = std::min(static_cast<int>(w.min_width.value_or(0)), area.width);
        geometry.min_height = std::min(static_cast<int>(w.min_height.value_or(0)), area.height);
        hints |= GDK_HINT_MIN_SIZE;
    }
    if (w.max_width || w.max_height) {
        geometry.max_width =
            std::max(static_cast<int>(w.max_width.value_or(G_MAXINT16)), geometry.min_width);
        geometry.max_height =
            std::max(static_cast<int>(w.max_height.value_or(G_MAXINT16)), geometry.min_height);
        hints |= GDK_HINT_MAX_SIZE;
    }
    if (hints != 0)
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry,
                                      static_cast<GdkWindowHints>(hints));
}

void apply_settings(GtkWindow* win, const context::WindowSettings& w) {
    gtk_window_set_title(win, w.title.c_str());
    // It opens no larger than the screen's work area, whatever its scale.
    GdkRectangle area{0, 0, G_MAXINT16, G_MAXINT16};
    if (GdkMonitor* monitor = monitor_of(GTK_WIDGET(win))) gdk_monitor_get_workarea(monitor, &area);
    gtk_window_set_default_size(win, std::min(static_cast<int>(w.width), area.width),
                                std::min(static_cast<int>(w.height), area.height));
    apply_size_limits(GTK_WIDGET(win), w);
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
    if (w.x && w.y) gtk_window_move(win, static_cast<int>(*w.x), static_cast<int>(*w.y));
    if (w.maximized) gtk_window_maximize(win);
    if (w.fullscreen) gtk_window_fullscreen(win);
}

class GtkBackend final : public Backend {
  public:
    OriginForm origin_form() const override { return OriginForm::CustomScheme; }
    bool names_message_senders() const override { return false; }

    void run(std::function<void()> on_ready) override {
        ready_ = std::move(on_ready);
        // Queued before gtk_main starts, so on_ready runs inside the running loop, where quit()
        // already works. G_PRIORITY_HIGH puts it ahead of closures that post() queued earlier at
        // default priority.
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer self) -> gboolean {
                static_cast<GtkBackend*>(self)->ready_();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        // Blocks until quit() ends the loop.
        gtk_main();
    }

    // Needs a running main loop, so call it from on_ready or later.
    void quit() override { gtk_main_quit(); }

    void post(std::function<void()> fn) override {
        // Always through the default context's queue: the closure runs on the
        // thread that runs the main loop, even when no loop runs yet.
        g_idle_add_full(G_PRIORITY_DEFAULT, &run_posted, new std::function<void()>(std::move(fn)),
                        &free_posted);
    }

    void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override {
        // The source id is not kept, so a delayed closure can't be cancelled: it must check for
        // itself that what it refers to still exists. The delay is a lower bound, as a busy loop
        // runs it later.
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), &run_posted,
                           new std::function<void()>(std::move(fn)), &free_posted);
    }

    void recover(const std::string& label, Recovery what) override {
        // Not inside the engine's signal that reported the failure.
        post([this, label, what] {
            // Looked up when the closure runs, not when recover is called, because the window or
            // its web view may close in between. For the same reason the label is captured by
            // value.
            auto it = windows_.find(label);
            WebKitWebView* view =
                it != windows_.end() ? gtk::webview_in(it->second.window) : nullptr;
            if (view == nullptr) return;
            if (what == Recovery::Reload)
                gtk::reload_page(view);
            else
                gtk::show_stopped_page(view);
        });
    }

    // Shows at most one question per window and returns at once; the answer arrives later from the
    // main loop. The callback is dropped without being called when the label is unknown, or when
    // close_question or the window's end takes the dialog away first.
    void ask_not_responding(const std::string& label, std::string question,
                            std::function<void(bool reload)> answer) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        // Removes an earlier question, whose callback then never runs. The iterator stays valid,
        // since close_question changes the entry but does not erase it.
        close_question(label);
        // The question goes in as an argument to "%s", so a percent sign in it is shown as it is
        // and not read as a format.
        GtkWidget* dialog =
            gtk_message_dialog_new(GTK_WINDOW(it->second.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                   GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", question.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Not responding");
        gtk_message_dialog_format_secondary_text(
            GTK_MESSAGE_DIALOG(dialog), "You can wait for it to answer, or reload the page.");
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_Wait", GTK_RESPONSE_REJECT);
        GtkWidget* reload =
            gtk_dialog_add_button(GTK_DIALOG(dialog), "_Reload", GTK_RESPONSE_ACCEPT);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        // The callback lives on the heap because the dialog outlasts this call; the destroy notify
        // deletes it along with the signal connection.
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                // Copied first: destroying the dialog frees the closure.
                auto answer = *static_cast<std::function<void(bool)>*>(data);
                gtk_widget_destroy(GTK_WIDGET(d));
                // Only the Reload button gives true. Wait, Escape and closing the dialog all
                // arrive as other responses and count as waiting.
                answer(response == GTK_RESPONSE_ACCEPT);
            }),
            new std::function<void(bool)>(std::move(answer)),
            [](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
            static_cast<GConnectFlags>(0));
        it->second.question = dialog;
        // Sets question back to null when the dialog is destroyed by its own response, so that
        // close_question never meets a dead pointer.
        g_object_add_weak_pointer(G_OBJECT(dialog),
                                  reinterpret_cast<gpointer*>(&it->second.question));
        gtk_widget_show(dialog);
        // Puts the keyboard on Reload, so Enter reloads the page.
        gtk_widget_grab_focus(reload);
    }

    void close_question(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end() || it->second.question == nullptr) return;
        GtkWidget* dialog = it->second.question;
        // The weak pointer must be removed while the entry still exists: it holds the address of
        // question, and GTK would otherwise write there after the entry had been erased.
        g_object_remove_weak_pointer(G_OBJECT(dialog),
                                     reinterpret_cast<gpointer*>(&it->second.question));
        it->second.question = nullptr;
        gtk_widget_destroy(dialog);  // no response: the page answered by itself
    }

    std::expected<void, std::string> create_window(const context::WindowSettings& w,
                                                   const context::AppContext& ctx,
                                                   WebViewSetup setup,
                                                   WindowEvents events) override {
        // WM_CLASS names the product, as the desktop file's StartupWMClass.
        const std::string product = ctx.config.product_name.value_or(w.title);
        gdk_set_program_class(product.c_str());
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        apply_settings(GTK_WINDOW(window), w);
        // Moved to another monitor, its minimum fits that one.
        struct Limits {
            context::WindowSettings settings;
            GdkMonitor* monitor = nullptr;  // compared only, never used
        };
        g_signal_connect_data(
            window, "configure-event", G_CALLBACK(+[](GtkWidget* win, GdkEvent*, gpointer data) {
                auto* limits = static_cast<Limits*>(data);
                if (GdkMonitor* now = monitor_of(win); now != limits->monitor) {
                    limits->monitor = now;
                    apply_size_limits(win, limits->settings);
                }
                return FALSE;
            }),
            new Limits{w}, [](gpointer data, GClosure*) { delete static_cast<Limits*>(data); },
            static_cast<GConnectFlags>(0));
        if (ctx.default_window_icon) set_icon(GTK_WINDOW(window), *ctx.default_window_icon);

        struct Gone {
            GtkBackend* self;
            std::string label;
            std::function<void()> report;
        };
        g_signal_connect_data(
            window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                auto* gone = static_cast<Gone*>(data);
                // Its question holds a pointer into the entry.
                gone->self->close_question(gone->label);
                gone->self->windows_.erase(gone->label);
                gone->report();
            }),
            new Gone{this, w.label, std::move(events.gone)},
            [](gpointer data, GClosure*) { delete static_cast<Gone*>(data); },
            static_cast<GConnectFlags>(0));
        // A column: the menu bar, when the window has one, above the web view.
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), column);
        GtkAccelGroup* accels = gtk_accel_group_new();
        gtk_window_add_accel_group(GTK_WINDOW(window), accels);
        g_object_unref(accels);
        windows_[w.label] = Native{window, column, nullptr, accels, w.maximizable, w.minimizable};
        events.made();

        const std::string start = setup.start_url;
        WebKitWebView* view = gtk::create_webview(w, std::move(setup), contexts_);
        gtk_box_pack_end(GTK_BOX(column), GTK_WIDGET(view), TRUE, TRUE, 0);
        gtk::add_browser_features(view, column, w, product);
        auto* view_gone = new std::function<void()>(std::move(events.webview_gone));
        g_signal_connect_data(
            view, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer fn) {
                (*static_cast<std::function<void()>*>(fn))();
            }),
            view_gone,
            [](gpointer fn, GClosure*) { delete static_cast<std::function<void()>*>(fn); },
            static_cast<GConnectFlags>(0));
        events.webview_ready(gtk::script_runner(view));
        g_signal_connect(window, "key-press-event", G_CALLBACK(on_key_press), nullptr);
        // Closed by the player: it goes at once, and its page unloads (its
        // exit handlers may save the game) before the window is destroyed.
        g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) {
                             gtk::unload_documents({w}, kUnloadLimit);
                             return FALSE;
                         }),
                         nullptr);
        g_signal_connect_after(view, "key-press-event", G_CALLBACK(on_key_the_page_left), nullptr);

        // Navigate only now that every handler and script is in place.
        webkit_web_view_load_uri(view, start.c_str());
        if (w.visible) {
            gtk_widget_show_all(window);
            if (w.focus) gtk_widget_grab_focus(GTK_WIDGET(view));
        }
        return {};
    }

    void present_window(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        GtkWindow* window = GTK_WINDOW(it->second.window);
        // A minimized window is restored first, then raised and focused.
        gtk_window_deiconify(window);
        // The X server's own time: a current timestamp, so the window
        // manager gives the focus instead of only marking the window urgent.
        GdkWindow* gdk = gtk_widget_get_window(it->second.window);
        guint32 now = GDK_CURRENT_TIME;
#ifdef GDK_WINDOWING_X11
        // The macro only says that GDK was built with X11 support, and the same build may run on
        // Wayland, hence the check at run time. Without a realized X11 window the time stays
        // GDK_CURRENT_TIME.
        if (gdk != nullptr && GDK_IS_X11_WINDOW(gdk)) now = gdk_x11_get_server_time(gdk);
#endif
        gtk_window_present_with_time(window, now);
    }

    void unload_documents(std::chrono::milliseconds limit) override {
        std::vector<GtkWidget*> windows;
        for (const auto& [label, native] : windows_) windows.push_back(native.window);
        gtk::unload_documents(windows, limit);
    }

    // Reports sizes and positions in device pixels: GTK counts in logical pixels, which are
    // multiplied by the window's whole-number scale. A width of 800 at scale 2 is reported as
    // 1600.
    std::optional<WindowInfo> window_info(const std::string& label) const override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return std::nullopt;
        GtkWidget* widget = it->second.window;
        GtkWindow* win = GTK_WINDOW(widget);
        WindowInfo info;
        // A window without a title returns null, from which a std::string can't be made.
        info.title = gtk_window_get_title(win) != nullptr ? gtk_window_get_title(win) : "";
        const int scale = gtk_widget_get_scale_factor(widget);
        info.scale = scale;
        GdkWindow* gdk = gtk_widget_get_window(widget);
        // The GDK window exists only once the widget is realized. Before that, the rectangles and
        // state flags keep the values WindowInfo starts with.
        if (gdk != nullptr) {
            int x = 0, y = 0;
            gdk_window_get_origin(gdk, &x, &y);
            info.inner = {x * scale, y * scale, gdk_window_get_width(gdk) * scale,
                          gdk_window_get_height(gdk) * scale};
            GdkRectangle frame;
            // Includes the frame drawn by the window manager, while the inner rectangle above
            // covers only the window's own area.
            gdk_window_get_frame_extents(gdk, &frame);
            info.outer = {frame.x * scale, frame.y * scale, frame.width * scale,
                          frame.height * scale};
            GdkWindowState state = gdk_window_get_state(gdk);
            info.fullscreen = (state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
            info.maximized = (state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
            info.minimized = (state & GDK_WINDOW_STATE_ICONIFIED) != 0;
            info.always_on_top = (state & GDK_WINDOW_STATE_ABOVE) != 0;
        }
        if (WebKitWebView* view = gtk::webview_in(widget)) {
            GtkAllocation a;
            // An allocation is relative to the window, not to the screen. A menu bar 30 logical
            // pixels high puts the web view at y = 30, which is 60 at scale 2.
            gtk_widget_get_allocation(GTK_WIDGET(view), &a);
            info.webview = {a.x * scale, a.y * scale, a.width * scale, a.height * scale};
        }
        info.focused = gtk_window_is_active(win);
        info.decorated = gtk_window_get_decorated(win);
        info.resizable = gtk_window_get_resizable(win);
        // Combines the flag stored at creation with the current resizable state, as a window of
        // fixed size can't be maximized.
        info.maximizable = it->second.maximizable && info.resizable;
        info.minimizable = it->second.minimizable;
        info.closable = gtk_window_get_deletable(win);
        info.visible = gtk_widget_get_visible(widget);
        info.enabled = gtk_widget_get_sensitive(widget);
        // Must be a gboolean: g_object_get writes a whole int through the pointer, which would
        // overrun a bool.
        gboolean dark = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
                     nullptr);
        info.dark = dark;
        return info;
    }

    // Lists the primary monitor first and the others in the display's order: with A, B, C and B as
    // primary the result is B, A, C. When GDK names no primary monitor the order is left alone.
    // Each monitor is scaled by its own factor.
    std::vector<MonitorInfo> monitors() const override {
        std::vector<MonitorInfo> out;
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* primary = gdk_display_get_primary_monitor(display);
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkMonitor* m = gdk_display_get_monitor(display, i);
            const int scale = gdk_monitor_get_scale_factor(m);
            GdkRectangle area, work;
            gdk_monitor_get_geometry(m, &area);
            gdk_monitor_get_workarea(m, &work);
            const char* model = gdk_monitor_get_model(m);
            MonitorInfo info{
                model != nullptr ? model : "",
                {area.x * scale, area.y * scale, area.width * scale, area.height * scale},
                {work.x * scale, work.y * scale, work.width * scale, work.height * scale},
                static_cast<double>(scale)};
            if (m == primary)
                out.insert(out.begin(), std::move(info));
            else
                out.push_back(std::move(info));
        }
        return out;
    }

    std::optional<std::pair<int, int>> cursor_position() const override {
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
        // A display may have no seat, or a seat without a pointer, as on a machine with no mouse;
        // both give nullopt.
        if (pointer == nullptr) return std::nullopt;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        return std::pair{x, y};
    }

    void toggle_maximize(const std::string& label) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        GtkWindow* win = GTK_WINDOW(it->second.window);
        if (gtk_window_is_maximized(win))
            gtk_window_unmaximize(win);
        else
            gtk_window_maximize(win);
    }

    void set_window_menu(const std::string& label, std::optional<std::vector<MenuEntry>> bar,
                         MenuActivate activate) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        Native& n = it->second;
        // Destroying the old bar also takes it out of the column. The pointer is cleared before
        // the early return below, so that passing nullopt removes the bar and leaves nothing
        // dangling.
        if (n.menu_bar != nullptr) gtk_widget_destroy(n.menu_bar);
        n.menu_bar = nullptr;
        if (!bar) return;
        // The bar's shortcuts go into the accelerator group that was attached to the window at
        // creation.
        n.menu_bar = gtk::build_menu_bar(*bar, std::move(activate), n.window, n.accels);
        gtk_box_pack_start(GTK_BOX(n.column), n.menu_bar, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(n.column), n.menu_bar, 0);  // above the find bar
        gtk_widget_show_all(n.menu_bar);
    }

    void popup_menu(const std::string& label, std::vector<MenuEntry> items,
                    std::optional<std::pair<double, double>> at, MenuActivate activate) override {
        auto it = windows_.find(label);
        if (it == windows_.end()) return;
        GtkWidget* window = it->second.window;
        GtkWidget* menu = gtk::build_popup(items, std::move(activate), window);
        gtk_menu_attach_to_widget(GTK_MENU(menu), window, nullptr);
        // Gone once closed; an entry's activation comes after the close,
        // so the menu goes on the next turn of the loop.
        g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                             // The idle source holds a reference to the menu, so the pointer stays
                             // valid even if the window is destroyed before the source runs;
                             // g_object_unref releases it afterwards.
                             g_idle_add_full(
                                 G_PRIORITY_DEFAULT_IDLE,
                                 [](gpointer w) -> gboolean {
                                     gtk_widget_destroy(GTK_WIDGET(w));
                                     return G_SOURCE_REMOVE;
                                 },
                                 g_object_ref(shell), g_object_unref);
                         }),
                         nullptr);
        gtk_widget_show_all(menu);
        GdkWindow* gdk = gtk_widget_get_window(window);
        // A given point is relative to the window, and the menu's top left corner is placed on it.
        // Without a point, or before the window is realized, the menu opens at the pointer.
        if (at && gdk != nullptr) {
            GdkRectangle point{static_cast<int>(at->first), static_cast<int>(at->second), 1, 1};
            gtk_menu_popup_at_rect(GTK_MENU(menu), gdk, &point, GDK_GRAVITY_NORTH_WEST,
                                   GDK_GRAVITY_NORTH_WEST, nullptr);
        } else {
            gtk_menu_popup_at_pointer(GTK_MENU(menu), nullptr);
        }
    }

    std::expected<DecodedImage, std::string> decode_image(
        std::span<const std::uint8_t> bytes) const override {
        return gtk::decode_image(bytes);
    }

  private:
    // The pointers are borrowed: GTK owns the widgets, and the window's destroy handler erases the
    // entry.
    struct Native {
        GtkWidget* window;
        GtkWidget* column;    // the menu bar and the web view
        GtkWidget* menu_bar;  // or null
        GtkAccelGroup* accels;
        // GTK keeps no such flags of its own.
        bool maximizable, minimizable;
        GtkWidget* question = nullptr;  // the not-responding question, while shown
    };

    // A member because the idle source in run() reads it through the backend pointer.
    std::function<void()> ready_;
    // A std::map keeps its entries at fixed addresses while others come and go. The weak pointer
    // to question relies on that, so a container that moves its elements would break it.
    std::map<std::string, Native> windows_;  // the open windows by label
    gtk::WebContexts contexts_;
};

}  // namespace

// Uses gtk_init_check because gtk_init would end the process when there is no display; this way
// the caller gets an error. GTK must be initialized before any backend method is used, so this
// comes before the backend is built.
std::expected<std::unique_ptr<Backend>, std::string> make_backend() {
    if (!gtk_init_check(nullptr, nullptr))
        return std::unexpected(std::string("failed to initialize GTK: no display"));
    return std::unique_ptr<Backend>(new GtkBackend());
}

}  // namespace dh::host
