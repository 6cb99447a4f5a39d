// Preloaded into a program under test (LD_PRELOAD, with DH_PROBE naming a
// folder): it reads what the player sees in the GTK widgets, as a screen
// reader would, and plays the desktop's part where the test needs it.
//
// After each frame it writes DH_PROBE/widgets, one line per shown window,
// label, button and web view (its text says whether the engine's tracking
// prevention is on): kind, text, the X window, and the widget's centre in
// that window (so the test clicks it with real input). It runs the lines
// added to DH_PROBE/commands:
//   network-changed    the system's network monitor says the network is back
//
// Only the program itself is probed: the engine's helper processes do not
// inherit the preload.
#include <gdk/gdkx.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Set by the constructor below, which may run before this file's own
// initialisers: a plain pointer, not a std::string.
const char* folder = nullptr;
std::string last_dump;
std::streamoff commands_read = 0;

std::string one_line(const char* text) {
    std::string s = text != nullptr ? text : "";
    for (char& c : s)
        if (c == '\n' || c == '\t') c = ' ';
    return s;
}

void emit(std::ostringstream& out, GtkWidget* widget, const char* kind, const std::string& text,
          unsigned long xid) {
    GtkWidget* top = gtk_widget_get_toplevel(widget);
    int x = 0, y = 0;
    GtkAllocation a;
    gtk_widget_get_allocation(widget, &a);
    gtk_widget_translate_coordinates(widget, top, a.width / 2, a.height / 2, &x, &y);
    out << kind << '\t' << text << '\t' << xid << '\t' << x << '\t' << y << '\n';
}

void walk(GtkWidget* widget, unsigned long xid, std::ostringstream& out);

void walk_child(GtkWidget* child, gpointer data) {
    auto* at = static_cast<std::pair<unsigned long, std::ostringstream*>*>(data);
    walk(child, at->first, *at->second);
}

void walk(GtkWidget* widget, unsigned long xid, std::ostringstream& out) {
    if (!gtk_widget_get_mapped(widget)) return;
    if (GTK_IS_LABEL(widget))
        emit(out, widget, "label", one_line(gtk_label_get_text(GTK_LABEL(widget))), xid);
    if (GTK_IS_BUTTON(widget)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(widget));
        std::string text = one_line(label);
        if (gtk_button_get_use_underline(GTK_BUTTON(widget)))
            if (auto at = text.find('_'); at != std::string::npos) text.erase(at, 1);
        if (label != nullptr) emit(out, widget, "button", text, xid);
    }
    if (WEBKIT_IS_WEB_VIEW(widget)) {
        WebKitWebsiteDataManager* data =
            webkit_web_view_get_website_data_manager(WEBKIT_WEB_VIEW(widget));
        emit(out, widget, "webview",
             std::string("tracking prevention ") +
                 (data != nullptr && webkit_website_data_manager_get_itp_enabled(data) ? "on"
                                                                                       : "off"),
             xid);
    }
    if (GTK_IS_CONTAINER(widget)) {
        std::pair<unsigned long, std::ostringstream*> at{xid, &out};
        gtk_container_forall(GTK_CONTAINER(widget), walk_child, &at);
    }
}

// A toplevel's lines as it was last painted. Read between frames, a widget
// just shown has no place yet (GTK gives it -1,-1 until the next layout),
// and one whose neighbour just changed still has its old place: a click
// there misses. After a paint, what is listed is what is on screen.
std::string lines_of(GtkWidget* top) {
    std::ostringstream out;
    const unsigned long xid = gdk_x11_window_get_xid(gtk_widget_get_window(top));
    out << "window\t" << one_line(gtk_window_get_title(GTK_WINDOW(top))) << '\t' << xid
        << "\t0\t0\n";
    walk(top, xid, out);
    return out.str();
}

std::map<GtkWidget*, std::string> painted;

void write_widgets() {
    std::string text;
    GList* tops = gtk_window_list_toplevels();
    std::map<GtkWidget*, std::string> shown;
    for (GList* l = tops; l != nullptr; l = l->next) {
        auto* top = GTK_WIDGET(l->data);
        auto at = painted.find(top);
        if (at == painted.end() || !gtk_widget_get_mapped(top)) continue;
        text += at->second;
        shown.insert(*at);
    }
    g_list_free(tops);
    painted.swap(shown);
    if (text == last_dump) return;
    last_dump = text;
    // Whole or not at all: the test may read it at any moment.
    const std::string tmp = std::string(folder) + "/widgets.tmp";
    std::ofstream(tmp, std::ios::trunc) << text;
    std::rename(tmp.c_str(), (std::string(folder) + "/widgets").c_str());
}

void after_paint(GdkFrameClock*, gpointer top) {
    auto* widget = GTK_WIDGET(top);
    if (!gtk_widget_get_mapped(widget)) return;
    painted[widget] = lines_of(widget);
    write_widgets();
}

// Follows each shown toplevel's frames, and drops the ones gone.
void watch_toplevels() {
    GList* tops = gtk_window_list_toplevels();
    for (GList* l = tops; l != nullptr; l = l->next) {
        GtkWidget* top = GTK_WIDGET(l->data);
        GdkWindow* window = gtk_widget_get_window(top);
        if (!gtk_widget_get_mapped(top) || window == nullptr || !GDK_IS_X11_WINDOW(window))
            continue;
        GdkFrameClock* clock = gdk_window_get_frame_clock(window);
        if (clock == nullptr || g_object_get_data(G_OBJECT(top), "dh-probe-clock") == clock)
            continue;
        g_object_set_data(G_OBJECT(top), "dh-probe-clock", clock);
        painted.erase(top);  // a toplevel gone may have had its address
        g_signal_connect_object(clock, "after-paint", G_CALLBACK(after_paint), top,
                                static_cast<GConnectFlags>(0));
        gtk_widget_queue_draw(top);
    }
    g_list_free(tops);
    write_widgets();
}

void run_commands() {
    std::ifstream in(std::string(folder) + "/commands");
    if (!in) return;
    in.seekg(commands_read);
    for (std::string line; std::getline(in, line);) {
        if (in.eof()) break;  // a line still being written
        commands_read = in.tellg();
        if (line == "network-changed")
            g_signal_emit_by_name(g_network_monitor_get_default(), "network-changed", TRUE);
    }
}

gboolean tick(gpointer) {
    // Nothing to read before GTK has a display.
    if (gdk_display_get_default() != nullptr) watch_toplevels();
    run_commands();
    return G_SOURCE_CONTINUE;
}

__attribute__((constructor)) void start_probe() {
    const char* dir = std::getenv("DH_PROBE");
    const char* self = program_invocation_short_name;
    unsetenv("LD_PRELOAD");
    if (dir == nullptr || std::strncmp(self, "duskhollow", 10) != 0) return;
    folder = strdup(dir);
    g_timeout_add(100, tick, nullptr);
}

}  // namespace
