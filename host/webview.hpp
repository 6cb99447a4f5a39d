#pragma once

// What a backend needs to set up one web view, in portable terms. The shell
// builds it; the backend only carries bytes between the engine and these
// handlers and never decides a status, a header or a text itself.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.hpp"
#include "context/config.hpp"
#include "host/recovery.hpp"

namespace dh::host {

using Headers = base::Headers;

// Reads a request's body as the engine streams it: at most `limit` bytes,
// and fails with base::body_too_large("request", limit) as soon as there
// are more. Main thread.
using ReadBody =
    std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::size_t limit)>;

// A request to one of the web view's own origins, as the engine made it.
struct WebRequest {
    std::string method;
    std::string url;
    Headers headers;
    std::vector<std::uint8_t> body;  // when there is no reader
    ReadBody read_body;              // empty: the body is `body`
};

struct WebResponse {
    int status = 200;
    Headers headers;  // in the order they are to be sent
    std::vector<std::uint8_t> body;
};

// Hands a response back to the engine. Call it exactly once, from any
// thread; the backend answers on the main thread.
using Respond = std::function<void(WebResponse)>;

// Answers requests to one scheme. It may answer at once or later.
struct SchemeBinding {
    std::string name;  // "vireo", "ipc"
    std::function<void(WebRequest, Respond)> handle;
    // A scheme of its own ("ipc://localhost/") on every engine, never an
    // http(s) ".localhost" host: a service worker of the site sees only
    // http(s) requests, so it never sees these (the bridge's, key included).
    bool own_scheme = false;
};

// Runs a script in the web view's top document. Any thread; does nothing
// once the web view is gone.
using RunScript = std::function<void(std::string script)>;

// The largest call a page may post, on the endpoint or the channel: bodies
// beyond it are refused before they are read whole, and of a longer message
// a backend copies no more than a prefix one byte over it.
inline constexpr std::size_t kMaxCallBody = 64u << 20;

// Hands the answer to one message back with it, as a JSON text the page's
// sender reads, where the engine carries replies (WebKitGTK). Main thread;
// dropped unused, the message gets no answer.
using ReplyData = std::function<void(std::string json)>;

// A text the page posted on the web view's message channel, with the URL of
// the document that sent it (empty where the engine names none), a way to
// run scripts in the page, and, where the engine has one, the message's own
// way back.
using MessageHandler = std::function<void(std::string source_url, std::string message,
                                          RunScript reply, ReplyData answer)>;

// The two forms a local origin takes: a custom scheme where the engine can
// register one (WebKitGTK), an intercepted ".localhost" host where it cannot
// (WebView2).
enum class OriginForm { CustomScheme, LocalhostHost };

// Files dragged over a web view whose host takes file drops over from the
// page. Positions are physical pixels within the web view.
struct FileDrag {
    enum class Kind { Enter, Over, Drop, Leave };
    Kind kind = Kind::Enter;
    std::vector<std::string> paths;  // Enter and Drop: the files, as UTF-8 paths
    int x = 0, y = 0;
};

struct WebViewSetup {
    std::string label;
    std::filesystem::path profile;  // exists; cookies, storage and cache live below it
    std::string start_url;          // navigated to once everything below is in place
    std::string local_origin;       // "vireo://localhost" or "http://vireo.localhost"
    std::string window_origin;      // fixed for the web view's lifetime
    std::vector<SchemeBinding> schemes;
    std::vector<std::string> init_scripts;  // every document, frames too, before its own scripts
    // Only documents of `local_origin`, frames too, before init_scripts: on
    // engines that name no sender for a message (WebKitGTK), what tells the
    // host a message came from one of them. Never run in any other document;
    // where the engine names the sender (WebView2) there are none to run.
    std::vector<std::string> local_init_scripts;
    MessageHandler on_message;  // empty: no message channel
    // Main thread: a new document has replaced the top-level page (its load
    // committed, error pages included).
    std::function<void()> on_new_document;
    // Main thread: the engine behind the page crashed, hung, answers again,
    // or went as a whole.
    std::function<void(RendererEvent)> on_renderer;
    // Main thread. Empty: dropped files reach the page as HTML drag-and-drop.
    std::function<void(FileDrag)> on_file_drag;
    // Main thread: the player's own input (a key, a click, a touch) reached
    // the web view; never what a page does by itself.
    std::function<void()> on_player_input;
};

// The engine's command line for a window: the maker's own text when given,
// else ours, with the proxy where one is set. Fails with "Invalid proxy url"
// for a proxy that is neither http nor socks5.
std::expected<std::string, std::string> browser_arguments(const context::WindowSettings& window);

// The response when the engine's request could not be read.
WebResponse bad_request();

// The standard reason phrase of a status; "OK" where it has none.
std::string_view reason_phrase(int status);

}  // namespace dh::host
