// What the Windows engine gives its user by itself and WebKitGTK does not:
// downloads into the user's download folder with a notice, permission
// prompts, our own page when the site cannot be reached, a find bar, and
// zoom held at 100 % unless the window allows zooming.

#include <ctime>
#include <deque>
#include <map>
#include <string>

#include "base/url.hpp"
#include "host/browsing.hpp"
#include "host/gtk/gtk.hpp"

namespace dh::host::gtk {
namespace {

constexpr char kFailKey[] = "dh-failed-load";
constexpr char kFindBarKey[] = "dh-find-bar";
constexpr gint64 kAutoRetryGap = 5 * G_USEC_PER_SEC;

// Who asks: the domain a storage-access request names, else
// "scheme://host[:port]" of the document that committed last. The active
// URI would name a page that is only being loaded, or a redirect's target.
std::string origin_of(WebKitWebView* view, WebKitPermissionRequest* request) {
    if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request)) {
        const char* domain = webkit_website_data_access_permission_request_get_requesting_domain(
            WEBKIT_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request));
        if (domain != nullptr && *domain != '\0') return domain;
    }
    ViewState* state = state_of(view);
    const std::string uri = state != nullptr ? state->committed_uri : "";
    auto url = base::Url::parse(uri);
    if (!url) return uri.empty() ? "this page" : uri;
    std::string out = url->scheme() + "://" + url->host();
    if (auto port = url->port()) out.append(":").append(*port);
    return out;
}

GtkWidget* column_of(WebKitWebView* view) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    return GTK_IS_WINDOW(top) ? gtk_bin_get_child(GTK_BIN(top)) : nullptr;
}

// ------------------------------------------------------------ failed loads

struct FailedLoad {
    std::string app;
    std::string uri;        // what failed, loaded again on Retry
    bool watching = false;  // the network monitor, asked only once a load fails
    bool showing = false, replacing = false;
    bool crashed = false;  // our page stands for a crashed game, not a lost network
    gint64 last_retry = 0;
};

FailedLoad* failed_load(WebKitWebView* view) {
    return static_cast<FailedLoad*>(g_object_get_data(G_OBJECT(view), kFailKey));
}

// The reason, in words a player can act on.
std::string plain_reason(const GError* error) {
    LoadFailure kind = LoadFailure::Other;
    if (error->domain == G_RESOLVER_ERROR) kind = LoadFailure::HostNotFound;
    if (error->domain == G_IO_ERROR) switch (error->code) {
            case G_IO_ERROR_CONNECTION_REFUSED:
                kind = LoadFailure::Refused;
                break;
            case G_IO_ERROR_TIMED_OUT:
                kind = LoadFailure::TimedOut;
                break;
            case G_IO_ERROR_NETWORK_UNREACHABLE:
            case G_IO_ERROR_HOST_UNREACHABLE:
                kind = LoadFailure::Offline;
                break;
            default:
                break;
        }
    return load_failure_text(kind, error->message != nullptr ? error->message : "");
}

void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data);

void replace_page(WebKitWebView* view, FailedLoad* state, const std::string& uri,
                  const std::string& reason, const char* button) {
    state->replacing = true;
    state->uri = uri;
    // The button asks the host: a reload of substituted content would not
    // reach the network.
    webkit_web_view_load_alternate_html(
        view,
        error_page(state->app, reason, "window.webkit.messageHandlers.dhRetry.postMessage('')",
                   button)
            .c_str(),
        uri.c_str(), nullptr);
}

void show_failure(WebKitWebView* view, const char* uri, const std::string& reason) {
    FailedLoad* state = failed_load(view);
    if (state == nullptr) return;
    // Made on first need: setting up the system's monitor costs start-up time.
    if (!std::exchange(state->watching, true))
        g_signal_connect_object(g_network_monitor_get_default(), "network-changed",
                                G_CALLBACK(on_network_changed), view,
                                static_cast<GConnectFlags>(0));
    state->crashed = false;
    replace_page(view, state, uri != nullptr ? uri : "", reason, "Retry");
}

gboolean on_load_failed(WebKitWebView* view, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    // A stopped load, or a response that became a download, is no failure.
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    show_failure(view, uri, plain_reason(error));
    return TRUE;
}

gboolean on_tls_failed(WebKitWebView* view, gchar* uri, GTlsCertificate*, GTlsCertificateFlags,
                       gpointer) {
    show_failure(view, uri, "The site's security certificate could not be verified.");
    return TRUE;
}

void forget_document(struct DownloadGate* gate);
struct DownloadGate* gate_of(WebKitWebView* view);

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    // A new document starts with a fresh answer about downloads.
    if (event == WEBKIT_LOAD_COMMITTED)
        if (DownloadGate* gate = gate_of(view)) forget_document(gate);
    FailedLoad* state = failed_load(view);
    if (state == nullptr) return;
    // The failed load ends before ours starts; only ours commits.
    if (event == WEBKIT_LOAD_STARTED && !state->replacing) state->showing = false;
    if (event == WEBKIT_LOAD_COMMITTED) {
        state->showing = state->replacing;
        state->replacing = false;
    }
}

void retry(WebKitWebView* view) {
    FailedLoad* state = failed_load(view);
    if (state == nullptr || !state->showing) return;  // only our page retries
    webkit_web_view_load_uri(view, state->uri.c_str());
}

// The network is back: a failed page tries again, at most every few seconds.
void on_network_changed(GNetworkMonitor*, gboolean available, gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    FailedLoad* state = failed_load(view);
    if (!available || state == nullptr || !state->showing || state->crashed) return;
    const gint64 now = g_get_monotonic_time();
    if (now - state->last_retry < kAutoRetryGap) return;
    state->last_retry = now;
    retry(view);
}

// ------------------------------------------------------------ permissions

// What the site asks for, as the prompt says it; empty for requests that
// need no prompt.
std::string wish_of(WebKitPermissionRequest* request) {
    if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        const bool audio = webkit_user_media_permission_is_for_audio_device(media);
        const bool video = webkit_user_media_permission_is_for_video_device(media);
        if (audio && video) return "use your camera and microphone";
        return video ? "use your camera" : "use your microphone";
    }
    if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return "show notifications";
    if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return "know your location";
    if (WEBKIT_IS_DEVICE_INFO_PERMISSION_REQUEST(request))
        return "see which cameras and microphones you have";
    if (WEBKIT_IS_MEDIA_KEY_SYSTEM_PERMISSION_REQUEST(request)) return "play protected content";
    if (WEBKIT_IS_WEBSITE_DATA_ACCESS_PERMISSION_REQUEST(request))
        return "use its cookies and data inside this page";
    return "use a device or feature of your computer";
}

// A "Permission request" prompt over the view's window: Deny (the default,
// and what closing it means) or Allow. Not shown yet.
GtkWidget* permission_prompt(WebKitWebView* view, const std::string& question, const char* holds) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    GtkWidget* dialog = gtk_message_dialog_new(GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr,
                                               GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                               GTK_BUTTONS_NONE, "%s", question.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Permission request");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", holds);
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Deny", GTK_RESPONSE_REJECT, "_Allow",
                           GTK_RESPONSE_ACCEPT, nullptr);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_REJECT);
    return dialog;
}

// The answers given in this run, by origin and wish.
std::map<std::string, bool>& answers() {
    static std::map<std::string, bool> held;
    return held;
}

void answer(WebKitPermissionRequest* request, bool allow) {
    if (allow)
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    // Locking the pointer is part of playing; the engine shows how to leave it.
    if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
        webkit_permission_request_allow(request);
        return TRUE;
    }
    const std::string origin = origin_of(view, request);
    const std::string wish = wish_of(request);
    const std::string key = origin + "\n" + wish;
    if (auto held = answers().find(key); held != answers().end()) {
        answer(request, held->second);
        return TRUE;
    }
    GtkWidget* dialog = permission_prompt(view, origin + " wants to " + wish,
                                          "Your answer holds until you close the game.");
    struct Pending {
        WebKitPermissionRequest* request;
        std::string key;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            // Closing the prompt without a choice declines.
            const bool allow = response == GTK_RESPONSE_ACCEPT;
            answers()[pending->key] = allow;
            answer(pending->request, allow);
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        new Pending{WEBKIT_PERMISSION_REQUEST(g_object_ref(request)), key},
        [](gpointer data, GClosure*) {
            auto* pending = static_cast<Pending*>(data);
            g_object_unref(pending->request);
            delete pending;
        },
        static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);  // the game keeps running behind it
    return TRUE;
}

// ------------------------------------------------------------ find bar

void on_find_changed(GtkSearchEntry* entry, gpointer data) {
    auto* view = WEBKIT_WEB_VIEW(data);
    WebKitFindController* find = webkit_web_view_get_find_controller(view);
    const char* text = gtk_entry_get_text(GTK_ENTRY(entry));
    if (text == nullptr || *text == '\0') {
        webkit_find_controller_search_finish(find);
        return;
    }
    webkit_find_controller_search(
        find, text, WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE | WEBKIT_FIND_OPTIONS_WRAP_AROUND,
        G_MAXUINT);
}

void on_find_closed(GObject* bar, GParamSpec*, gpointer data) {
    if (gtk_search_bar_get_search_mode(GTK_SEARCH_BAR(bar))) return;
    auto* view = WEBKIT_WEB_VIEW(data);
    webkit_find_controller_search_finish(webkit_web_view_get_find_controller(view));
    gtk_widget_grab_focus(GTK_WIDGET(view));
}

GtkWidget* make_find_bar(WebKitWebView* view) {
    GtkWidget* bar = gtk_search_bar_new();
    // It opens at once: a sliding bar resizes the page on every frame of
    // the slide, and a canvas game lays itself out again each time.
    if (GtkWidget* revealer = gtk_bin_get_child(GTK_BIN(bar)); GTK_IS_REVEALER(revealer))
        gtk_revealer_set_transition_type(GTK_REVEALER(revealer), GTK_REVEALER_TRANSITION_TYPE_NONE);
    GtkWidget* entry = gtk_search_entry_new();
    gtk_entry_set_width_chars(GTK_ENTRY(entry), 32);
    gtk_container_add(GTK_CONTAINER(bar), entry);
    gtk_search_bar_connect_entry(GTK_SEARCH_BAR(bar), GTK_ENTRY(entry));
    gtk_search_bar_set_show_close_button(GTK_SEARCH_BAR(bar), TRUE);
    g_signal_connect_object(entry, "search-changed", G_CALLBACK(on_find_changed), view,
                            static_cast<GConnectFlags>(0));
    g_signal_connect_object(entry, "activate", G_CALLBACK(+[](GtkEntry*, gpointer v) {
                                webkit_find_controller_search_next(
                                    webkit_web_view_get_find_controller(WEBKIT_WEB_VIEW(v)));
                            }),
                            view, static_cast<GConnectFlags>(0));
    g_signal_connect_object(entry, "next-match", G_CALLBACK(+[](GtkSearchEntry*, gpointer v) {
                                webkit_find_controller_search_next(
                                    webkit_web_view_get_find_controller(WEBKIT_WEB_VIEW(v)));
                            }),
                            view, static_cast<GConnectFlags>(0));
    g_signal_connect_object(entry, "previous-match", G_CALLBACK(+[](GtkSearchEntry*, gpointer v) {
                                webkit_find_controller_search_previous(
                                    webkit_web_view_get_find_controller(WEBKIT_WEB_VIEW(v)));
                            }),
                            view, static_cast<GConnectFlags>(0));
    g_signal_connect_object(bar, "notify::search-mode-enabled", G_CALLBACK(on_find_closed), view,
                            static_cast<GConnectFlags>(0));
    return bar;
}

// ------------------------------------------------------------ downloads

struct Download {
    std::string name;  // the file's name in the folder, as the player sees it
    std::string suggested;
    std::string folder_uri;
    bool running = false;         // counted among the downloads that run at once
    GtkWidget* notice = nullptr;  // weak: the window may go first
    GtkWidget* label = nullptr;
    bool failed = false;
    gint64 last_progress = 0;
};

void forget_notice(Download* d) {
    if (d->notice != nullptr)
        g_object_remove_weak_pointer(G_OBJECT(d->notice), reinterpret_cast<gpointer*>(&d->notice));
    d->notice = nullptr;
}

// A bar under the page, one per download; the player closes it.
void show_notice(WebKitDownload* download, Download* d, const std::string& text,
                 GtkMessageType type, bool open_folder) {
    if (d->notice == nullptr) {
        WebKitWebView* view = webkit_download_get_web_view(download);
        GtkWidget* column = view != nullptr ? column_of(view) : nullptr;
        if (column == nullptr) return;
        d->notice = gtk_info_bar_new();
        g_object_add_weak_pointer(G_OBJECT(d->notice), reinterpret_cast<gpointer*>(&d->notice));
        gtk_info_bar_set_show_close_button(GTK_INFO_BAR(d->notice), TRUE);
        g_signal_connect_data(
            d->notice, "response", G_CALLBACK(+[](GtkInfoBar* bar, gint response, gpointer uri) {
                if (response == GTK_RESPONSE_ACCEPT)
                    g_app_info_launch_default_for_uri(static_cast<const char*>(uri), nullptr,
                                                      nullptr);
                else
                    gtk_widget_destroy(GTK_WIDGET(bar));
            }),
            g_strdup(d->folder_uri.c_str()), [](gpointer uri, GClosure*) { g_free(uri); },
            static_cast<GConnectFlags>(0));
        d->label = gtk_label_new("");
        gtk_label_set_ellipsize(GTK_LABEL(d->label), PANGO_ELLIPSIZE_MIDDLE);
        gtk_container_add(GTK_CONTAINER(gtk_info_bar_get_content_area(GTK_INFO_BAR(d->notice))),
                          d->label);
        gtk_box_pack_end(GTK_BOX(column), d->notice, FALSE, FALSE, 0);
        gtk_box_reorder_child(GTK_BOX(column), d->notice, -1);
        gtk_widget_show_all(d->notice);
    }
    gtk_info_bar_set_message_type(GTK_INFO_BAR(d->notice), type);
    gtk_label_set_text(GTK_LABEL(d->label), text.c_str());
    if (open_folder)
        gtk_info_bar_add_button(GTK_INFO_BAR(d->notice), "Open folder", GTK_RESPONSE_ACCEPT);
}

std::string downloads_folder() {
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::string folder = dir != nullptr ? dir : std::string(g_get_home_dir()) + "/Downloads";
    g_mkdir_with_parents(folder.c_str(), 0755);
    return folder;
}

// Saves the download into the folder under a name of its own.
void begin(WebKitDownload* download, Download* d) {
    const std::string folder = downloads_folder();
    const std::string name = safe_file_name(d->suggested);
    auto path = unique_path(folder, name, [](const std::filesystem::path& p) {
        return g_file_test(p.c_str(), G_FILE_TEST_EXISTS) != FALSE;
    });
    gchar* folder_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
    d->folder_uri = folder_uri != nullptr ? folder_uri : "";
    g_free(folder_uri);
    if (!path) {
        d->name = name;
        d->failed = true;
        show_notice(download, d,
                    name + " was not saved: the download folder has too many files of that name.",
                    GTK_MESSAGE_ERROR, false);
        webkit_download_cancel(download);
        return;
    }
    d->name = path->filename().string();
    gchar* uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    show_notice(download, d, "Downloading " + d->name + "…", GTK_MESSAGE_INFO, false);
}

// A document may start one download by itself. Further ones that it starts
// without a click or key of the player's in between wait for the player's
// yes, which holds (as does a no) until the next document; and only a few
// run at once, the rest waiting their turn.
constexpr char kGateKey[] = "dh-download-gate";
constexpr unsigned kRunningAtOnce = 3;

struct DownloadGate {
    unsigned started = 0;  // by this document
    bool gesture = false;  // the player's input since the last one
    enum class Said { Nothing, Yes, No } said = Said::Nothing;
    GtkWidget* prompt = nullptr;          // weak
    std::deque<WebKitDownload*> unasked;  // waiting for the answer (a reference each)
    std::deque<WebKitDownload*> queued;   // allowed, waiting for a turn
    unsigned running = 0;
};

DownloadGate* gate_of(WebKitWebView* view) {
    return view != nullptr ? static_cast<DownloadGate*>(g_object_get_data(G_OBJECT(view), kGateKey))
                           : nullptr;
}

Download* download_of(WebKitDownload* download) {
    return static_cast<Download*>(g_object_get_data(G_OBJECT(download), "dh-download"));
}

// Drops a waiting download without a notice: the player said no, or the
// page it came from is gone.
void drop(WebKitDownload* download) {
    if (Download* d = download_of(download)) d->failed = true;
    webkit_download_cancel(download);
    g_object_unref(download);
}

void run_queued(DownloadGate* gate) {
    while (gate->running < kRunningAtOnce && !gate->queued.empty()) {
        WebKitDownload* next = gate->queued.front();
        gate->queued.pop_front();
        if (Download* d = download_of(next)) {
            d->running = true;
            ++gate->running;
            begin(next, d);
        }
        g_object_unref(next);
    }
}

void forget_document(DownloadGate* gate) {
    gate->started = 0;
    gate->gesture = false;
    gate->said = DownloadGate::Said::Nothing;
    if (gate->prompt != nullptr) gtk_widget_destroy(gate->prompt);
    for (WebKitDownload* w : gate->unasked) drop(w);
    gate->unasked.clear();
}

void ask_for_downloads(WebKitWebView* view, DownloadGate* gate) {
    if (gate->prompt != nullptr) return;
    GtkWidget* dialog =
        permission_prompt(view, origin_of(view, nullptr) + " wants to download several files",
                          "Your answer holds until the page changes.");
    gate->prompt = dialog;
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&gate->prompt));
    g_signal_connect_object(dialog, "response",
                            G_CALLBACK(+[](GtkDialog* d, gint response, gpointer v) {
                                DownloadGate* gate = gate_of(WEBKIT_WEB_VIEW(v));
                                gtk_widget_destroy(GTK_WIDGET(d));
                                if (gate == nullptr) return;
                                // Closing the prompt without a choice declines.
                                const bool yes = response == GTK_RESPONSE_ACCEPT;
                                gate->said = yes ? DownloadGate::Said::Yes : DownloadGate::Said::No;
                                std::deque<WebKitDownload*> waiting;
                                waiting.swap(gate->unasked);
                                for (WebKitDownload* w : waiting) {
                                    if (yes)
                                        gate->queued.push_back(w);
                                    else
                                        drop(w);
                                }
                                run_queued(gate);
                            }),
                            view, static_cast<GConnectFlags>(0));
    gtk_widget_show(dialog);  // the game keeps running behind it
}

gboolean on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* d = static_cast<Download*>(data);
    d->suggested = suggested != nullptr ? suggested : "";
    WebKitWebView* view = webkit_download_get_web_view(download);
    DownloadGate* gate = gate_of(view);
    if (gate == nullptr) {
        begin(download, d);
        return TRUE;
    }
    // Decided later: the download waits until its destination is set.
    const bool asked_for = gate->started == 0 || gate->gesture;
    gate->gesture = false;
    ++gate->started;
    if (!asked_for && gate->said == DownloadGate::Said::No) {
        d->failed = true;
        webkit_download_cancel(download);
        return TRUE;
    }
    g_object_ref(download);
    if (asked_for || gate->said == DownloadGate::Said::Yes) {
        gate->queued.push_back(download);
        run_queued(gate);
    } else {
        gate->unasked.push_back(download);
        ask_for_downloads(view, gate);
    }
    return TRUE;
}

// A download that ran has ended: the next in line may start.
void on_download_ended(WebKitDownload* download, Download* d) {
    if (!d->running) return;
    d->running = false;
    if (DownloadGate* gate = gate_of(webkit_download_get_web_view(download))) {
        if (gate->running > 0) --gate->running;
        run_queued(gate);
    }
}

void on_download_progress(WebKitDownload* download, guint64, gpointer data) {
    auto* d = static_cast<Download*>(data);
    const gint64 now = g_get_monotonic_time();
    if (d->notice == nullptr || now - d->last_progress < G_USEC_PER_SEC / 4) return;
    d->last_progress = now;
    const int percent = static_cast<int>(webkit_download_get_estimated_progress(download) * 100);
    show_notice(download, d, "Downloading " + d->name + "… " + std::to_string(percent) + " %",
                GTK_MESSAGE_INFO, false);
}

void on_download_failed(WebKitDownload* download, GError* error, gpointer data) {
    auto* d = static_cast<Download*>(data);
    if (d->failed) return;  // already said why
    d->failed = true;
    const std::string why =
        g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)
            ? "it was cancelled"
            : error->message;
    show_notice(download, d,
                (d->name.empty() ? std::string("A download") : d->name) + " failed: " + why,
                GTK_MESSAGE_ERROR, false);
}

void on_download_finished(WebKitDownload* download, gpointer data) {
    auto* d = static_cast<Download*>(data);
    on_download_ended(download, d);
    if (!d->failed)
        show_notice(download, d, "Downloaded " + d->name + " to your download folder.",
                    GTK_MESSAGE_INFO, true);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    auto* d = new Download;
    g_object_set_data_full(G_OBJECT(download), "dh-download", d, [](gpointer p) {
        auto* d = static_cast<Download*>(p);
        forget_notice(d);
        delete d;
    });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), d);
    g_signal_connect(download, "received-data", G_CALLBACK(on_download_progress), d);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), d);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), d);
}

}  // namespace

void serve_downloads(WebKitWebContext* context) {
    g_signal_connect(context, "download-started", G_CALLBACK(on_download_started), nullptr);
}

void add_browser_features(WebKitWebView* view, GtkWidget* column, const context::WindowSettings& w,
                          const std::string& app_name) {
    g_object_set_data_full(G_OBJECT(view), kFailKey, new FailedLoad{app_name, {}, false},
                           [](gpointer p) { delete static_cast<FailedLoad*>(p); });
    g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), nullptr);
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(view);
    webkit_user_content_manager_register_script_message_handler(content, "dhRetry");
    g_signal_connect_object(content, "script-message-received::dhRetry",
                            G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult*,
                                           gpointer v) { retry(WEBKIT_WEB_VIEW(v)); }),
                            view, static_cast<GConnectFlags>(0));
    g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_object_set_data_full(G_OBJECT(view), kGateKey, new DownloadGate, [](gpointer p) {
        auto* gate = static_cast<DownloadGate*>(p);
        forget_document(gate);
        for (WebKitDownload* w : gate->queued) drop(w);
        delete gate;
    });
    // The player's own clicks and keys: a download after one was asked for.
    for (const char* input : {"button-press-event", "key-press-event"})
        g_signal_connect(view, input, G_CALLBACK(+[](GtkWidget* v, GdkEvent*, gpointer) {
                             if (DownloadGate* gate = gate_of(WEBKIT_WEB_VIEW(v)))
                                 gate->gesture = true;
                             return FALSE;
                         }),
                         nullptr);

    // Ctrl with the wheel or the keys zooms in the engine; held at 100 %.
    if (!w.zoom_hotkeys_enabled)
        g_signal_connect(view, "notify::zoom-level",
                         G_CALLBACK(+[](GObject* v, GParamSpec*, gpointer) {
                             auto* view = WEBKIT_WEB_VIEW(v);
                             if (webkit_web_view_get_zoom_level(view) != 1.0)
                                 webkit_web_view_set_zoom_level(view, 1.0);
                         }),
                         nullptr);

    GtkWidget* bar = make_find_bar(view);
    gtk_box_pack_start(GTK_BOX(column), bar, FALSE, FALSE, 0);
    g_object_set_data(G_OBJECT(gtk_widget_get_toplevel(column)), kFindBarKey, bar);
}

// A process that hangs never takes the next load; it goes first.
void end_if_hung(WebKitWebView* view) {
    if (!webkit_web_view_get_is_web_process_responsive(view))
        webkit_web_view_terminate_web_process(view);
}

void reload_page(WebKitWebView* view) {
    end_if_hung(view);
    FailedLoad* state = failed_load(view);
    if (state != nullptr && state->showing) {
        retry(view);  // our page stands in for the one to load again
        return;
    }
    webkit_web_view_reload(view);
}

void show_stopped_page(WebKitWebView* view) {
    FailedLoad* state = failed_load(view);
    if (state == nullptr) return;
    end_if_hung(view);
    // What Reload loads: the page that was showing, or what ours stood for.
    std::string uri = state->showing ? state->uri : "";
    if (uri.empty()) {
        ViewState* view_state = state_of(view);
        uri = view_state != nullptr ? view_state->committed_uri : "";
    }
    if (uri.empty() && webkit_web_view_get_uri(view) != nullptr)
        uri = webkit_web_view_get_uri(view);
    state->crashed = true;
    replace_page(view, state, uri, std::string(kStoppedText), "Reload");
}

bool open_find_bar(GtkWidget* window) {
    auto* bar = static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(window), kFindBarKey));
    if (bar == nullptr || webview_in(window) == nullptr) return false;
    gtk_search_bar_set_search_mode(GTK_SEARCH_BAR(bar), TRUE);
    return true;
}

}  // namespace dh::host::gtk
