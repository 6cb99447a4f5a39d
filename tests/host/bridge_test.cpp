// The bridge's host side without a web engine: requests as the engine would
// hand them over, answers as the page would get them.
#include "host/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include "context/context.hpp"
#include "host/bridge/call.hpp"
#include "host/bridge/channel.hpp"

namespace dh::host::bridge {
namespace {

const std::string kKey = "0123456789abcdefghij";

std::string text(const std::vector<std::uint8_t>& b) {
    return std::string(b.begin(), b.end());
}

WebRequest post(std::string command, Headers extra = {}, std::string body = "{}") {
    Headers h = {{"Content-Type", "application/json"},
                 {"Vireo-Callback", "11"},
                 {"Vireo-Error", "22"},
                 {"Vireo-Invoke-Key", kKey},
                 {"Origin", "vireo://localhost"}};
    for (auto& [name, value] : extra) {
        std::erase_if(h, [&](const auto& p) { return p.first == name; });
        if (value != "<absent>") h.emplace_back(name, value);
    }
    return {"POST", "ipc://localhost/" + command, h, {body.begin(), body.end()}};
}

TEST(BridgeRequest, HeaderChecksInOrder) {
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
        auto* answer = std::get_if<WebResponse>(&r);
        ASSERT_NE(answer, nullptr) << c.body;
        EXPECT_EQ(answer->status, 500) << c.body;
        EXPECT_EQ(text(answer->body), c.body);
        EXPECT_EQ(*find_header(answer->headers, "Content-Type"), "text/plain");
        EXPECT_EQ(*find_header(answer->headers, "Access-Control-Allow-Origin"), "*");
    }
}

TEST(BridgeRequest, MethodsBodiesAndCommandNames) {
    auto options = std::get<WebResponse>(parse_http_call({"OPTIONS", "ipc://localhost/x", {}, {}}));
    EXPECT_EQ(options.status, 200);
    EXPECT_TRUE(options.body.empty());
    EXPECT_EQ(*find_header(options.headers, "Access-Control-Allow-Headers"), "*");
    for (const char* method : {"GET", "PUT", "DELETE", "HEAD"}) {
        auto r = std::get<WebResponse>(parse_http_call({method, "ipc://localhost/x", {}, {}}));
        EXPECT_EQ(r.status, 405) << method;
        EXPECT_EQ(text(r.body), "only POST and OPTIONS are allowed");
    }

    auto empty_json = std::get<Call>(parse_http_call(post("a", {}, "")));
    EXPECT_EQ(empty_json.payload.json, base::Json::object());
    auto bad = std::get<WebResponse>(parse_http_call(post("a", {}, "{\"a\":")));
    EXPECT_EQ(bad.status, 500);
    EXPECT_FALSE(text(bad.body).empty());
    auto raw =
        std::get<Call>(parse_http_call(post("a", {{"Content-Type", "<absent>"}}, "\x01\x02")));
    EXPECT_TRUE(raw.payload.raw);
    EXPECT_EQ(text(raw.payload.bytes), "\x01\x02");

    auto named = std::get<Call>(parse_http_call(post("plugin%3Aapp%7Cversion", {{"X-Mine", "1"}})));
    EXPECT_EQ(named.command, "plugin:app|version");
    EXPECT_EQ(named.callback, 11u);
    EXPECT_EQ(named.error, 22u);
    EXPECT_EQ(named.headers, (Headers{{"X-Mine", "1"}}));
    // The intercepted-host form names the command the same way.
    WebRequest windows = post("plugin%3Aapp%7Cversion");
    windows.url = "http://ipc.localhost/plugin%3Aapp%7Cversion?ignored";
    EXPECT_EQ(std::get<Call>(parse_http_call(windows)).command, "plugin:app|version");
}

TEST(BridgeOrigin, Classification) {
    const std::pair<std::string, bool> cases[] = {
        {"vireo://localhost", true},
        {"vireo://localhost/index.html", true},
        {"http://vireo.localhost", true},
        {"https://vireo.localhost/a", true},
        {"http://VIREO.localhost:8080", true},
        {"vireo://localhost:1", false},
        {"vireo://elsewhere", false},
        {"http://vireo.localhost.evil.example", false},
        {"http://localhost", false},
        {"https://play.duskhollow.example", false},
        {"http://127.0.0.1:47811", false},
        {"null", false},
        {"", false},
    };
    for (const auto& [url, local] : cases) EXPECT_EQ(is_local_url(url), local) << url;
}

// A bridge with the program's grants, an answering group and one web view.
struct Rig {
    context::AppContext app = context::build_context(context::flavour_constants());
    std::vector<std::string> scripts;
    Bridge bridge{kKey, app.grants, [](std::function<void()> fn) { fn(); }};
    Rig() {
        bridge.add_group("app", {{"version", [](Invoke i) { i.reply(Answer::value("0.1.5")); }},
                                 {"name", [](Invoke i) {
                                      // A result too large to hand over in a script.
                                      i.reply(Answer::value(std::string(10000, 'n')));
                                  }}});
        bridge.add_group("updater", {});
        bridge.add_group("event", {{"emit", [](Invoke i) {
                                        // A command that trips over its arguments.
                                        i.reply(Answer::value(i.payload.json.at("missing")));
                                    }}});
        bridge.attach("main", [this](std::string s) { scripts.push_back(std::move(s)); });
    }

    std::optional<WebResponse> http(const std::string& label, WebRequest request) {
        std::optional<WebResponse> out;
        bridge.answer_http(label, std::move(request), [&](WebResponse r) { out = std::move(r); });
        return out;
    }
};

TEST(BridgeChecks, RefusalsAndDispatch) {
    struct Case {
        std::string label, origin, command, kind, body;
    } cases[] = {
        {"main", "vireo://localhost", "plugin:app|version", "ok", "\"0.1.5\""},
        {"main", "http://vireo.localhost", "plugin:app|version", "ok", "\"0.1.5\""},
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
    for (const Case& c : cases) {
        Rig rig;
        if (c.label != "main") rig.bridge.attach(c.label, [](std::string) {});
        auto r = rig.http(c.label, post(c.command, {{"Origin", c.origin}}));
        ASSERT_TRUE(r.has_value()) << c.command;
        EXPECT_EQ(r->status, 200);
        EXPECT_EQ(*find_header(r->headers, "Vireo-Response"), c.kind)
            << c.origin << " " << c.command;
        EXPECT_EQ(*find_header(r->headers, "Content-Type"), "application/json");
        EXPECT_EQ(*find_header(r->headers, "Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(*find_header(r->headers, "Access-Control-Expose-Headers"), "Vireo-Response");
        EXPECT_EQ(text(r->body), c.body) << c.origin << " " << c.command;
    }
}

TEST(BridgeChecks, OtherWindowsAndGoneWebViews) {
    Rig rig;
    rig.bridge.attach("other", [](std::string) {});
    auto other = rig.http("other", post("plugin:app|version"));
    EXPECT_EQ(text(other->body), "\"Command plugin:app|version not allowed by ACL\"");
    rig.bridge.detach("other");
    auto gone = rig.http("other", post("plugin:app|version", {{"Origin", "<absent>"}}));
    EXPECT_EQ(gone->status, 500);
    EXPECT_EQ(text(gone->body), "failed to acquire webview reference");
}

TEST(BridgeChecks, WrongKeyIsDroppedAndNeverShown) {
    for (const std::string& forged :
         std::vector<std::string>{"x", "0123456789abcdefghiJ", kKey + "0", ""}) {
        Rig rig;
        testing::internal::CaptureStderr();
        auto r = rig.http("main", post("plugin:app|version", {{"Vireo-Invoke-Key", forged}}));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(r.has_value()) << forged;
        EXPECT_NE(err.find("wrong invoke key \"" + forged), std::string::npos) << err;
        EXPECT_EQ(err.find(kKey), err.find(kKey + "0")) << err;  // the key only inside the forgery
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

TEST(BridgeChannel, AnswersLargeResultsThroughTheChannelFetch) {
    Rig rig;
    auto message = [&](const std::string& cmd, const std::string& origin) {
        base::Json m = {{"cmd", cmd},         {"callback", 7},
                        {"error", 8},         {"payload", base::Json::object()},
                        {"options", nullptr}, {"__VIREO_INVOKE_KEY__", kKey}};
        rig.bridge.answer_message("main", origin, m.dump(),
                                  [&](std::string s) { rig.scripts.push_back(std::move(s)); });
    };
    message("plugin:app|version", "vireo://localhost/index.html");
    ASSERT_EQ(rig.scripts.size(), 1u);
    EXPECT_EQ(rig.scripts[0], "window.__VIREO_INTERNALS__.runCallback(7, \"0.1.5\");");

    message("plugin:app|version", "https://play.duskhollow.example/");
    EXPECT_EQ(rig.scripts[1],
              "window.__VIREO_INTERNALS__.runCallback(8, \"Command "
              "plugin:app|version not allowed by ACL\");");

    message("plugin:app|name", "vireo://localhost/index.html");
    const std::string& fetch = rig.scripts[2];
    ASSERT_NE(fetch.find("plugin:__VIREO_CHANNEL__|fetch"), std::string::npos) << fetch;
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
    EXPECT_EQ(*find_header(again->headers, "Vireo-Response"), "error");
}

TEST(BridgeChannel, BadMessagesGoToTheConsole) {
    for (const std::string bad : {"{", "[]", "{\"cmd\":1}", "{\"cmd\":\"a\",\"callback\":-1}"}) {
        Rig rig;
        rig.bridge.answer_message("main", "vireo://localhost/", bad,
                                  [&](std::string s) { rig.scripts.push_back(std::move(s)); });
        ASSERT_EQ(rig.scripts.size(), 1u) << bad;
        EXPECT_TRUE(rig.scripts[0].starts_with("console.error(\"")) << rig.scripts[0];
    }
}

TEST(BridgeChannel, StreamsAreNumberedParkedAndEnded) {
    Rig rig;
    auto channel = Channel::from_arg("__CHANNEL__:42", rig.bridge, "main");
    ASSERT_TRUE(channel.has_value()) << channel.error();
    channel->send(Answer::value(base::Json{{"event", "Started"}}));
    channel->send(Answer::data({1, 2, 3}));
    channel->send(Answer::value(std::string(9000, 'x')));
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
        auto c = Channel::from_arg(value, rig.bridge, "main");
        ASSERT_FALSE(c.has_value()) << value;
        EXPECT_EQ(c.error(), start + ", expected a string in the `__CHANNEL__:ID` format");
    }
}

TEST(BridgeResources, GoWithTheirWebViewAndAtExit) {
    Rig rig;
    rig.bridge.attach("other", [](std::string) {});
    auto a = rig.bridge.add_resource("main", std::make_shared<int>(1));
    auto b = rig.bridge.add_resource("main", std::make_shared<int>(2));
    auto c = rig.bridge.add_resource("other", std::make_shared<int>(3));
    EXPECT_NE(a, b);
    EXPECT_EQ(*rig.bridge.resource<int>("main", b).value(), 2);
    EXPECT_EQ(rig.bridge.resource<std::string>("main", b).error(),
              "resource id 2 holds another kind of resource");
    EXPECT_TRUE(rig.bridge.close_resource("main", a));
    EXPECT_FALSE(rig.bridge.close_resource("main", a));
    rig.bridge.detach("other");
    EXPECT_EQ(rig.bridge.resource<int>("other", c).error(), "resource id 1 is invalid");
    rig.bridge.clear();
    EXPECT_FALSE(rig.bridge.resource<int>("main", b).has_value());
}

TEST(BridgeScripts, ValuesCannotBreakOut) {
    const base::Json hostile = "</script><script>alert(1)</script>\"'\xE2\x80\xA8\xE2\x80\xA9";
    const std::string js = script_json(hostile);
    EXPECT_EQ(js.find("</"), std::string::npos) << js;
    EXPECT_EQ(js.find("\xE2\x80\xA8"), std::string::npos) << js;
    EXPECT_EQ(js.find("\xE2\x80\xA9"), std::string::npos) << js;
    EXPECT_EQ(base::Json::parse(js), hostile);
}

}  // namespace
}  // namespace dh::host::bridge
