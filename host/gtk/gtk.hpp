#pragma once

// Shared by the GTK backend's files only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <set>
#include <string>

#include "context/context.hpp"
#include "host/backend.hpp"
#include "host/webview.hpp"

namespace dh::host::gtk {

// What one web view keeps for its lifetime, attached to the view itself.
struct ViewState {
    WebViewSetup setup;
    // A file drag over the view: its files once the engine has handed them
    // over, and whether the drag has been reported as entered.
    struct Drag {
        bool asked = false, entered = false, dropping = false;
        std::vector<std::string> paths;
        int x = 0, y = 0;
        guint pending_leave = 0;
    } drag;
    // The URL of the document that last committed: unlike the active URI,
    // it does not move to a page that is only being loaded.
    std::string committed_uri;
    // The answers to our requests for a drag's files (from the program the
    // drag comes from) arrive later, in order: those still owed, and how
    // many of them belong to a drag that is already over. Taken for a new
    // drag, such an answer would report one with no files.
    int answers_owed = 0, answers_stale = 0;
};

ViewState* state_of(WebKitWebView* view);

// The web contexts by profile folder, with the schemes each already serves.
struct WebContexts {
    struct Entry {
        WebKitWebContext* context = nullptr;
        std::set<std::string> schemes;
    };
    std::map<std::string, Entry> by_profile;
};

// webview.cpp: a web view for `settings`, set up from `setup`, not yet
// navigated.
WebKitWebView* create_webview(const context::WindowSettings& settings, WebViewSetup setup,
                              WebContexts& contexts);

// webview.cpp: hides `windows`, then unloads their web views' documents
// (see Backend::unload_documents), within `limit`.
void unload_documents(const std::vector<GtkWidget*>& windows, std::chrono::milliseconds limit);

// bridge.cpp: the page's message channel "ipc", delivered to the view's
// set-up record; and a way to run scripts in the page while the view lives.
void open_message_channel(WebKitUserContentManager* content, WebKitWebView* view);
RunScript script_runner(WebKitWebView* view);

// scheme.cpp: makes the context carry requests for `scheme` to the handlers
// of the requesting web view's set-up record.
void serve_scheme(WebKitWebContext* context, const std::string& scheme);

// menu.cpp: native menus from entries. Accelerators are shown, and work,
// when `accels` is given. The window's web view, if it has one still.
GtkWidget* build_menu_bar(const std::vector<MenuEntry>& entries, MenuActivate activate,
                          GtkWidget* window, GtkAccelGroup* accels);
GtkWidget* build_popup(const std::vector<MenuEntry>& entries, MenuActivate activate,
                       GtkWidget* window);
WebKitWebView* webview_in(GtkWidget* window);

// browser.cpp: what WebView2 gives its user and WebKitGTK does not. The
// context saves downloads in the user's download folder with a notice; a
// web view gets permission prompts, its own page for failed loads, a find
// bar above it in `column`, and zoom held at 100 %.
void serve_downloads(WebKitWebContext* context);
void add_browser_features(WebKitWebView* view, GtkWidget* column,
                          const context::WindowSettings& settings, const std::string& app_name);
// After a crash or a hang: loads the page that was showing again, or shows
// our page for a game that stopped, whose Reload button loads it again. A
// process that hangs is ended first.
void reload_page(WebKitWebView* view);
void show_stopped_page(WebKitWebView* view);
// Shows the window's find bar; false when the window has no web view.
bool open_find_bar(GtkWidget* window);

// image.cpp: decodes an image with gdk-pixbuf.
std::expected<DecodedImage, std::string> decode_image(std::span<const std::uint8_t> bytes);

}  // namespace dh::host::gtk
