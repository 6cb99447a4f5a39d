// The main window and its web view, seen from outside: X11 and the site server.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "harness.hpp"
#include "pages.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;

// Both arguments are pasted in verbatim: a "</script>" inside `script` would end the element
// early, and a double quote in `body_style` would end the attribute. Left out, the style is an
// empty attribute.
json page(const std::string& script, const std::string& body_style = "") {
    return test::site_page("<h1>Duskhollow</h1><script>" + script + "</script>", json::object(),
                           " style=\"" + body_style + "\"");
}

// A test serves a page whose script fetches a /report address, then polls `seen` until the server
// has recorded it. What the page found out travels in that request's query, so the test learns it
// without any access to the web view.
class Window : public ProgramTest {
  protected:
    // The site's pages with a flavour whose update host is unreachable.
    void start(const json& routes) { ProgramTest::start("e2e_unreachable", routes); }
};

TEST_F(Window, OpensAtItsSizeWithItsCaption) {
    start({{"/", page("fetch('/report?loaded')", "background:#12ab34")}});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    EXPECT_EQ(window_size(id, x), std::make_pair(1280, 800));
    EXPECT_EQ(window_min_size(id, x), std::make_pair(400, 600));

    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); })) << program->stderr_text();
    // The first navigation went to the site root.
    EXPECT_EQ(server->requests().front()["path"], "/");
    // The profile folder was made for the identifier.
    EXPECT_TRUE(std::filesystem::is_directory(box.data() + "/com.corvane.duskhollow"));

    // What the screen shows is the site's page.
    EXPECT_TRUE(eventually([&] { return pixel(x, 640, 600, box.file("shot.png")) == "#12AB34"; }))
        << pixel(x, 640, 600, box.file("shot.png"));

    // Closing from outside must end the whole program with exit code 0, not just take the window
    // away.
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Window, PageCannotRetitleOrOpenWindows) {
    // The report waits 500 ms, so a popup or a new tab that did open has had time to send its own
    // request. Without the delay the two empty checks below could pass too early.
    start({{"/", page(R"(
        document.title = 'Hacked';
        const w = window.open('/popup', '_blank');
        const a = document.createElement('a');
        a.href = '/blank-target'; a.target = '_blank'; document.body.appendChild(a); a.click();
        setTimeout(() => fetch('/report?opened=' + (w === null) + '&title=' + document.title), 500);
    )")}});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); }));
    // "opened=true" means that window.open returned null. The page's own title did change, which
    // makes the unchanged window name below a real result and not a script that failed to run.
    EXPECT_EQ(seen("/report").front(), "/report?opened=true&title=Hacked");
    EXPECT_TRUE(seen("/popup").empty());
    EXPECT_TRUE(seen("/blank-target").empty());
    EXPECT_EQ(window_name(id, x), "Duskhollow Gaming");
    EXPECT_EQ(windows_of(program->pid(), x, true).size(), 1u);
}

// At 200 % a 1920x1080 screen is 960x540: the window opens no larger, and
// its 400x600 minimum is held to the screen's height, so every part of the
// game can be seen.
TEST_F(Window, FitsTheScreenAtTwiceTheScale) {
    extra_env = {"GDK_SCALE=2"};
    start({{"/", page("fetch('/report?loaded')")}});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    EXPECT_EQ(window_size(id, x), std::make_pair(1920, 1080));
    EXPECT_EQ(window_min_size(id, x), std::make_pair(800, 1080));
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Window, WindowCloseFromThePageKeepsTheWindow) {
    // The close is chained to the finished fetch; called straight away, it could cut off the
    // request the test waits for.
    start({{"/", page("fetch('/report?closing').then(() => window.close())")}});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); }));
    // Nothing signals that a close was ignored, so the test gives it a second to take effect
    // before it looks.
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(program->wait(0ms).has_value());
    EXPECT_EQ(window_name(id, x), "Duskhollow Gaming");
    EXPECT_EQ(windows_of(program->pid(), x, true).size(), 1u);
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Window, ReloadKeysAfterThePageClosedItsWebView) {
    start({{"/", page("fetch('/report?closing').then(() => window.close())")}});
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); }));
    std::this_thread::sleep_for(1s);
    // The focus comes first because the key goes to whichever window holds it.
    for (const char* key : {"F5", "ctrl+r", "shift+F5"})
        run_tool("xdotool windowfocus --sync " + id + " key " + key, x);
    std::this_thread::sleep_for(1s);
    ASSERT_FALSE(program->wait(0ms).has_value()) << program->stderr_text();
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

// The site reads the local start page with a cross-origin fetch; a page of
// any other origin cannot, since the answers name the site's origin.
TEST_F(Window, SiteReadsLocalPagesCrossOrigin) {
    // The probe folds one fetch into a string such as "200 text/html true". A refused cross-origin
    // read makes fetch throw, which gives "blocked".
    const std::string probe = R"(
        async function probe(path) {
            try {
                const r = await fetch('vireo://localhost' + path);
                const body = await r.text();
                return r.status + ' ' + r.headers.get('content-type') + ' ' +
                       body.includes('window.location.href=');
            } catch (e) { return 'blocked'; }
        }
    )";
    // Five spellings must get the same start page: %69 is an encoded "i", and even a .png path
    // answers with HTML. The frame is added after the site's report is in, and uses the host name
    // localhost to get another origin.
    start({{"/", page(probe + R"(
        (async () => {
            const seen = [];
            for (const p of ['/', '/index.html', '/%69ndex.html', '/a/b.png', '/index.html?x#y'])
                seen.push(await probe(p));
            await fetch('/report?site=' + encodeURIComponent(seen.join('|')));
            const f = document.createElement('iframe');
            f.src = 'http://localhost:)" +
                      std::to_string(E2E_HTTP_PORT) + R"(/other';
            document.body.appendChild(f);
        })();
    )")},
           {"/other", page(probe + "probe('/').then(v => fetch('/report-other?' + "
                                   "encodeURIComponent(v)));")}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    // Five fetches and a frame: give a loaded machine time.
    ASSERT_TRUE(eventually([&] { return !seen("/report?").empty(); }, 60s))
        << program->stderr_text();
    // This is "200 text/html true" after encodeURIComponent; %7C below is the "|" between the five
    // results. The question mark in "/report?" keeps "/report-other" out of the match.
    const std::string ok = "200%20text%2Fhtml%20true";
    EXPECT_EQ(seen("/report?").front(),
              "/report?site=" + ok + "%7C" + ok + "%7C" + ok + "%7C" + ok + "%7C" + ok);
    ASSERT_TRUE(eventually([&] { return !seen("/report-other").empty(); }, 60s));
    EXPECT_EQ(seen("/report-other").front(), "/report-other?blocked");
}

TEST_F(Window, CookiesAndStorageSurviveARestart) {
    // The old values are read before the new ones are written, so the report shows what an earlier
    // run left behind. Max-Age matters: a cookie without it ends with the session.
    const json routes = {{"/", page(R"(
        const seen = 'cookie=' + document.cookie + '&stored=' + localStorage.getItem('k');
        document.cookie = 'dh=persist; Max-Age=86400; path=/';
        localStorage.setItem('k', 'v');
        fetch('/report?' + seen);
    )")}};
    start(routes);
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); }));
    EXPECT_EQ(seen("/report").front(), "/report?cookie=&stored=null");
    // The report proves that the script got past both writes, not that they are on disk yet; the
    // pause leaves time for that.
    std::this_thread::sleep_for(1s);
    close_window(id, x);
    ASSERT_EQ(program->wait(15s), 0);

    // The same data folder again.
    server.reset();
    std::this_thread::sleep_for(1s);
    // The first server took its recorded requests with it, so the front entry below belongs to
    // this second run.
    start(routes);
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); }));
    EXPECT_EQ(seen("/report").front(), "/report?cookie=dh=persist&stored=v");
}

// A game that saves as it goes away keeps the save: closing the window
// unloads the page, and what its exit handlers store is there at the next
// start. Its beforeunload asks to stay, and is not heard.
TEST_F(Window, ExitHandlersRunWhenThePlayerClosesAndTheirSavesAreKept) {
    const json routes = {{"/", page(R"(
        fetch('/report?' + (localStorage.getItem('exit') || 'none'));
        localStorage.removeItem('exit');
        const save = (what) =>
          localStorage.setItem('exit', (localStorage.getItem('exit') || '') + what + ';');
        // Once: the engine tells a hidden page again as it unloads.
        let hidden = false;
        addEventListener('visibilitychange', () => {
          if (document.visibilityState === 'hidden' && !hidden) save((hidden = true) && 'hidden');
        });
        addEventListener('pagehide', () => save('pagehide'));
        addEventListener('unload', () => save('unload'));
        addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'stay'; });
    )")}};
    start(routes);
    std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); }));
    EXPECT_EQ(seen("/report").front(), "/report?none");
    close_window(id, x);
    ASSERT_EQ(program->wait(15s), 0) << program->stderr_text();

    server.reset();
    start(routes);
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); }));
    // Hidden first as the window goes, or (when the engine was slower to
    // tell) as the document unloads: both are a browser's orders.
    const std::string saved = seen("/report").front();
    EXPECT_TRUE(saved == "/report?hidden;pagehide;unload;" ||
                saved == "/report?pagehide;hidden;unload;")
        << saved;
}

}  // namespace
}  // namespace dh::e2e
