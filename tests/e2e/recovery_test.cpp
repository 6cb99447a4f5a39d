// A game whose page crashes, hangs or goes full screen is never left in a
// dead window: seen through the real program and its real web engine.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "harness.hpp"
#include "pages.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;

// The engine's web content processes among `root`'s descendants.
std::vector<pid_t> web_processes(pid_t root) {
    // Takes one pass over /proc to map each parent to its children, then walks down from `root`,
    // so grandchildren are found as well as direct children.
    std::multimap<pid_t, pid_t> children;
    std::map<pid_t, std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // /proc also holds entries that are not processes, such as "self" and "meminfo".
        if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        const auto open = stat.find('('), close = stat.rfind(')');
        // A process may end between the listing and the read. Its stat then comes back empty and
        // it is skipped.
        if (open == std::string::npos || close == std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        names[pid] = stat.substr(open + 1, close - open - 1);
        char state = 0;
        int parent = 0;
        // Parsing starts after the last parenthesis: "412 (WebKitWebProces) S 398 ..." yields
        // state S and parent 398. Zombies are left out, or a process just killed but not yet
        // reaped would still count as live.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && state != 'Z')
            children.emplace(parent, pid);
    }
    std::vector<pid_t> out, todo{root};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        for (auto [it, end] = children.equal_range(p); it != end; ++it) {
            todo.push_back(it->second);
            // The kernel keeps only 15 characters of a process name, so "WebKitWebProcess" appears
            // without its last letter.
            if (names[it->second].starts_with("WebKitWebProces")) out.push_back(it->second);
        }
    }
    return out;
}

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// The pages served here report by fetching /report?..., and the tests read those requests back
// from the server. The script is part of the page at "/", so each reload runs it again and adds a
// report.
class Recovery : public ProgramTest {
  protected:
    void start(const std::string& script) {
        ProgramTest::start(
            "e2e_unreachable",
            {{"/", test::site_page("<h1>Duskhollow</h1><script>" + script + "</script>")}});
    }
    // Kills the page's process as a crash would, once a new load has been
    // reported since the last time.
    void crash_the_page() {
        // This waits only for a web process to exist. The tests wait for loads() themselves before
        // calling it, so that the page has finished reporting.
        std::vector<pid_t> web;
        ASSERT_TRUE(eventually([&] {
            web = web_processes(program->pid());
            return !web.empty();
        })) << program->stderr_text();
        for (pid_t p : web) kill(p, SIGKILL);
    }
    std::size_t loads() { return seen("/report?loaded").size(); }
    // A site whose whole page is one button running `on_click`, with
    // `script` beside it; the shown window's id once the page has loaded.
    std::string start_with_button(const std::string& on_click, const std::string& script = "") {
        // The button covers the whole page, so a click anywhere in it lands. The fetch comes last,
        // so a reported load means that the button is already in place.
        start(
            "const b = document.createElement('button');"
            "b.style = 'position:fixed;inset:0;width:100%;height:100%';"
            "b.onclick = () => { " +
            on_click + " }; document.body.appendChild(b);" + script + "fetch('/report?loaded');");
        const std::string id = main_window();
        if (id.empty() || !eventually([&] { return loads() == 1; })) return "";
        return id;
    }
    void click(const std::string& id) {
        // The point is relative to the window, and is the middle of one sized 1280x800.
        run_tool("xdotool mousemove --window " + id + " 640 400 click 1", x);
    }
};

TEST_F(Recovery, ACrashReloadsTheGameAndASecondSoonAfterShowsOurPage) {
    start("fetch('/report?loaded')");
    const std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return loads() == 1; })) << program->stderr_text();

    // The site's page reports once per load, so a second report can only come from a reload.
    crash_the_page();
    EXPECT_TRUE(eventually([&] { return loads() == 2; })) << program->stderr_text();
    EXPECT_EQ(count_of(program->stderr_text(), "web content process crashed; reloaded\n"), 1u)
        << program->stderr_text();

    // Again within the minute: our page, not a reload.
    crash_the_page();
    // The error page sends no report to the server, so it is recognised by the colour of a pixel
    // on the screen.
    EXPECT_TRUE(eventually([&] { return pixel(x, 640, 100, box.file("shot.png")) == "#1B1722"; }))
        << pixel(x, 640, 100, box.file("shot.png"));
    EXPECT_NE(program->stderr_text().find(
                  "web content process crashed again within 60 s; showed the error page\n"),
              std::string::npos)
        << program->stderr_text();
    // Gives an unwanted reload time to show up. Checked at once, the count would still be 2 either
    // way.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(loads(), 2u) << "reloaded by itself";

    // Its Reload button has the focus.
    run_tool("xdotool windowfocus --sync " + id + " key Return", x);
    EXPECT_TRUE(eventually([&] { return loads() == 3; })) << program->stderr_text();
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Recovery, AHungPageIsAskedAboutAndReloadBringsTheGameBack) {
    // A click hangs the page for ever.
    const std::string id = start_with_button("for (;;) {}");
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    click(id);

    // Kept outside the lambda because the dialog's window id is needed below to send it the key.
    std::vector<std::string> question;
    ASSERT_TRUE(eventually(
        [&] {
            question = windows_named("Not responding", x);
            return !question.empty();
        },
        10s))
        << program->stderr_text();
    EXPECT_NE(program->stderr_text().find("web content process not responding"), std::string::npos);
    // Reload is the default.
    run_tool("xdotool windowfocus --sync " + question.front() + " key Return", x);
    // The hung script can never report again, so a second load proves that the page was replaced.
    EXPECT_TRUE(eventually([&] { return loads() == 2; })) << program->stderr_text();
    // Checked without polling: the dialog must already be gone by the time the new page has
    // reported.
    EXPECT_TRUE(windows_named("Not responding", x).empty());
    EXPECT_NE(program->stderr_text().find("the player chose to reload; reloaded\n"),
              std::string::npos)
        << program->stderr_text();

    // Hung again, and left by closing the window: a clean exit.
    click(id);
    // Lets the click reach the page and hang it before the window is asked to close.
    std::this_thread::sleep_for(1s);
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0) << program->stderr_text();
}

TEST_F(Recovery, AQuestionGoesAwayWhenThePageAnswersAgain) {
    // A click hangs the page for 12 s, then it goes on.
    const std::string id =
        start_with_button("const end = Date.now() + 12000; while (Date.now() < end) {}");
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    click(id);
    // The limit of 11 s is shorter than the 12 s hang, so the question has to appear while the
    // page is still stuck.
    ASSERT_TRUE(eventually([&] { return !windows_named("Not responding", x).empty(); }, 11s))
        << program->stderr_text();
    EXPECT_TRUE(eventually([&] { return windows_named("Not responding", x).empty(); }, 15s));
    EXPECT_NE(
        program->stderr_text().find("web content process responding again; closed the question\n"),
        std::string::npos)
        << program->stderr_text();
    // Still one load: the same page carried on, with its state kept.
    EXPECT_EQ(loads(), 1u) << "reloaded without being asked to";
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Recovery, RequestFullscreenFillsTheScreenAndEscapeRestoresIt) {
    // Created before the program starts, since it sees only requests made after its own event
    // selection.
    WindowManagerRequests wm(x);
    // The resize and the change of full-screen state are separate events that may come in either
    // order. Reporting both values on each event ensures that the later report holds the final
    // pair.
    const std::string id = start_with_button("document.documentElement.requestFullscreen();", R"(
        const report = () => fetch('/report?size=' + innerWidth + 'x' + innerHeight +
                                   '&full=' + (document.fullscreenElement !== null));
        addEventListener('resize', report);
        document.addEventListener('fullscreenchange', report);
    )");
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    click(id);
    // Other state requests may arrive too, so only those naming FULLSCREEN are kept. The history
    // is returned in full each time, so the expected size goes from 1 on entering to 2 on leaving.
    auto fullscreen_requests = [&] {
        std::vector<std::string> out;
        for (const std::string& change : wm.state_changes(id))
            if (change.find("FULLSCREEN") != std::string::npos) out.push_back(change);
        return out;
    };
    ASSERT_TRUE(eventually([&] { return fullscreen_requests().size() == 1; }))
        << program->stderr_text();
    EXPECT_EQ(fullscreen_requests().front(), "add _NET_WM_STATE_FULLSCREEN");

    // Xvfb has no window manager: the test grants the request as one would.
    run_tool(
        "xprop -id " + id + " -f _NET_WM_STATE 32a -set _NET_WM_STATE _NET_WM_STATE_FULLSCREEN", x);
    // Setting the property does not resize anything, so the window is also moved and stretched to
    // the 1920x1080 screen that Xvfb was given.
    run_tool("xdotool windowmove " + id + " 0 0 windowsize " + id + " 1920 1080", x);
    // Size and state are matched in one report, so a page that was resized without being in full
    // screen does not pass.
    EXPECT_TRUE(eventually([&] { return !seen("/report?size=1920x1080&full=true").empty(); }))
        << program->stderr_text();

    run_tool("xdotool windowfocus --sync " + id + " key Escape", x);
    // Two requests in all: the earlier "add" and the new one, which back() picks.
    ASSERT_TRUE(eventually([&] { return fullscreen_requests().size() == 2; }))
        << program->stderr_text();
    EXPECT_EQ(fullscreen_requests().back(), "remove _NET_WM_STATE_FULLSCREEN");
    // Plays the window manager again for the way out: the state is cleared and the window shrunk,
    // and the page must then report the smaller size with full screen off.
    run_tool("xprop -id " + id + " -remove _NET_WM_STATE", x);
    run_tool("xdotool windowsize " + id + " 1280 800", x);
    EXPECT_TRUE(eventually([&] { return !seen("/report?size=1280x800&full=false").empty(); }))
        << program->stderr_text();
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

}  // namespace
}  // namespace dh::e2e
