// The bridge's host side without a web engine: requests as the engine would
// hand them over, answers as the page would get them.
#include "host/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "context/context.hpp"
#include "host/bridge/call.hpp"
#include "host/bridge/channel.hpp"

namespace dh::host::bridge {
namespace {

// Both the bridge in Rig and the headers built by post() use this key, so a request passes the key
// check unless a test overrides it. It is 20 characters long, which the near-miss keys further
// down rely on.
const std::string kKey = "0123456789abcdefghij";
// The local origin the tests hand to attach(). A sender counts as local only when its URL matches
// this form.
const std::string kOrigin = "vireo://localhost";

// Built from iterators, so a zero byte in a body is kept and does not cut the comparison short.
std::string text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

// Builds a call that passes the header checks, so a test names only what it changes. Answers go to
// callback 11 and errors to callback 22. An entry in extra replaces the default of the same name,
// and the marker value "<absent>" removes it: {"Origin", "<absent>"} sends no Origin at all.
WebRequest post(std::string command, Headers extra = {}, std::string body = "{}") {
    Headers h = {{"Content-Type", "application/json"},
                 {"Vireo-Callback", "11"},
                 {"Vireo-Error", "22"},
                 {"Vireo-Invoke-Key", kKey},
                 {"Origin", "vireo://localhost"}};
    for (auto& [name, value] : extra) {
        // The default goes first, so a header is never sent twice with two values. Names are
        // compared exactly here, so an override must use the default's spelling.
        std::erase_if(h, [&](const auto& p) { return p.first == name; });
        if (value != "<absent>") h.emplace_back(name, value);
    }
    // The command goes into the URL as it is given. A test that wants it percent-encoded must
    // encode it itself.
    return {"POST", "ipc://localhost/" + command, h, {body.begin(), body.end()}, {}};
}

// Most rows that break an early header break a later one too, so the message shows which check ran
// first: key, origin, callback, error, content type. With the key and Origin both gone the answer
// names the key; with a bad Origin and callback "x" it names the Origin.
TEST(BridgeRequest, HeaderChecksInOrder) {
    // change is applied on top of the good headers, and body is the exact text expected back.
    // 4294967296 is 2 to the power 32, one more than a 32-bit callback id can hold, so it is
    // refused just as "-1" is. The last row shows that parameters after the semicolon are left out
    // of the message.
    struct Case {
        Headers change;
        std::string body;
    } cases[] = {
        {{{"Vireo-Invoke-Key", "<absent>"}, {"Origin", "<absent>"}},
         "missing Vireo-Invoke-Key header"},
        {{{"Vireo-Invoke-Key", "k\x01y"}, {"Origin", "<absent>"}},
         "Vireo invoke key header value must be a string"},
        {{{"Origin", "<absent>"}, {"Vireo-Callback", "<absent>"}}, "missing Origin header"},
        {{{"Origin", "http://x\x7f"}}, "Origin header value must be a string"},
        {{{"Origin", "not a url"}, {"Vireo-Callback", "x"}}, "Origin header is not a valid URL"},
        {{{"Vireo-Callback", "<absent>"}, {"Vireo-Error", "<absent>"}},
         "missing Vireo-Callback header"},
        {{{"Vireo-Callback", "1\x02"}}, "Vireo callback header value must be a string"},
        {{{"Vireo-Callback", "-1"}}, "Vireo callback header value must be a numeric string"},
        {{{"Vireo-Callback", "4294967296"}},
         "Vireo callback header value must be a numeric string"},
        {{{"Vireo-Error", "<absent>"}, {"Content-Type", "bad"}}, "missing Vireo-Error header"},
        {{{"Vireo-Error", "\xff"}}, "Vireo error header value must be a string"},
        {{{"Vireo-Error", "1.5"}}, "Vireo error header value must be a numeric string"},
        {{{"Content-Type", "bad"}}, "unknown content type"},
        {{{"Content-Type", "text/html; charset=utf-8"}},
         "content type text/html is not implemented"},
    };
    for (const Case& c : cases) {
        auto r = parse_http_call(post("plugin:app|version", c.change));
        ASSERT_FALSE(r.has_value()) << c.body;
        // Points into r, so it is valid only while r lives, which is this turn of the loop.
        const WebResponse* answer = &r.error();
        EXPECT_EQ(answer->status, 500) << c.body;
        EXPECT_EQ(text(answer->body), c.body);
        EXPECT_EQ(*find_header(answer->headers, "Content-Type"), "text/plain");
        // The star lets a page of any origin read the reason; without it the browser would hide
        // the answer from the script.
        EXPECT_EQ(*find_header(answer->headers, "Access-Control-Allow-Origin"), "*");
    }
}

// Covers what comes before and after the header checks: the method is judged first, the body last
// and in a separate call.
TEST(BridgeRequest, MethodsBodiesAndCommandNames) {
    // A preflight never becomes a Call. Its finished answer travels in the error branch of the
    // expected, although its status is 200.
    auto options = (parse_http_call({"OPTIONS", "ipc://localhost/x", {}, {}, {}})).error();
    EXPECT_EQ(options.status, 200);
    EXPECT_TRUE(options.body.empty());
    EXPECT_EQ(*find_header(options.headers, "Access-Control-Allow-Headers"), "*");
    // These requests carry no headers at all, yet the answer is 405 and not a missing key, so the
    // method is judged before the headers.
    for (const char* method : {"GET", "PUT", "DELETE", "HEAD"}) {
        auto r = (parse_http_call({method, "ipc://localhost/x", {}, {}, {}})).error();
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(text(r.body), "only POST and OPTIONS are allowed");
    }

    // Headers first; the body only when asked, and never beyond the limit.
    auto with_body = [](WebRequest request,
                        std::size_t limit = kMaxCallBody) -> std::expected<Call, WebResponse> {
        // value() throws when the headers are refused, so the helper is only for requests whose
        // headers are good.
        Call call = parse_http_call(request).value();
        // The second step fills call.payload. Its error is a complete response, which is passed on
        // unchanged.
        if (auto read = read_http_payload(call, request, limit); !read)
            return std::unexpected(read.error());
        return call;
    };
    // No bytes under a JSON content type count as an empty object, so a command without arguments
    // need not send one.
    auto empty_json = (with_body(post("a", {}, ""))).value();
    EXPECT_EQ(empty_json.payload.json, base::Json::object());
    // The object is left unclosed. The header step accepts it because it does not look at the
    // body; only the payload step fails, with status 500 and a reason.
    auto bad_request = post("a", {}, "{\"a\":");
    EXPECT_TRUE(parse_http_call(bad_request).has_value());
    auto bad = (with_body(bad_request)).error();
    EXPECT_EQ(bad.status, 500);
    EXPECT_FALSE(text(bad.body).empty());
    // Without a Content-Type the body is taken as raw bytes and not parsed, which is why control
    // bytes come through unchanged.
    auto raw = (with_body(post("a", {{"Content-Type", "<absent>"}}, "\x01\x02"))).value();
    EXPECT_TRUE(raw.payload.raw);
    EXPECT_EQ(text(raw.payload.bytes), "\x01\x02");
    // The body [1,2,3] is 7 bytes long, one over the limit of 6 given here.
    auto large = (with_body(post("a", {}, "[1,2,3]"), 6)).error();
    EXPECT_EQ(text(large.body), "request body is larger than the limit of 6 bytes");
    // A streamed body: the reader is asked with the limit, and its refusal
    // is the answer.
    WebRequest streamed = post("a", {}, "");
    // Starts at 0, so the check below also proves that the reader was called at all.
    std::size_t asked = 0;
    streamed.read_body =
        [&](std::size_t limit) -> std::expected<std::vector<std::uint8_t>, std::string> {
        asked = limit;
        return std::unexpected(base::body_too_large("request", limit));
    };
    // with_body takes the request by value, but the reader inside holds asked by reference, so the
    // copy still reports the limit here.
    auto refused = (with_body(streamed)).error();
    // kMaxCallBody is 64 * 1024 * 1024 = 67108864, the number that the refusal spells out.
    EXPECT_EQ(asked, kMaxCallBody);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(text(refused.body), "request body is larger than the limit of 67108864 bytes");

    // %3A is the colon and %7C the bar, so the path decodes to the command's plain name.
    auto named = (parse_http_call(post("plugin%3Aapp%7Cversion", {{"X-Mine", "1"}}))).value();
    EXPECT_EQ(named.command, "plugin:app|version");
    EXPECT_EQ(named.callback, 11u);
    EXPECT_EQ(named.error, 22u);
    // The five headers that post() sets are used up by the bridge and are not handed to the
    // command; only the caller's own header is left.
    EXPECT_EQ(named.headers, (Headers{{"X-Mine", "1"}}));
    // The intercepted-host form names the command the same way.
    WebRequest windows = post("plugin%3Aapp%7Cversion");
    // The query is no part of the command: the text from the question mark on is cut off.
    windows.url = "http://ipc.localhost/plugin%3Aapp%7Cversion?ignored";
    EXPECT_EQ((parse_http_call(windows)).value().command, "plugin:app|version");
}

TEST(BridgeOrigin, OnlyTheInterceptedFormIsLocal) {
    // Each platform intercepts one form of the local origin; anything else,
    // another port above all, is the real network.
    const std::string gtk = "vireo://localhost";
    const std::string win = "http://vireo.localhost";
    const std::string win_https = "https://vireo.localhost";
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"vireo://localhost", gtk, true},
        {"vireo://localhost/index.html", gtk, true},
        {"vireo://LOCALHOST/a", gtk, true},
        {"vireo://localhost:1", gtk, false},
        {"vireo://elsewhere", gtk, false},
        {"http://vireo.localhost", gtk, false},
        {"http://vireo.localhost:8080", gtk, false},
        {"http://vireo.localhost", win, true},
        {"http://VIREO.localhost/a", win, true},
        {"http://vireo.localhost:8080", win, false},
        {"http://vireo.localhost:80", win, false},
        {"https://vireo.localhost", win, false},
        {"vireo://localhost", win, false},
        {"https://vireo.localhost/a", win_https, true},
        {"http://vireo.localhost", win_https, false},
        {"https://vireo.localhost:8443", win_https, false},
        {"http://vireo.localhost.evil.example", win, false},
        {"http://localhost", win, false},
        {"https://play.duskhollow.example", win, false},
        {"http://127.0.0.1:47811", win, false},
        {"null", gtk, false},
        {"", gtk, false},
    };
    // The origin is printed too, since the same URL can be local under one origin and remote under
    // another.
    for (const auto& [url, origin, local] : cases)
        EXPECT_EQ(is_local_url(url, origin), local) << url << " under " << origin;
}

// A bridge with the program's grants, an answering group and one web view.
struct Rig {
    // Members are initialised in the order they are declared, not in the order of the
    // constructor's list. app and local_token must stay above bridge, which is built from them,
    // and scripts must outlive the bridge whose callback fills it.
    context::AppContext app = context::build_context(context::flavour_constants());
    std::vector<std::string> scripts;
    std::string local_token;
    Bridge bridge;
    // The function that should run work on the main thread calls it at once. A command that
    // replies straight away has therefore answered by the time the call into the bridge returns,
    // and tests need no event loop.
    explicit Rig(std::string token = {})
        : local_token(std::move(token)),
          bridge(
              kKey, app.grants, [](std::function<void()> fn) { fn(); }, local_token) {
        bridge.add_group("app", {{"version", [](Invoke i) { i.reply(Answer::value("0.1.5")); }},
                                 {"name", [](Invoke i) {
                                      // A result too large to hand over in a script.
                                      i.reply(Answer::value(std::string(10000, 'n')));
                                  }}});
        // A known group with no commands in it. It gives "Command plugin:updater|check not found",
        // where an unknown group gives "plugin tray not found".
        bridge.add_group("updater", {});
        // at() throws for a missing key, and the exception leaves the handler. The bridge has to
        // catch it and send its text as the error answer.
        bridge.add_group("event", {{"emit", [](Invoke i) {
                                        // A command that trips over its arguments.
                                        i.reply(Answer::value(i.payload.json.at("missing")));
                                    }}});
        // The callback holds this, so a Rig must stay where it was built: a copied or moved one
        // would still write to the old object.
        bridge.attach(
            "main", [this](std::string s) { scripts.push_back(std::move(s)); }, kOrigin);
    }

    // What a command called from `label`'s current page gets.
    Invoke call_in(const std::string& label) {
        // The reply is left unset. That is enough for opening a channel, which needs only the
        // label, the bridge and the document.
        Invoke call;
        call.window_label = label;
        call.bridge = &bridge;
        // Taken at the time of the call, so the result belongs to the page that is shown now and
        // becomes stale at the next navigated().
        call.document = bridge.document(label);
        return call;
    }

    // Returns the answer, or nothing when the command did not reply. The callback writes to a
    // local variable, so the reply has to come before this function returns.
    std::optional<WebResponse> http(const std::string& label, WebRequest request) {
        std::optional<WebResponse> out;
        bridge.answer_http(label, std::move(request), [&](WebResponse r) { out = std::move(r); });
        return out;
    }
};

// Here the request itself is well formed, so a refusal is still status 200. The Vireo-Response
// header, not the status, tells the page whether it got a result or an error.
TEST(BridgeChecks, RefusalsAndDispatch) {
    // The rows show the order of the checks. From a remote origin plugin:updater|check is "not
    // allowed"; from the local one it passes the grants and is then "not found", so grants come
    // before the lookup. Names are case-sensitive: plugin:APP|version has no grant. The channel
    // fetch gets past the grants even from a remote page, but without an id it finds no data.
    struct Case {
        std::string label, origin, command, kind, body;
    } cases[] = {
        {"main", "vireo://localhost", "plugin:app|version", "ok", "\"0.1.5\""},
        {"main", "http://vireo.localhost", "plugin:app|version", "error",
         "\"Command plugin:app|version not allowed by ACL\""},
        {"main", "https://play.duskhollow.example", "plugin:app|version", "error",
         "\"Command plugin:app|version not allowed by ACL\""},
        {"main", "https://play.duskhollow.example", "plugin:updater|check", "error",
         "\"Command plugin:updater|check not allowed by ACL\""},
        {"main", "vireo://localhost", "plugin:tray|new", "error", "\"plugin tray not found\""},
        {"main", "vireo://localhost", "plugin:updater|check", "error",
         "\"Command plugin:updater|check not found\""},
        {"main", "vireo://localhost", "plugin:window|set_title", "error",
         "\"Command plugin:window|set_title not allowed by ACL\""},
        {"main", "vireo://localhost", "plugin:APP|version", "error",
         "\"Command plugin:APP|version not allowed by ACL\""},
        {"main", "vireo://localhost", "mine", "error", "\"Command mine not found\""},
        {"main", "vireo://localhost", "plugin:event|emit", "error",
         "\"[json.exception.out_of_range.403] key 'missing' not found\""},
        {"main", "https://play.duskhollow.example", "mine", "error",
         "\"Command mine not allowed by ACL\""},
        {"main", "https://play.duskhollow.example", "plugin:__VIREO_CHANNEL__|fetch", "error",
         "\"channel data not found\""},
    };
    // A new Rig for each row, so nothing parked or logged by one row can affect the next.
    for (const Case& c : cases) {
        Rig rig;
        if (c.label != "main")
            rig.bridge.attach(
                c.label, [](std::string) {}, kOrigin);
        auto r = rig.http(c.label, post(c.command, {{"Origin", c.origin}}));
        ASSERT_TRUE(r.has_value()) << c.command;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(*find_header(r->headers, "Vireo-Response"), c.kind)
            << c.origin << " " << c.command;
        EXPECT_EQ(*find_header(r->headers, "Content-Type"), "application/json");
        EXPECT_EQ(*find_header(r->headers, "Access-Control-Allow-Origin"), "*");
        // Browsers hide most response headers from a cross-origin script unless they are listed
        // here, and the page needs this one to tell a result from an error.
        EXPECT_EQ(*find_header(r->headers, "Access-Control-Expose-Headers"), "Vireo-Response");
        EXPECT_EQ(text(r->body), c.body) << c.origin << " " << c.command;
    }
}

// A grant depends on the window as well as the origin: "other" has the same local origin as
// "main", yet it may not call version.
TEST(BridgeChecks, OtherWindowsAndGoneWebViews) {
    Rig rig;
    rig.bridge.attach(
        "other", [](std::string) {}, kOrigin);
    auto other = rig.http("other", post("plugin:app|version"));
    EXPECT_EQ(text(other->body), "\"Command plugin:app|version not allowed by ACL\"");
    rig.bridge.detach("other");
    // The Origin is missing as well, but the answer speaks of the web view, so the label is looked
    // up before the headers are checked.
    auto gone = rig.http("other", post("plugin:app|version", {{"Origin", "<absent>"}}));
    EXPECT_EQ(gone->status, 500);
    EXPECT_EQ(text(gone->body), "failed to acquire webview reference");
}

TEST(BridgeChecks, WrongKeyIsDroppedAndNeverShown) {
    // The near misses are the right key with its last letter in capitals and the right key with
    // one character added. A check that ignored case or compared only the first 20 characters
    // would let them through.
    for (const std::string& forged :
         std::vector<std::string>{"x", "0123456789abcdefghiJ", kKey + "0", ""}) {
        Rig rig;
        // The capture must start before the call, and only one can be active at a time, so each
        // turn ends its own before the next begins.
        testing::internal::CaptureStderr();
        auto r = rig.http("main", post("plugin:app|version", {{"Vireo-Invoke-Key", forged}}));
        std::string err = testing::internal::GetCapturedStderr();
        // Finished at once, with nothing the page can read: no body, and no
        // CORS header to let it see the status.
        ASSERT_TRUE(r.has_value()) << forged;
        EXPECT_EQ(r->status, 403);
        EXPECT_TRUE(r->body.empty());
        // find_header gives a null pointer for a header that is not there, so it may only be
        // dereferenced where the header is expected.
        EXPECT_EQ(find_header(r->headers, "Access-Control-Allow-Origin"), nullptr);
        EXPECT_EQ(find_header(r->headers, "Vireo-Response"), nullptr);
        EXPECT_NE(err.find("wrong invoke key \"" + forged), std::string::npos) << err;
        // For the forgery that extends the key, both searches must find the same place; a key
        // printed earlier in the line would make the first index smaller. For the others both
        // searches find nothing and are equal as well.
        EXPECT_EQ(err.find(kKey), err.find(kKey + "0")) << err;  // the key only inside the forgery
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(BridgeChannel, AnswersLargeResultsThroughTheChannelFetch) {
    Rig rig;
    // Plays the engine's message channel: the call arrives as one JSON text with the key inside,
    // and answers come back as scripts. Results go to callback 7 and errors to callback 8, so the
    // number in the script shows which way a call went.
    auto message = [&](const std::string& cmd, const std::string& origin) {
        base::Json m = {{"cmd", cmd},         {"callback", 7},
                        {"error", 8},         {"payload", base::Json::object()},
                        {"options", nullptr}, {"__VIREO_INVOKE_KEY__", kKey}};
        rig.bridge.answer_message("main", origin, m.dump(),
                                  [&](std::string s) { rig.scripts.push_back(std::move(s)); });
    };
    // The engine reports the document's full URL here, not a bare origin, so the path must not
    // stop it from being local.
    message("plugin:app|version", "vireo://localhost/index.html");
    ASSERT_EQ(rig.scripts.size(), 1u);
    EXPECT_EQ(rig.scripts[0], "window.__VIREO_INTERNALS__.runCallback(7, \"0.1.5\");");

    message("plugin:app|version", "https://play.duskhollow.example/");
    EXPECT_EQ(rig.scripts[1],
              "window.__VIREO_INTERNALS__.runCallback(8, \"Command "
              "plugin:app|version not allowed by ACL\");");

    // The 10000-character result is not put in the script. The script tells the page to fetch it
    // under an id and then run callback 7.
    message("plugin:app|name", "vireo://localhost/index.html");
    // A reference into the vector, valid as long as nothing more is added to scripts. The HTTP
    // calls below answer through their own callback and add none.
    const std::string& fetch = rig.scripts[2];
    ASSERT_NE(fetch.find("plugin:__VIREO_CHANNEL__|fetch"), std::string::npos) << fetch;
    // 21 is the length of the text searched for, quotes, colon and space included, so at lands on
    // the first character of the id, which runs to the next quote.
    auto at = fetch.find("'Vireo-Channel-Id': '") + 21;
    std::string id = fetch.substr(at, fetch.find('\'', at) - at);
    EXPECT_NE(fetch.find("runCallback(7, r)"), std::string::npos) << fetch;

    // The page fetches it once; then it is gone.
    auto first =
        rig.http("main", post("plugin%3A__VIREO_CHANNEL__%7Cfetch", {{"Vireo-Channel-Id", id}}));
    EXPECT_EQ(*find_header(first->headers, "Vireo-Response"), "ok");
    EXPECT_EQ(text(first->body), "\"" + std::string(10000, 'n') + "\"");
    auto again =
        rig.http("main", post("plugin%3A__VIREO_CHANNEL__%7Cfetch", {{"Vireo-Channel-Id", id}}));
    // The first fetch took the data out, so the same id now finds nothing.
    EXPECT_EQ(*find_header(again->headers, "Vireo-Response"), "error");
}

// Where the engine names no sending document, only the token that our own
// documents are given makes a message local; a sender the engine names
// wins over any token.
TEST(BridgeChannel, TheLocalTokenAloneMakesAnUnnamedSenderLocal) {
    // 20 characters long, so the row that sends the first 19 lacks just the final full stop.
    const std::string token = "TOKEN6789abcdefghij.";
    // A refusal goes to callback 8 with the reason as its value; a result would carry id 7.
    const std::string refused =
        R"({"id":8,"value":"Command plugin:app|version not allowed by ACL"})";
    // bridge_token is what the bridge was built with and sent_token what the message claims;
    // nullopt leaves the member out altogether. The rows vary one thing at a time, so each refusal
    // has a single cause.
    const struct {
        const char* what;
        std::string bridge_token, source_url;
        std::optional<std::string> sent_token;
        std::string key, answer;  // answer empty: none at all
    } rows[] = {
        {"our document", token, "", token, kKey, R"({"id":7,"value":"0.1.5"})"},
        {"no token", token, "", std::nullopt, kKey, refused},
        {"a wrong token", token, "", "TOKEN6789abcdefghij!", kKey, refused},
        {"a prefix of it", token, "", token.substr(0, 19), kKey, refused},
        {"no token on either side", "", "", "", kKey, refused},
        {"a named remote sender", token, "https://play.duskhollow.example/", token, kKey, refused},
        {"the token with a wrong key", token, "", token, "guess", ""},
    };
    for (const auto& row : rows) {
        Rig rig(row.bridge_token);
        base::Json m = {{"cmd", "plugin:app|version"},
                        {"callback", 7},
                        {"error", 8},
                        {"__VIREO_INVOKE_KEY__", row.key}};
        // Added only when the row has one, because a missing member and a wrong one are separate
        // cases.
        if (row.sent_token) m["__VIREO_LOCAL_TOKEN__"] = *row.sent_token;
        std::vector<std::string> answers;
        testing::internal::CaptureStderr();
        // The last argument is the data sink. When it is given, answers to calls go there, and the
        // script callback before it must stay unused.
        rig.bridge.answer_message(
            "main", row.source_url, m.dump(),
            [&](std::string s) { rig.scripts.push_back(std::move(s)); },
            [&](std::string data) { answers.push_back(std::move(data)); });
        const std::string err = testing::internal::GetCapturedStderr();
        // A wrong key gets no answer at all, not even a refusal, so the list has to be empty in
        // that row.
        EXPECT_EQ(answers, row.answer.empty() ? std::vector<std::string>{}
                                              : std::vector<std::string>{row.answer})
            << row.what;
        EXPECT_TRUE(rig.scripts.empty()) << row.what;
        // The token gives a document local rights, so it must not turn up in the log, whatever the
        // outcome.
        EXPECT_EQ(err.find(token), std::string::npos) << err;
    }
}

// Where the engine carries answers back with the message, they go as data
// the sender reads, never as scripts: values and bytes with it, larger ones
// parked for the page to fetch, and nothing once the page has gone.
TEST(BridgeChannel, AnswersGoBackWithTheMessageAsData) {
    const std::string token = "TOKEN6789abcdefghij.";
    Rig rig(token);
    std::function<void(Answer)> later;
    // Registers "app" again with handlers this test needs: short text, a few bytes, two large
    // results, and one that keeps its reply for later.
    rig.bridge.add_group(
        "app", {{"version", [](Invoke i) { i.reply(Answer::value("0.1.5")); }},
                {"name", [](Invoke i) { i.reply(Answer::value(std::string(10000, 'n'))); }},
                {"identifier",
                 [](Invoke i) {
                     // 255 checks that bytes arrive as unsigned numbers and not as -1.
                     i.reply(Answer::data({1, 2, 255}));
                 }},
                {"bundle_type",
                 [](Invoke i) { i.reply(Answer::data(std::vector<std::uint8_t>(1024, 9))); }},
                {"vireo_version", [&](Invoke i) { later = i.reply; }}});
    std::vector<std::string> answers;
    // Returns the newest answer, parsed. When a call adds none, that is still the previous one, so
    // the test of the late answer compares the number of answers instead.
    auto message = [&](const std::string& cmd, Headers headers = {}) {
        base::Json m = {{"cmd", cmd},
                        {"callback", 7},
                        {"error", 8},
                        {"__VIREO_INVOKE_KEY__", kKey},
                        {"__VIREO_LOCAL_TOKEN__", token}};
        // Indexing creates the options and headers objects on first use, so a call without headers
        // carries no options at all.
        for (const auto& [name, value] : headers) m["options"]["headers"][name] = value;
        rig.bridge.answer_message(
            "main", "", m.dump(), [&](std::string s) { rig.scripts.push_back(std::move(s)); },
            [&](std::string data) { answers.push_back(std::move(data)); });
        return answers.empty() ? base::Json() : base::Json::parse(answers.back());
    };
    EXPECT_EQ(message("plugin:app|version"), (base::Json{{"id", 7}, {"value", "0.1.5"}}));
    EXPECT_EQ(message("plugin:app|identifier"), (base::Json{{"id", 7}, {"bytes", {1, 2, 255}}}));
    EXPECT_EQ(
        message("plugin:app|set_title"),
        (base::Json{{"id", 8}, {"value", "Command plugin:app|set_title not allowed by ACL"}}));
    // Too large to go with it: parked, and fetched whole by its exact id.
    for (const char* large : {"plugin:app|name", "plugin:app|bundle_type"}) {
        // 10000 characters and 1024 bytes are both too much to go along, while the 3 bytes above
        // were sent directly. The answer then holds only a numeric id under "parked".
        base::Json parked = message(large);
        ASSERT_TRUE(parked.contains("parked")) << parked;
        EXPECT_EQ(parked["id"], 7);
        // The fetch is an ordinary call over the same channel, with the id sent as decimal text in
        // its header.
        base::Json fetched =
            message(std::string(kChannelFetch),
                    {{"Vireo-Channel-Id", std::to_string(parked["parked"].get<std::uint32_t>())}});
        EXPECT_EQ(fetched["id"], 7);
        // The parked result keeps its kind: text comes back under "value", bytes under "bytes" as
        // an array of numbers.
        if (std::string(large) == "plugin:app|name")
            EXPECT_EQ(fetched["value"], std::string(10000, 'n'));
        else
            EXPECT_EQ(fetched["bytes"], base::Json(std::vector<int>(1024, 9)));
    }
    // The message after the check is evaluated only on failure, when there is at least one script,
    // so front() is not called on an empty vector.
    EXPECT_TRUE(rig.scripts.empty()) << rig.scripts.front();
    // An answer that comes after the page went is dropped.
    const std::size_t given = answers.size();
    // The handler only stores the reply, so the call is still open when the page goes away.
    message("plugin:app|vireo_version");
    ASSERT_TRUE(later);
    // Marks the page that made the call as gone. The stored reply still belongs to that page, so
    // calling it must not add an answer.
    rig.bridge.navigated("main");
    later(Answer::value("for the old page"));
    EXPECT_EQ(answers.size(), given);
    // What is not a call still goes to the console, as a script.
    rig.bridge.answer_message(
        "main", "", "{", [&](std::string s) { rig.scripts.push_back(std::move(s)); },
        [&](std::string data) { answers.push_back(std::move(data)); });
    EXPECT_EQ(answers.size(), given);
    ASSERT_EQ(rig.scripts.size(), 1u);
    EXPECT_TRUE(rig.scripts[0].starts_with("console.error(")) << rig.scripts[0];
}

TEST(BridgeChannel, BadMessagesGoToTheConsole) {
    // One fault each: text that is not complete JSON, an array in place of an object, a command
    // that is not a string, and a negative callback id. None of them yields a usable callback, so
    // the console is the only place to report to.
    for (const std::string bad : {"{", "[]", "{\"cmd\":1}", "{\"cmd\":\"a\",\"callback\":-1}"}) {
        Rig rig;
        rig.bridge.answer_message("main", "vireo://localhost/", bad,
                                  [&](std::string s) { rig.scripts.push_back(std::move(s)); });
        ASSERT_EQ(rig.scripts.size(), 1u) << bad;
        EXPECT_TRUE(rig.scripts[0].starts_with("console.error(\"")) << rig.scripts[0];
    }
}

// What the page can send to make the host work: a long text is searched for
// the key, never parsed without it; an error never quotes the message back.
TEST(BridgeChannel, LongMessagesCostASearchAndComeBackAsAShortLine) {
    const std::string filler(100000, 'x');
    // Builds the same large, well-formed call with a given key, so that only the key decides what
    // happens to it.
    const auto keyed = [&](const std::string& key) {
        return base::Json{
            {"cmd", "plugin:app|version"},  {"callback", 7},      {"error", 8},
            {"payload", {{"pad", filler}}}, {"options", nullptr}, {"__VIREO_INVOKE_KEY__", key}}
            .dump();
    };
    // The string of 100000 characters makes a message of 100002 bytes, as its two quotes count. A
    // long message without the key is dropped with one log line and no script. The short one, of
    // 5002 bytes, is still parsed and answered on the console, but its text is cut.
    const struct {
        const char* what;
        std::string message;
        std::string script;  // what the page is sent back; empty: nothing
        std::string line;    // what the host writes down
    } rows[] = {
        {"a long string, no key", base::Json(filler).dump(), "",
         "bridge: dropped a message of 100002 bytes without the invoke key\n"},
        {"a long call with a wrong key", keyed("guess"), "",
         "bridge: dropped a message of " + std::to_string(keyed("guess").size()) +
             " bytes without the invoke key\n"},
        {"a long call with the key", keyed(kKey), "window.__VIREO_INTERNALS__.runCallback(8, ", ""},
        {"a short string", base::Json(std::string(5000, 'y')).dump(),
         "console.error(\"invalid type: string \\\"yyyy", ""},
    };
    for (const auto& row : rows) {
        Rig rig;
        testing::internal::CaptureStderr();
        rig.bridge.answer_message("main", "https://play.duskhollow.example/", row.message,
                                  [&](std::string s) { rig.scripts.push_back(std::move(s)); });
        const std::string err = testing::internal::GetCapturedStderr();
        // Compared as a whole, so an extra line fails too. The rows that do send a script must log
        // nothing.
        EXPECT_EQ(err, row.line) << row.what;
        if (row.script.empty()) {
            EXPECT_TRUE(rig.scripts.empty()) << row.what;
            continue;
        }
        ASSERT_EQ(rig.scripts.size(), 1u) << row.what;
        // The long call with the right key is refused for its remote origin, so its script runs
        // the error callback 8.
        EXPECT_TRUE(rig.scripts[0].starts_with(row.script)) << rig.scripts[0].substr(0, 200);
        // A few hundred bytes at most: never the message itself.
        EXPECT_LT(rig.scripts[0].size(), 400u) << row.what;
    }
}

TEST(BridgeChannel, StreamsAreNumberedParkedAndEnded) {
    Rig rig;
    // The number after the colon is the page's callback, so each script below runs callback 42.
    auto channel = Channel::from_arg("__CHANNEL__:42", rig.call_in("main"));
    ASSERT_TRUE(channel.has_value()) << channel.error();
    channel->send(Answer::value(base::Json{{"event", "Started"}}));
    channel->send(Answer::data({1, 2, 3}));
    // Too large for a script, so it is fetched. It still uses up index 2, which lets the page put
    // messages in order even if that fetch finishes late.
    channel->send(Answer::value(std::string(9000, 'x')));
    // The end is a message of its own with the next index, 3, so the page can tell whether it
    // still waits for earlier ones.
    channel->close();
    channel->send(Answer::value(1));  // after the end: dropped
    ASSERT_EQ(rig.scripts.size(), 4u);
    EXPECT_EQ(rig.scripts[0],
              "window.__VIREO_INTERNALS__.runCallback(42, {message: {\"event\":\"Started\"}, "
              "index: 0});");
    EXPECT_EQ(rig.scripts[1],
              "window.__VIREO_INTERNALS__.runCallback(42, {message: new "
              "Uint8Array([1,2,3]).buffer, index: 1});");
    EXPECT_NE(rig.scripts[2].find("plugin:__VIREO_CHANNEL__|fetch"), std::string::npos);
    EXPECT_NE(rig.scripts[2].find("runCallback(42, {message: r, index: 2})"), std::string::npos)
        << rig.scripts[2];
    EXPECT_EQ(rig.scripts[3], "window.__VIREO_INTERNALS__.runCallback(42, {end: true, index: 3});");
}

TEST(BridgeChannel, ReferencesMustNameACallback) {
    // In turn: no digits, a letter before the digit, a number one past the 32-bit range, another
    // prefix, and two values that are not strings. The error quotes a string without its JSON
    // quotes and other values as JSON.
    const std::pair<base::Json, std::string> cases[] = {
        {"__CHANNEL__:", "invalid channel value `__CHANNEL__:`"},
        {"__CHANNEL__:x1", "invalid channel value `__CHANNEL__:x1`"},
        {"__CHANNEL__:4294967296", "invalid channel value `__CHANNEL__:4294967296`"},
        {"channel:1", "invalid channel value `channel:1`"},
        {5, "invalid channel value `5`"},
        {nullptr, "invalid channel value `null`"},
    };
    Rig rig;
    for (const auto& [value, start] : cases) {
        auto c = Channel::from_arg(value, rig.call_in("main"));
        ASSERT_FALSE(c.has_value()) << value;
        EXPECT_EQ(c.error(), start + ", expected a string in the `__CHANNEL__:ID` format");
    }
}

// Resources belong to the web view they were added under, and an id means something only together
// with that label.
TEST(BridgeResources, GoWithTheirWebViewAndAtExit) {
    Rig rig;
    rig.bridge.attach(
        "other", [](std::string) {}, kOrigin);
    auto a = rig.bridge.add_resource("main", std::make_shared<int>(1));
    auto b = rig.bridge.add_resource("main", std::make_shared<int>(2));
    // Ids are counted per web view: this is the third resource added but the first of "other", so
    // its id is 1, as the error text below confirms.
    auto c = rig.bridge.add_resource("other", std::make_shared<int>(3));
    EXPECT_NE(a, b);
    EXPECT_EQ(*rig.bridge.resource<int>("main", b).value(), 2);
    // Asking for the wrong type is an error and not a cast; the resource stays where it is.
    EXPECT_EQ(rig.bridge.resource<std::string>("main", b).error(),
              "resource id 2 holds another kind of resource");
    EXPECT_TRUE(rig.bridge.close_resource("main", a));
    // Closing an id a second time returns false and does no harm, so a caller need not remember
    // what it has closed.
    EXPECT_FALSE(rig.bridge.close_resource("main", a));
    rig.bridge.detach("other");
    EXPECT_EQ(rig.bridge.resource<int>("other", c).error(), "resource id 1 is invalid");
    // Drops what is left in web views that are still attached, such as b.
    rig.bridge.clear();
    EXPECT_FALSE(rig.bridge.resource<int>("main", b).has_value());
}

TEST(BridgeScripts, ValuesCannotBreakOut) {
    const base::Json hostile = "</script><script>alert(1)</script>\"'\xE2\x80\xA8\xE2\x80\xA9";
    const std::string js = script_json(hostile);
    // An HTML parser ends a script element at its closing tag even inside a JavaScript string, so
    // this pair of characters must not appear as it is.
    EXPECT_EQ(js.find("</"), std::string::npos) << js;
    EXPECT_EQ(js.find("\xE2\x80\xA8"), std::string::npos) << js;
    EXPECT_EQ(js.find("\xE2\x80\xA9"), std::string::npos) << js;
    // The escapes change only the spelling: read back as JSON, the text gives the very same value.
    EXPECT_EQ(base::Json::parse(js), hostile);

    // A member named "__proto__" stays a member: a computed key in the
    // literal, never the prototype.
    const base::Json proto = base::Json::parse(R"({"a":[{"__proto__":{"x":1}}],"__proto__":2})");
    // Both levels are rewritten, the nested one as well. The result is a JavaScript literal and no
    // longer JSON, so it is compared as text and not parsed back.
    EXPECT_EQ(script_json(proto), R"({"a":[{["__proto__"]:{"x":1}}],["__proto__"]:2})");
}

// The key and the origin are judged before the body is read: a remote page
// cannot make the host read, or parse, what it posts.
TEST(BridgeChecks, NothingIsReadBeforeTheKeyAndTheOriginPass) {
    // The wrong key in the third row is as long as the right one, so it is its content that fails.
    // Only the last row passes both checks, and there the reader's own refusal becomes the answer.
    struct Case {
        std::string origin, key;
        bool read;
        std::string body;  // empty: dropped, with nothing to read
    } cases[] = {
        {"https://play.duskhollow.example", kKey, false,
         "\"Command plugin:app|version not allowed by ACL\""},
        {"http://vireo.localhost:8080", kKey, false,
         "\"Command plugin:app|version not allowed by ACL\""},
        {"vireo://localhost", "01234567890123456789", false, ""},
        {"vireo://localhost", kKey, true,
         "request body is larger than the limit of 67108864 bytes"},
    };
    for (const Case& c : cases) {
        Rig rig;
        WebRequest request =
            post("plugin:app|version", {{"Origin", c.origin}, {"Vireo-Invoke-Key", c.key}}, "{");
        // Set only by the reader, so it shows whether the bridge asked for the body, whatever the
        // answer says.
        bool read = false;
        request.read_body =
            [&](std::size_t limit) -> std::expected<std::vector<std::uint8_t>, std::string> {
            read = true;
            return std::unexpected(base::body_too_large("request", limit));
        };
        testing::internal::CaptureStderr();
        auto r = rig.http("main", std::move(request));
        // The text is not needed here, but the capture has to be ended before the next turn can
        // start one.
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(read, c.read) << c.origin;
        ASSERT_TRUE(r.has_value()) << c.origin;
        EXPECT_EQ(text(r->body), c.body) << c.origin;
    }
}

TEST(BridgeChecks, WrongKeyLinesAreRateLimitedAndCounted) {
    Rig rig;
    testing::internal::CaptureStderr();
    // One Rig for all calls, because the count of skipped lines must build up in the same bridge.
    for (int i = 0; i < 500; ++i)
        rig.http("main", post("plugin:app|version", {{"Vireo-Invoke-Key", "guess"}}));
    std::string flood = testing::internal::GetCapturedStderr();
    // 10 of the 500 calls get a line each; the other 490 are only counted.
    EXPECT_EQ(std::count(flood.begin(), flood.end(), '\n'), 10) << flood;
    // Longer than a second, after which the bridge writes lines again. A shorter pause might still
    // fall within the limited time.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    testing::internal::CaptureStderr();
    rig.http("main", post("plugin:app|version", {{"Vireo-Invoke-Key", "later"}}));
    std::string later = testing::internal::GetCapturedStderr();
    // The skipped calls are reported together with the next line that is allowed, and ahead of it:
    // 500 - 10 = 490.
    EXPECT_EQ(later,
              "bridge: dropped 490 more calls with a wrong invoke key without a line each\n"
              "bridge: dropped a call of plugin:app|version with a wrong invoke key \"later\"\n");
}

TEST(BridgeChannel, ParkedDataNeedsItsExactId) {
    Rig rig;
    base::Json m = {
        {"cmd", "plugin:app|name"}, {"callback", 7}, {"error", 8}, {"__VIREO_INVOKE_KEY__", kKey}};
    // Too large for a script: parked for the page to fetch.
    rig.bridge.answer_message("main", "vireo://localhost/", m.dump(),
                              [&](std::string s) { rig.scripts.push_back(std::move(s)); });
    ASSERT_EQ(rig.scripts.size(), 1u);
    const std::string& fetch = rig.scripts[0];
    auto at = fetch.find("'Vireo-Channel-Id': '") + 21;
    std::string id = fetch.substr(at, fetch.find('\'', at) - at);
    // A lenient number parser would accept these by skipping a space or a plus sign, or by
    // stopping at the first character that is no digit. The id has to match as a whole.
    for (const std::string& forged : {id + "junk", id + " ", " " + id, "+" + id, id + ".0"}) {
        auto r = rig.http(
            "main", post("plugin%3A__VIREO_CHANNEL__%7Cfetch", {{"Vireo-Channel-Id", forged}}));
        EXPECT_EQ(text(r->body), "\"channel data not found\"") << forged;
    }
    auto r =
        rig.http("main", post("plugin%3A__VIREO_CHANNEL__%7Cfetch", {{"Vireo-Channel-Id", id}}));
    // The refused attempts did not use the data up; it is still there for the exact id.
    EXPECT_EQ(*find_header(r->headers, "Vireo-Response"), "ok");
}

// What was meant for one document never reaches the next: answers over the
// message channel, channel messages and parked data are dropped on
// navigation.
TEST(BridgeDocuments, WhatWasMeantForAPageGoesWithIt) {
    Rig rig;
    std::function<void(Answer)> later;
    // Granted commands that answer later.
    rig.bridge.add_group("updater", {{"check", [&](Invoke i) { later = i.reply; }},
                                     {"download", [&](Invoke i) {
                                          // The channel is opened from the running call and so is
                                          // tied to the page that made it.
                                          auto c = Channel::from_arg("__CHANNEL__:5", i);
                                          c->send(Answer::value(1));
                                          // Copies the channel into the stored function, so it
                                          // outlives the command and can still be used after the
                                          // page has changed.
                                          later = [c](Answer a) {
                                              c->send(std::move(a));
                                              c->close();
                                          };
                                      }}});
    auto message = [&](const std::string& cmd) {
        base::Json m = {
            {"cmd", cmd}, {"callback", 7}, {"error", 8}, {"__VIREO_INVOKE_KEY__", kKey}};
        rig.bridge.answer_message("main", "vireo://localhost/", m.dump(),
                                  [&](std::string s) { rig.scripts.push_back(std::move(s)); });
    };
    // An answer that comes after the page has gone.
    message("plugin:updater|check");
    rig.bridge.navigated("main");
    later(Answer::value("for the old page"));
    // Data parked for the old page is gone with it.
    message("plugin:app|name");
    // One script in all, the one for the large result, which also proves that the late answer to
    // the first call was dropped.
    ASSERT_EQ(rig.scripts.size(), 1u);
    auto at = rig.scripts[0].find("'Vireo-Channel-Id': '") + 21;
    std::string parked = rig.scripts[0].substr(at, rig.scripts[0].find('\'', at) - at);
    rig.bridge.navigated("main");
    auto fetched = rig.http(
        "main", post("plugin%3A__VIREO_CHANNEL__%7Cfetch", {{"Vireo-Channel-Id", parked}}));
    EXPECT_EQ(text(fetched->body), "\"channel data not found\"");
    // A channel's messages, and its end, stop at the navigation.
    rig.scripts.clear();
    auto r = rig.http("main", post("plugin%3Aupdater%7Cdownload"));
    // The message sent inside the command came while the page was still there, so it arrives; this
    // is the count that must not grow afterwards.
    ASSERT_EQ(rig.scripts.size(), 1u);
    rig.bridge.navigated("main");
    // Tries both a message and the end of the channel, and neither may reach the new page.
    later(Answer::value(2));
    EXPECT_EQ(rig.scripts.size(), 1u) << rig.scripts.back();
}

// Answers hold the engine's handles (its request, its script runner). They
// stay on the main thread, whatever a command does with its reply on a
// worker: replies, throws, or drops it unanswered.
TEST(BridgeThreads, EngineHandlesAreReleasedOnTheMainThread) {
    // Stands for an engine handle: its destructor notes the thread it runs on. died starts as a
    // default id, which means no thread, so it also shows that the handle is still alive.
    struct Probe {
        std::thread::id* died;
        ~Probe() { *died = std::this_thread::get_id(); }
    };
    enum class Does { Replies, Throws, Drops };
    for (Does does : {Does::Replies, Does::Throws, Does::Drops}) {
        // Stand for the main loop: work posted from a thread waits in the queue until the test
        // runs it. Both are declared before the bridge, whose function refers to them, so they are
        // destroyed after it.
        std::mutex mutex;
        std::vector<std::function<void()>> queue;
        context::AppContext app = context::build_context(context::flavour_constants());
        auto bridge = std::make_unique<Bridge>(kKey, app.grants, [&](std::function<void()> fn) {
            std::lock_guard lock(mutex);
            queue.push_back(std::move(fn));
        });
        bridge->attach(
            "main", [](std::string) {}, kOrigin);
        std::thread worker;
        bridge->add_group("app", {{"version", [&](Invoke i) {
                                       // The call moves into the thread, so its reply is used and
                                       // destroyed there and not on the main thread.
                                       worker = std::thread([i = std::move(i), does]() mutable {
                                           if (does == Does::Replies)
                                               i.reply(Answer::value(1));
                                           else if (does == Does::Throws)
                                               try {
                                                   // Caught inside the thread, since an exception that
                                                   // leaves a thread function ends the program. The
                                                   // reply is then destroyed without having been
                                                   // called.
                                                   throw std::runtime_error("x");
                                               } catch (...) {
                                               }
                                           // the call, and its reply, end here
                                       });
                                   }}});
        std::thread::id died;
        bool answered = false;
        {
            // The inner block ends the test's own hold on the probe, so from then on only the
            // answer callback keeps it alive.
            auto probe = std::make_shared<Probe>(&died);
            bridge->answer_http("main", post("plugin:app|version"),
                                [probe, &answered](WebResponse) { answered = true; });
        }
        // The handler has run by the time answer_http returns, so the thread exists. After the
        // join the call is gone on the worker's side, and the next check can say whether it took
        // the handle with it.
        worker.join();
        EXPECT_EQ(died, std::thread::id()) << static_cast<int>(does);
        std::vector<std::function<void()>> ready;
        {
            // The queue is emptied under the lock, but its functions run without it, because they
            // may post more work and would otherwise wait for the lock they run under.
            std::lock_guard lock(mutex);
            ready.swap(queue);
        }
        for (auto& fn : ready) fn();
        // The posted functions can own the handle, so they are destroyed here, on the main thread,
        // before the last check.
        ready.clear();
        EXPECT_EQ(answered, does == Does::Replies);
        // Unanswered, it goes with its web view.
        bridge->detach("main");
        // After a reply the handle went with the queue; otherwise detach() has to release it. Both
        // happen on this thread.
        EXPECT_EQ(died, std::this_thread::get_id()) << static_cast<int>(does);
    }
}

}  // namespace
}  // namespace dh::host::bridge
