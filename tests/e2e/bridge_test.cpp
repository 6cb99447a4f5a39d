// The page-host bridge in the real program: the site is refused, local pages
// in the window "main" are served.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "harness.hpp"
#include "pages.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;

const std::string kServer = "http://127.0.0.1:" + std::to_string(E2E_HTTP_PORT);

// The headers go out with the page itself, which is how a test gives the site a policy of its own.
// Left out, they are an empty object.
json page(const std::string& script, const json& headers = json::object()) {
    return test::script_page(script, headers);
}

// What a report carried: the query of the first request to `path`, decoded.
class Bridge : public ProgramTest {
  protected:
    // This hides the base class's start() and fixes the program to e2e_bridge. A test that needs
    // another program has to name ProgramTest::start itself, as the two e2e_updater_page tests do.
    void start(const json& routes) { ProgramTest::start("e2e_bridge", routes); }

    // The question mark is added here, so callers pass the bare path. It suits pages that report
    // once; a page that reports several times under one path is read through named_report, which
    // puts the name into the prefix as well.
    json report(const std::string& path, std::chrono::seconds limit = 60s) {
        return reported(path + "?", limit);
    }

    // The local page's report under `name`.
    json named_report(const std::string& name) { return reported("/report-local?" + name + "="); }

    static std::string to_local(const std::string& plan) {
        return "location.href = 'vireo://localhost/local.html?server=" + kServer + "#" + plan +
               "';";
    }
};

// One run covers both sides. The site's script turns a rejected call into an "err:" string, so its
// chain goes on either way; it awaits the fetch that reports, and only then leaves for the local
// page. Navigating earlier could cancel the report.
TEST_F(Bridge, SiteIsRefusedAndLocalPagesAreServed) {
    start({{"/", page(R"(
        const internals = window.__VIREO_INTERNALS__;
        const seen = { marker: String(window.isVireo), internals: typeof internals,
                       invoke: typeof internals.invoke };
        internals.invoke('plugin:app|version').then((v) => 'ok:' + v, (e) => 'err:' + e)
          .then(async (v) => {
            seen.version = v;
            await fetch('/report-site?r=' + encodeURIComponent(JSON.stringify(seen)));
            )" + to_local("basic") +
                      R"(
          });
    )")}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    json site = report("/report-site");
    // The marker and a callable invoke are present even on the site: a refusal shows when a call
    // is made, not by the interface being absent.
    EXPECT_EQ(site, (json{{"marker", "true"},
                          {"internals", "object"},
                          {"invoke", "function"},
                          {"version", "err:Command plugin:app|version not allowed by ACL"}}))
        << program->stderr_text();

    json local = report("/report-local");
    // Stops the test when no report came. Further down, get<std::string>() would throw on a null
    // value and hide the program's stderr.
    ASSERT_TRUE(local.is_object()) << program->stderr_text();
    EXPECT_EQ(local["marker"], "true");
    // The inner quotes belong to the value: results are compared as JSON text behind "ok:", so a
    // string arrives quoted and null reads "ok:null".
    EXPECT_EQ(local["version"], "ok:\"0.1.5\"");
    EXPECT_EQ(local["name"], "ok:\"Duskhollow\"");
    EXPECT_EQ(local["identifier"], "ok:\"com.corvane.duskhollow\"");
    // A plugin that is not there is told apart from a refusal. The next two lines expect the same
    // ACL wording for two different commands, so that answer does not reveal why a command is
    // unavailable.
    EXPECT_EQ(local["tray"], "err:plugin tray not found");
    EXPECT_EQ(local["notGranted"], "err:Command plugin:window|set_title not allowed by ACL");
    EXPECT_EQ(local["unknownCommand"], "err:Command plugin:app|app_hide not allowed by ACL");
    // Granted and dispatched: the flavour's update host is unreachable.
    EXPECT_TRUE(local["updater"].get<std::string>().starts_with(
        "err:error sending request for url (https://127.0.0.1:1/latest.json)"))
        << local["updater"];
    // A braced list of plain strings becomes a JSON array, so the order counts: two separators
    // without a prefix, one joined path, then the error for a call without its argument.
    EXPECT_EQ(local["path"], (json{"/", ":", "ok:\"a/c\"",
                                   "err:invalid args `path` for command `dirname`: missing "
                                   "required key path"}));
    EXPECT_EQ(local["dirs"],
              (json{"ok:\"" + box.data() + "/com.corvane.duskhollow/saves\"",
                    "ok:\"" + box.home() + "\"", "err:unknown path: unknown base directory 99",
                    "err:invalid args `directory` for command `resolve_directory`: expected an "
                    "unsigned 32-bit number"}));
    EXPECT_EQ(local["emit"], "ok:null");
    EXPECT_EQ(local["proto"], true);
    // With exceptions switched off, text that is not JSON parses to a discarded value, which fails
    // the comparison instead of throwing out of the test.
    EXPECT_EQ(json::parse(local["event"].get<std::string>(), nullptr, false),
              (json{{"event", "ping"}, {"id", 1}, {"payload", {{"n", 1}}}}));
    EXPECT_EQ(json::parse(local["metadata"].get<std::string>(), nullptr, false),
              (json{{"currentWindow", {{"label", "main"}}},
                    {"currentWebview", {{"windowLabel", "main"}, {"label", "main"}}}}));
}

// Two calls but one violation is the point: the first call tries the endpoint and is blocked, the
// second goes straight to the channel. If each call tried the endpoint again, the count would be
// 2. The page waits 200 ms before reporting so that a late violation event is still counted.
TEST_F(Bridge, BlockedEndpointFallsBackToTheMessageChannelForGood) {
    // The site's own policy blocks the endpoint; only the server may be reached.
    start({{"/", page(R"(
        let violations = 0;
        document.addEventListener('securitypolicyviolation', () => violations++);
        const internals = window.__VIREO_INTERNALS__;
        const call = (cmd) => internals.invoke(cmd).then((v) => 'ok:' + v, (e) => 'err:' + e);
        (async () => {
            const first = await call('plugin:app|version');
            const second = await call('plugin:event|emit');
            await new Promise((r) => setTimeout(r, 200));
            const leftovers = Object.getOwnPropertyNames(window).filter((n) => /VIREO_LOCAL/.test(n));
            await fetch('/report-site?r=' + encodeURIComponent(JSON.stringify(
                { first, second, violations, leftovers })));
            )" + to_local("channel") +
                          R"(
        })();
    )",
                      {{"Content-Security-Policy", "connect-src 'self'"}})}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    EXPECT_EQ(report("/report-site"),
              (json{{"first", "err:Command plugin:app|version not allowed by ACL"},
                    {"second", "err:Command plugin:event|emit not allowed by ACL"},
                    {"violations", 1},
                    {"leftovers", json::array()}}))
        << program->stderr_text();
    // The local page's calls carry the token only our documents get: served.
    EXPECT_EQ(report("/report-local"), (json{{"version", "ok:\"0.1.5\""},
                                             {"tray", "err:plugin tray not found"},
                                             {"identifier", "ok:\"com.corvane.duskhollow\""},
                                             {"violations", 1},
                                             {"leftovers", json::array()}}))
        << program->stderr_text();
}

TEST_F(Bridge, WindowWebviewAndAppQuestions) {
    // Created before the program starts, so that it already exists when the page asks for the
    // toggle.
    WindowManagerRequests wm(x);
    start({{"/", page(to_local("window"))}});
    json r = report("/report-local");
    ASSERT_TRUE(r.is_object()) << program->stderr_text();
    // The toggle asked the window manager to maximize the window, once.
    std::vector<std::string> maximizing;
    // Other state changes may occur and are passed over. Collecting the matches in a list, rather
    // than setting a flag, makes a second maximize request fail the comparison too.
    for (const std::string& change : wm.state_changes(main_window()))
        if (change.find("MAXIMIZED") != std::string::npos) maximizing.push_back(change);
    EXPECT_EQ(maximizing, (std::vector<std::string>{
                              "add _NET_WM_STATE_MAXIMIZED_VERT _NET_WM_STATE_MAXIMIZED_HORZ"}));
    const json expected = {
        {"windows", "ok:[\"main\"]"},
        {"title", "ok:\"Duskhollow Gaming\""},
        {"innerSize", "ok:{\"width\":1280,\"height\":800}"},
        {"scale", "ok:1"},
        {"flags",
         {"ok:true", "ok:true", "ok:true", "ok:true", "ok:false", "ok:true", "ok:true",
          "ok:false"}},
        {"primary", {{"width", 1920}, {"height", 1080}}},
        {"monitors", 1},
        {"farAway", "ok:null"},
        {"badPoint",
         "err:invalid args for command `monitor_from_point`: expected numbers `x` "
         "and `y`"},
        {"otherWindow", "err:window not found"},
        {"android", "err:activity_name is only available on Android"},
        {"toggle", "ok:null"},
        {"webviews", "ok:[{\"windowLabel\":\"main\",\"label\":\"main\"}]"},
        {"webviewSize", "ok:{\"width\":1280,\"height\":800}"},
        {"bundle", "ok:\"msi\""},
        {"multi", "ok:true"},
        {"appListener", "ok:1"},
    };
    // Only the keys listed are compared; extra ones in the report are ignored. A key the page left
    // out reads as null here, so it fails under its own name.
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(r[key], value) << key;
}

// The page reports twice: "menu" after its calls are done, and "activated" once the entries have
// been chosen. The keys are pressed between the two, so the order of the steps matters.
TEST_F(Bridge, MenusAreNativeAndReportWhatIsChosen) {
    start({{"/", page(to_local("menu"))}});
    json r = named_report("menu");
    ASSERT_TRUE(r.is_object()) << program->stderr_text();
    // The part after << runs only when the check fails, so looking up "thrown" adds no key to the
    // report on a passing run.
    EXPECT_FALSE(r.contains("thrown")) << r["thrown"];
    // Some values pin resource ids: 1 has to be a MenuItem and 2 the Check "watch". Creating
    // entries in another order in the local page can therefore change what is expected here.
    const json expected = {
        {"append", "ok:null"},
        {"insert", "ok:null"},
        {"items", {"MenuItem", "Predefined", "Predefined", "Check"}},
        {"get", "ok:{\"rid\":2,\"kind\":\"Check\",\"id\":\"watch\"}"},
        {"generatedId", true},
        {"text", {"ok:\"_Game\"", "ok:null", "ok:\"Picture\"", "err:a Menu has no text"}},
        {"enabled", {"ok:null", "ok:false"}},
        {"checked", {"ok:false", "err:a MenuItem has no checked state"}},
        {"icon", "ok:null"},
        {"errors",
         {"err:resource id 1 is a MenuItem, not a Check",
          "err:invalid args `kind` for command `new`: unknown menu kind `Toolbar`",
          "err:invalid args `items` for command `append`: a Menu cannot be an entry of another "
          "menu",
          "err:invalid args `items` for command `append`: a menu cannot contain itself",
          "err:invalid args `accelerator` for command `set_accelerator`: invalid accelerator "
          "`Ctrl+Hyper+Q`",
          "err:invalid args `items` for command `append`: a MenuItem has no entries",
          "err:set_as_help_menu_for_nsapp is only available on macOS",
          "err:resource id 4242 is invalid", "err:window not found",
          "err:invalid args `kind` for command `new`: missing required key kind"}},
        {"shared",
         "err:invalid args `items` for command `append`: a submenu can sit in only one menu"},
        {"deep",
         "16 err:invalid args `options` for command `new`: menus nest at most 16 levels deep"},
        {"removeAt", true},
        {"remove", {"ok:null", "err:the entry is not in this menu"}},
        {"defaults", 5},
    };
    for (const auto& [key, value] : expected.items()) EXPECT_EQ(r[key], value) << key;
    // The first window menu replaces none; the second replaces the first.
    ASSERT_TRUE(r["previous"].is_array());
    EXPECT_EQ(r["previous"][0], "ok:null");
    // Only the opening bracket is compared. That tells a returned menu from null without fixing
    // its id.
    EXPECT_TRUE(r["previous"][1].get<std::string>().starts_with("ok:[")) << r["previous"];
    // The menu bar sits above the web view.
    EXPECT_GT(r["barHeight"].get<int>(), 10);

    // The accelerators choose the entries, as a click would.
    const std::string id = main_window();
    ASSERT_FALSE(id.empty());
    // --sync waits until the window has the focus; without it the keys could go elsewhere. The
    // first shortcut chooses "kick", the second "watch", which is the order expected in "chosen".
    run_tool("xdotool windowfocus --sync " + id + " key ctrl+shift+k", x);
    run_tool("xdotool windowfocus --sync " + id + " key ctrl+shift+j", x);
    json got = named_report("activated");
    ASSERT_TRUE(got.is_object()) << program->stderr_text();
    EXPECT_EQ(got["kick"], "kick");
    EXPECT_EQ(got["chosen"], (json{"kick", "watch"}));
    // The "checked" list above began with "ok:false", so choosing the Check by its shortcut has
    // switched it on.
    EXPECT_EQ(got["checked"], "ok:true");
    EXPECT_EQ(got["popup"], "ok:null");
}

TEST_F(Bridge, DroppedFilesReachListenersNotThePage) {
    // The space in the name shows that a path arrives whole, neither split nor percent-encoded.
    const std::string file = box.file("save game.txt");
    { std::ofstream(file) << "x"; }
    start({{"/", page(to_local("drag"))}});
    // The drag must not begin before the page listens, or its first events would be lost.
    ASSERT_FALSE(named_report("listening").is_null()) << program->stderr_text();
    // A file manager's window beside the program's, then a drag from it.
    Program source(DRAG_SOURCE, x, box, {"1500", "100", file});
    ASSERT_TRUE(eventually([&] { return !windows_named("drag source", x).empty(); }));
    // Moves in ten steps with the button held, as a hand would. For the target 600,400 step 1 is
    // at 1500,220, step 5 at 1100,300 and step 10 exactly on the target.
    auto drag = [&](int to_x, int to_y, bool drop) {
        std::string steps = "xdotool mousemove --sync 1600 200 mousedown 1";
        for (int i = 1; i <= 10; ++i)
            steps += " mousemove --sync " + std::to_string(1600 + (to_x - 1600) * i / 10) + " " +
                     std::to_string(200 + (to_y - 200) * i / 10) + " sleep 0.1";
        // Goes back to the starting point before the button is released, so the page sees the
        // pointer leave and gets no drop.
        if (!drop) steps += " mousemove --sync 1600 200 sleep 0.2";
        run_tool(steps + " mouseup 1", x);
    };
    drag(600, 400, true);   // enter, over, drop
    drag(600, 400, false);  // enter, over, leave
    json r = named_report("dragged");
    ASSERT_TRUE(r.is_object()) << program->stderr_text();
    EXPECT_EQ(r["seen"], (json{"enter", "over", "drop", "enter", "over", "leave"}));
    // Braces around one string make an array of one element, so exactly one path is expected.
    EXPECT_EQ(r["drop"]["paths"], (json{file}));
    EXPECT_TRUE(r["drop"]["position"]["x"].is_number());
    EXPECT_EQ(r["enter"]["paths"], (json{file}));
    EXPECT_EQ(r["htmlDrops"], 0);
}

// A local page listens for dropped files and then navigates to the site. The
// site hooks what the host's delivery calls into, so it would see anything
// meant for the page before it: it sees nothing.
TEST_F(Bridge, DroppedFilesNeverReachTheNextPage) {
    const std::string file = box.file("secret save.txt");
    { std::ofstream(file) << "x"; }
    // The script polls /go, which has no route at first, so the test decides when the collected
    // list is sent.
    const json next = page(R"(
        const seen = [];
        const get = Map.prototype.get;
        // Any callback the host names, known or not, reports what it gets.
        Map.prototype.get = function (id) {
          return (data) => seen.push(JSON.stringify(data));
        };
        const internals = window.__VIREO_INTERNALS__;
        const hooked = internals.callbacks.get(1);
        fetch('/report-next?ready=' + encodeURIComponent(JSON.stringify(typeof hooked)));
        (async () => {
          for (;;) {
            if ((await fetch('/go')).ok) break;
            await new Promise((r) => setTimeout(r, 200));
          }
          await fetch('/report-seen?r=' + encodeURIComponent(JSON.stringify(seen)));
        })();
    )");
    start({{"/", page(to_local("listenThenLeave"))}, {"/next", next}});
    // "function" proves that the hook really stands in for the callback lookup. Without this, an
    // empty list at the end would prove nothing.
    ASSERT_EQ(reported("/report-next?ready="), "function") << program->stderr_text();
    Program source(DRAG_SOURCE, x, box, {"1500", "100", file});
    ASSERT_TRUE(eventually([&] { return !windows_named("drag source", x).empty(); }));
    std::string steps = "xdotool mousemove --sync 1600 200 mousedown 1";
    for (int i = 1; i <= 10; ++i)
        steps += " mousemove --sync " + std::to_string(1600 + (600 - 1600) * i / 10) + " " +
                 std::to_string(200 + (400 - 200) * i / 10) + " sleep 0.1";
    run_tool(steps + " mouseup 1", x);
    // An event that must not come cannot be waited for, so a late delivery gets two seconds to
    // show up before the list is asked for.
    std::this_thread::sleep_for(2s);
    server->set_routes({{"/next", next}, {"/go", {{"body", "go"}}}});
    json seen = report("/report-seen");
    // An empty array is not the same as no report: the page must have answered.
    EXPECT_EQ(seen, json::array()) << program->stderr_text();
}

TEST_F(Bridge, ImagesAreDecodedAndKept) {
    // A 4 x 5 PNG file for from_path, written by ImageMagick.
    const std::string file = box.file("picture.png");
    ASSERT_EQ(std::system(("convert -size 4x5 xc:red '" + file + "'").c_str()), 0);
    // Written out instead of using to_local, because the image parameter has to stand before the
    // "#"; behind it, it would be part of the fragment.
    start({{"/", page("location.href = 'vireo://localhost/local.html?server=" + kServer +
                      "&image=" + file + "#image';")}});
    json r = report("/report-local");
    ASSERT_TRUE(r.is_object()) << program->stderr_text();
    EXPECT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_EQ(r["size"], (json{{"width", 2}, {"height", 1}}));
    // Two pixels of four bytes, matching the 2 x 1 size: opaque red, then green with alpha 128.
    EXPECT_EQ(r["rgba"], (json{255, 0, 0, 255, 0, 255, 0, 128}));
    // A 3 x 2 picture has 24 bytes, so the four values here cover a single pixel, opaque blue.
    EXPECT_EQ(r["png"], (json{{{"width", 3}, {"height", 2}}, {0, 0, 255, 255}}));
    EXPECT_EQ(r["ico"], "ok:{\"width\":3,\"height\":2}");
    EXPECT_EQ(r["garbage"], "err:Unrecognized image file format");
    EXPECT_EQ(r["badNew"],
              "err:invalid args `rgba` for command `new`: expected width x height x 4 bytes");
    EXPECT_EQ(r["wrapped"],
              "err:invalid args `rgba` for command `new`: expected width x height x 4 bytes");
    EXPECT_EQ(r["fromPath"], "ok:{\"width\":4,\"height\":5}");
    EXPECT_EQ(r["missingPath"], true);
}

TEST_F(Bridge, LargeResultsComeWholeOnBothPaths) {
    // A release whose notes make the check's answer far larger than a script
    // may carry; the start-up check looks for other platform keys.
    const json entry = {{"url", "https://127.0.0.1:" + std::to_string(E2E_HTTPS_PORT) + "/x.msi"},
                        {"signature", "x"}};
    const json manifest = {{"version", "0.1.6"},
                           {"notes", std::string(20000, 'n')},
                           {"platforms", {{"page-test", entry}}}};
    ProgramTest::start("e2e_updater_page", {{"/", page(to_local("large"))},
                                            {"/update/latest.json", {{"body", manifest.dump()}}}});
    // The page sends the length of the notes, not the text. Both ways must give the full 20000; a
    // result cut short would give less.
    EXPECT_EQ(report("/report-local"), (json{{"notes", 20000},
                                             {"version", "0.1.6"},
                                             {"channelNotes", 20000},
                                             {"channelVersion", "0.1.6"}}))
        << program->stderr_text();
}

// Answers still owed over the channel when the window closes, each holding
// the engine's way back to its message: the program still ends cleanly.
TEST_F(Bridge, AWindowClosedWhileChannelCallsWaitEndsCleanly) {
    ProgramTest::start("e2e_updater_page",
                       {{"/", page(to_local("pending"))},
                        {"/update/latest.json", {{"body", "{}"}, {"delay", 30}}}});
    const std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_EQ(named_report("pending"), "sent") << program->stderr_text();
    // The start-up check's request and the page's twenty, all unanswered.
    ASSERT_TRUE(eventually([&] { return seen("/update/latest.json").size() == 21; }))
        << seen("/update/latest.json").size();
    // Closing waits for all 21 requests, one from the start-up check and twenty from the page. Any
    // earlier, some calls might not be pending yet.
    close_window(id, x);
    // A program still running after 15 s yields no exit code, which does not equal 0, so a hang
    // fails here just as a crash does.
    EXPECT_EQ(program->wait(15s), 0) << program->stderr_text();
}

// The three answers show the order of the checks. GET is refused for its method, though it also
// lacks the headers. The second request's key is wrong too, yet it is told of the missing header,
// so headers come before the key. In the third, "unreadable" means that fetch itself rejected.
TEST_F(Bridge, EndpointRefusesWhatIsNotACall) {
    start({{"/", page(R"(
        const endpoint = 'ipc://localhost/plugin%3Aapp%7Cversion';
        const answer = (r) => r.text().then((t) => r.status + ' ' + t);
        (async () => {
            const get = await fetch(endpoint).then(answer);
            // The engine adds Origin itself; the callback id is next.
            const partial = await fetch(endpoint, { method: 'POST',
                headers: { 'Vireo-Invoke-Key': 'x' } }).then(answer);
            // A wrong key is dropped: finished at once, with nothing to read.
            const wrong = await fetch(endpoint, { method: 'POST', headers: {
                'Content-Type': 'application/json', 'Vireo-Invoke-Key': 'forged-key-0000000000',
                'Vireo-Callback': '1', 'Vireo-Error': '2' }, body: '{}' })
              .then((r) => 'read ' + r.status, () => 'unreadable');
            await fetch('/report-site?r=' + encodeURIComponent(JSON.stringify(
                { get, partial, wrong })));
        })();
    )")}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    EXPECT_EQ(report("/report-site"), (json{{"get", "405 only POST and OPTIONS are allowed"},
                                            {"partial", "500 missing Vireo-Callback header"},
                                            {"wrong", "unreadable"}}))
        << program->stderr_text();
    // The page learns nothing about the reason, so the program's log is where the test can see
    // that the key caused it.
    EXPECT_NE(program->stderr_text().find("wrong invoke key \"forged-key-0000000000\""),
              std::string::npos)
        << program->stderr_text();
}

}  // namespace
}  // namespace dh::e2e
