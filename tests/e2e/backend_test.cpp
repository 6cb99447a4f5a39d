// The GTK backend in this process, on a virtual display: posting, and one
// web view carrying requests, scripts and messages between page and host.
#include <gtk/gtk.h>
#include <malloc.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "context/context.hpp"
#include "harness.hpp"
#include "host/backend.hpp"

namespace dh::host {
namespace {

// Before GLib starts: objects come from malloc, and freed memory is
// scribbled over, so a read of a freed object shows.
const bool scribble = [] {
    setenv("G_SLICE", "always-malloc", 1);
#if defined(__SANITIZE_ADDRESS__)
    return true;  // AddressSanitizer catches reads of freed memory itself
#else
    return mallopt(M_PERTURB, 0xa5) == 1;
#endif
}();

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

class GtkBackend : public ::testing::Test {
  public:
    // GTK starts once per process: one display and one backend for all.
    static void SetUpTestSuite() {
        x = new e2e::Xvfb();
        setenv("DISPLAY", x->display().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 1);  // as the harness says why
        if (auto made = make_backend()) backend = made->release();
    }

    void SetUp() override {
        ASSERT_TRUE(scribble);
        ASSERT_NE(backend, nullptr);
    }

    // Each test starts with no window.
    void TearDown() override {
        GList* all = gtk_window_list_toplevels();
        for (GList* l = all; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
        g_list_free(all);
    }

    // Runs the loop until quit, or gives up after `limit`.
    void run(std::function<void()> on_ready,
             std::chrono::seconds limit = std::chrono::seconds(60)) {
        bool expired = false;
        guint guard = g_timeout_add_seconds(
            static_cast<guint>(limit.count()),
            [](gpointer flag) -> gboolean {
                ADD_FAILURE() << "the loop did not end in time";
                *static_cast<bool*>(flag) = true;
                backend->quit();
                return G_SOURCE_REMOVE;
            },
            &expired);
        backend->run(std::move(on_ready));
        if (!expired) g_source_remove(guard);
    }

    // A window at the local origin, whose pages `serve` answers.
    // "other://" is served by `serve` too: a custom scheme that is not ours.
    std::expected<void, std::string> open(std::function<void(WebRequest, Respond)> serve,
                                          MessageHandler on_message = {},
                                          std::vector<std::string> scripts = {},
                                          std::vector<std::string> local_scripts = {}) {
        context::WindowSettings w = app.config.windows.at(0);
        WebViewSetup setup;
        setup.label = w.label;
        setup.profile = dir.file("profile");
        setup.local_origin = "vireo://localhost";
        setup.start_url = "vireo://localhost/index.html";
        setup.window_origin = "http://vireo.localhost";
        setup.schemes.push_back({"vireo", serve});
        setup.schemes.push_back({"other", std::move(serve)});
        setup.init_scripts = std::move(scripts);
        setup.local_init_scripts = std::move(local_scripts);
        setup.on_message = std::move(on_message);
        std::filesystem::create_directories(setup.profile);
        return backend->create_window(
            w, app, std::move(setup),
            {[this] { ++made; }, [](RunScript) {}, [] {}, [this] { ++gone; }});
    }

    static inline e2e::Xvfb* x = nullptr;
    static inline Backend* backend = nullptr;
    test::TempDir dir;
    context::AppContext app = context::build_context(context::flavour_constants());
    int made = 0, gone = 0;
};

TEST_F(GtkBackend, PostAlwaysQueuesAndRunsOnTheMainThread) {
    const auto main_thread = std::this_thread::get_id();
    std::vector<std::string> log;
    std::thread::id ran_on;
    // From a worker while no loop runs: it waits for the loop.
    std::thread([&] {
        backend->post([&] {
            ran_on = std::this_thread::get_id();
            log.push_back("from worker");
        });
    }).join();
    EXPECT_TRUE(log.empty());
    run([&] {
        // From the main thread itself: queued behind what runs now.
        backend->post([&] {
            log.push_back("from main");
            backend->quit();
        });
        log.push_back("ready");
    });
    EXPECT_EQ(log, (std::vector<std::string>{"ready", "from worker", "from main"}));
    EXPECT_EQ(ran_on, main_thread);
}

TEST_F(GtkBackend, WebViewCarriesRequestsScriptsAndMessages) {
    const std::string page = R"(<!doctype html><script>
        (async () => {
            const a = await fetch('vireo://localhost/missing');
            const b = await fetch('vireo://localhost/echo',
                                  {method: 'POST', body: 'hello', headers: {'X-Sent': 'yes'}});
            const c = await fetch('vireo://localhost/echo', {method: 'POST', body: 'hello!'});
            window.webkit.messageHandlers.ipc.postMessage([window.fromInit, a.status,
                a.statusText, a.headers.get('x-test'), await a.text(), b.status, await b.text(),
                await c.text()].join(' '));
        })();
    </script>)";
    std::vector<WebRequest> requests;
    std::vector<std::string> messages;
    auto serve = [&](WebRequest r, Respond respond) {
        requests.push_back(r);
        if (r.url.ends_with("/index.html")) {
            respond({200, {{"Content-Type", "text/html"}}, bytes(page)});
        } else if (r.url.ends_with("/echo")) {
            std::string sent;
            for (const auto& [name, value] : r.headers)
                if (name == "X-Sent") sent = value;
            // The body is streamed on request, up to a limit.
            std::string body = "no reader";
            if (r.read_body) {
                auto read = r.read_body(5);
                body = read ? std::string(read->begin(), read->end()) : read.error();
            }
            std::string text = r.method + ":" + body + ":" + sent;
            respond({200, {{"Content-Type", "text/plain"}}, bytes(text)});
        } else {
            respond({404, {{"Content-Type", "text/plain"}, {"X-Test", "yes"}}, bytes("nope")});
        }
    };
    auto on_message = [&](std::string url, std::string message, RunScript reply, ReplyData) {
        messages.push_back(url + " " + message);
        if (message == "reply-ran")
            backend->quit();
        else
            reply("window.webkit.messageHandlers.ipc.postMessage('reply-ran')");
    };
    run([&] {
        auto ok = open(serve, on_message, {"window.fromInit = 'init-ran';"});
        if (!ok) {
            ADD_FAILURE() << ok.error();
            backend->quit();
        }
    });
    EXPECT_EQ(made, 1);
    ASSERT_EQ(messages.size(), 2u);
    // The engine names no sending document: messages come with no URL.
    EXPECT_EQ(messages[0],
              " init-ran 404 Not Found yes nope 200 POST:hello:yes "
              "POST:request body is larger than the limit of 5 bytes:");
    EXPECT_EQ(messages[1], " reply-ran");
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[0].url, "vireo://localhost/index.html");
    EXPECT_EQ(requests[0].method, "GET");
}

TEST_F(GtkBackend, AnswersGoBackWithTheMessageAndLocalScriptsRunInLocalDocumentsOnly) {
    const std::string frame = R"(<!doctype html><script>
        window.webkit.messageHandlers.ipc.postMessage(location.protocol + ' ' +
                                                      String(window.fromLocal));
    </script>)";
    // Our page frames one of ours, one of another custom scheme, and an
    // inline document of its own origin.
    const std::string page = R"(<!doctype html>
        <iframe src="vireo://localhost/frame.html"></iframe>
        <iframe src="other://localhost/frame.html"></iframe>
        <iframe srcdoc="<script>webkit.messageHandlers.ipc.postMessage('srcdoc ' +
                                                                       String(window.fromLocal))</script>"></iframe>
        <script>
        const post = (text) => window.webkit.messageHandlers.ipc.postMessage(text);
        (async () => {
            const answered = await post('ask');
            const dropped = await post('drop');
            post(['top', String(window.fromLocal), typeof answered, answered,
                  String(dropped)].join(' '));
        })();
    </script>)";
    auto serve = [&](WebRequest r, Respond respond) {
        respond({200,
                 {{"Content-Type", "text/html"}},
                 bytes(r.url.ends_with("/frame.html") ? frame : page)});
    };
    std::set<std::string> messages;
    auto on_message = [&](std::string url, std::string message, RunScript, ReplyData answer) {
        messages.insert(url + "|" + message);
        // Kept past the call: answered later, from the loop.
        if (message == "ask") backend->post([answer] { answer(R"({"id":1,"value":"a\"b\\c"})"); });
        if (messages.size() == 6) backend->quit();
    };
    run([&] {
        auto ok = open(serve, on_message, {}, {"window.fromLocal = 'local-ran';"});
        if (!ok) {
            ADD_FAILURE() << ok.error();
            backend->quit();
        }
    });
    EXPECT_EQ(messages, (std::set<std::string>{
                            "|ask",
                            "|drop",
                            R"(|top local-ran string {"id":1,"value":"a\"b\\c"} undefined)",
                            "|vireo: local-ran",
                            "|other: undefined",
                            "|srcdoc undefined",
                        }));
}

// The web view in a window's column, if it is still there.
GtkWidget* web_view_of(GtkWidget* window) {
    GtkWidget* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(window))));
    for (GList* l = children; l != nullptr; l = l->next)
        if (g_strcmp0(G_OBJECT_TYPE_NAME(l->data), "WebKitWebView") == 0)
            found = GTK_WIDGET(l->data);
    g_list_free(children);
    return found;
}

TEST_F(GtkBackend, ReloadKeyAfterThePageClosedItsWebView) {
    GtkWidget* window = nullptr;
    bool finalized = false;
    auto serve = [](WebRequest, Respond respond) {
        respond({200, {{"Content-Type", "text/html"}}, bytes("<script>window.close()</script>")});
    };
    run([&] {
        ASSERT_TRUE(open(serve).has_value());
        GList* all = gtk_window_list_toplevels();
        window = GTK_WIDGET(all->data);
        g_list_free(all);
        g_object_weak_ref(
            G_OBJECT(web_view_of(window)),
            [](gpointer flag, GObject*) { *static_cast<bool*>(flag) = true; }, &finalized);
        // Once the web view is gone and freed, press the reload keys.
        g_timeout_add(
            100,
            [](gpointer) -> gboolean {
                GList* all = gtk_window_list_toplevels();
                GtkWidget* win = GTK_WIDGET(all->data);
                g_list_free(all);
                if (web_view_of(win) != nullptr) return G_SOURCE_CONTINUE;
                for (guint key : {GDK_KEY_F5, GDK_KEY_r}) {
                    GdkEvent* ev = gdk_event_new(GDK_KEY_PRESS);
                    ev->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(win)));
                    ev->key.keyval = key;
                    ev->key.state = key == GDK_KEY_r ? GDK_CONTROL_MASK : 0;
                    gboolean handled = FALSE;
                    g_signal_emit_by_name(win, "key-press-event", ev, &handled);
                    gdk_event_free(ev);
                }
                backend->quit();
                return G_SOURCE_REMOVE;
            },
            nullptr);
    });
    EXPECT_TRUE(finalized);
    // The window itself stays until it is closed.
    EXPECT_EQ(gone, 0);
    gtk_widget_destroy(window);
    EXPECT_EQ(gone, 1);
}

}  // namespace
}  // namespace dh::host
