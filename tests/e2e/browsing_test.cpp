// What a player on Linux gets that the Windows engine gives by itself:
// downloads and their bar, permission prompts, pointer lock, a page of our
// own when the site is down (and a reload when the network is back), the
// find bar, zoom held at 100 %, tracking prevention, and the desktop's
// window class.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes.hpp"
#include "harness.hpp"
#include "pages.hpp"

namespace dh::e2e {
namespace {

using nlohmann::json;

// Drives the built program as a player would, with xdotool keys and clicks, and judges it by files
// on disk, window titles, a screen pixel and the requests its page makes. Most tests serve a page
// first and then start the program; the one for a site that is down starts the program first and
// brings the server up later. Things that should happen are polled for, while things that should
// not are checked after a fixed wait. Files go to a sandboxed home, so the download folder has to
// be set up before the program starts.
json page(const std::string& script) {
    return test::site_page("<h1>Duskhollow</h1><p>Find me: lantern</p><script>" + script +
                           "</script>");
}

// Binary mode keeps the bytes as they are. A file that does not exist reads as an empty string, so
// a poll may call this before the download has begun.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class Browsing : public ProgramTest {
  protected:
    void start(const json& routes) { ProgramTest::start("e2e_unreachable", routes); }
    // Starts the program with the probe that reads its widgets.
    void start_probed(const json& routes) {
        extra_env = probe.env();
        start(routes);
    }
    // The first shown label or button whose text `matches`, within 20 s.
    std::optional<Probe::Widget> shown(const std::string& kind,
                                       const std::function<bool(const std::string&)>& matches) {
        std::optional<Probe::Widget> w;
        eventually([&] { return (w = probe.find(kind, matches)).has_value(); });
        return w;
    }
    static std::function<bool(const std::string&)> is(const std::string& text) {
        return [text](const std::string& t) { return t == text; };
    }
    static std::string site_origin() { return "http://127.0.0.1:" + std::to_string(E2E_HTTP_PORT); }
    // A file manager the desktop opens folders with: it records what it was
    // asked to show in the sandbox's file "opened".
    void add_file_manager() {
        test::write_recording_tool(box.bin() + "/files", test::shell_quote(box.file("opened")));
        std::filesystem::create_directories(box.data() + "/applications");
        std::ofstream(box.data() + "/applications/dh-files.desktop")
            << "[Desktop Entry]\nType=Application\nName=Files\nExec=" << box.bin()
            << "/files %U\nMimeType=inode/directory;\n";
        std::filesystem::create_directories(box.home() + "/.config");
        std::ofstream(box.home() + "/.config/mimeapps.list")
            << "[Default Applications]\ninode/directory=dh-files.desktop\n";
    }
    // A page that is one button, `b`, over the whole window (the engine asks
    // for some things only on a click), set up by `script`.
    static json button_page(const std::string& script) {
        return page(
            "const b = document.createElement('button');"
            "b.style = 'position:fixed;inset:0;width:100%;height:100%';" +
            script + "document.body.appendChild(b); fetch('/ready');");
    }
    // Once the page is ready, clicks its middle as the player would; the
    // window's id.
    std::string click_the_page() {
        const std::string id = main_window();
        if (id.empty() || !eventually([&] { return !seen("/ready").empty(); })) return "";
        run_tool("xdotool mousemove --window " + id + " 640 400 click 1", x);
        return id;
    }
    // The site's page goes to /dl, which `route` answers with map.bin as an
    // attachment; the program starts with the probe.
    void start_map_download(json route) {
        route["headers"] = {{"Content-Type", "application/octet-stream"},
                            {"Content-Disposition", "attachment; filename=\"map.bin\""}};
        start_probed({{"/", page("setTimeout(() => { location.href = '/dl'; }, 300);")},
                      {"/dl", std::move(route)}});
    }
    Probe probe{box};
    // The sandbox's download folder, as user-dirs.dirs names it.
    std::filesystem::path downloads() {
        std::filesystem::create_directories(box.home() + "/.config");
        std::ofstream(box.home() + "/.config/user-dirs.dirs")
            << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";
        return box.home() + "/Fetched";
    }
};

TEST_F(Browsing, DownloadLandsInTheDownloadFolderUnderASafeName) {
    const auto folder = downloads();
    std::filesystem::create_directories(folder);
    // Takes the name that the download will want, which forces the program to choose between
    // overwriting and renaming.
    std::ofstream(folder / "bashrc") << "mine";  // already there: kept
    // The length is given by hand: 7 letters, 2 control bytes, 16 characters and a newline make
    // 26. With the filler the body is 70026 bytes, so lost control bytes or a truncated file both
    // show in the comparison.
    const std::string bytes =
        std::string("payload\x01\x02 of the download\n", 26) + std::string(70000, 'z');
    start({{"/", page("setTimeout(() => { location.href = '/dl'; }, 300);")},
           {"/dl",
            {{"body", bytes},
             {"headers",
              {{"Content-Type", "application/octet-stream"},
               {"Content-Disposition", "attachment; filename=\"../../.bashrc\""}}}}}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    // The offered name ../../.bashrc loses its folders and its leading dot, which leaves bashrc.
    // That is taken, so the copy gets (1).
    const auto saved = folder / "bashrc (1)";
    // Compares the whole content, so a file still being written does not count as saved.
    EXPECT_TRUE(eventually([&] { return read(saved) == bytes; }, 30s)) << program->stderr_text();
    EXPECT_EQ(read(folder / "bashrc"), "mine");
    EXPECT_FALSE(std::filesystem::exists(box.home() + "/.bashrc"));
    // Nothing else was left in the folder.
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files += e.is_regular_file();
    // The earlier file and the download. A leftover partial file would make it 3.
    EXPECT_EQ(files, 2);
}

// A script that starts 50 downloads: the first lands, the rest wait for the
// player, and a no saves none of them. (Before, all 50 landed unasked.)
TEST_F(Browsing, DownloadsAPageStartsByItselfWaitForThePlayer) {
    const auto folder = downloads();
    // One click every 40 ms spreads the 50 downloads over about two seconds. The number in each
    // address makes them separate requests.
    start({{"/", page(R"(
        let i = 0;
        const timer = setInterval(() => {
          const a = document.createElement('a');
          a.href = '/dl?' + i;
          a.download = 'file-' + i + '.bin';
          document.body.appendChild(a);
          a.click();
          if (++i === 50) clearInterval(timer);
        }, 40);
    )")},
           {"/dl",
            {{"body", "one of many\n"},
             {"headers",
              {{"Content-Type", "application/octet-stream"},
               {"Content-Disposition", "attachment; filename=\"file.bin\""}}}}}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    // The folder may not exist before the first save, and iterating over a missing folder throws,
    // hence the check.
    auto saved = [&] {
        int files = 0;
        if (std::filesystem::exists(folder))
            for (const auto& e : std::filesystem::directory_iterator(folder))
                files += e.is_regular_file();
        return files;
    };
    std::vector<std::string> prompts;
    ASSERT_TRUE(eventually([&] {
        prompts = windows_named("Permission request", x);
        return !prompts.empty();
    })) << program->stderr_text()
        << saved() << " saved; asked " << seen("/dl").size();
    // One question covers the downloads that wait; a prompt for each would bury the player.
    EXPECT_EQ(prompts.size(), 1u);
    EXPECT_TRUE(eventually([&] { return saved() == 1; }, 30s)) << saved();
    // Time for a second file to land while the prompt is still open; the count must stay at 1.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(saved(), 1);
    // Escape answers no. The count is checked again two seconds later, as the waiting downloads
    // must be dropped, not released.
    run_tool("xdotool windowfocus --sync " + prompts.front() + " key Escape", x);
    EXPECT_TRUE(eventually([&] { return windows_named("Permission request", x).empty(); }));
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(saved(), 1);
    // A wait of 0 ms with no exit code means that the program is still running.
    EXPECT_FALSE(program->wait(0ms).has_value());
}

TEST_F(Browsing, PermissionPromptAsksOnceAndDeclineReachesThePage) {
    // The engine asks only on a click: the whole page is one button.
    start({{"/", button_page(R"(
        let n = 0;
        b.onclick = () => {
          const which = ++n;
          Notification.requestPermission().then((r) => fetch('/report?' + which + '=' + r));
        };
    )")}});
    const std::string id = click_the_page();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    const std::string click = "xdotool mousemove --window " + id + " 640 400 click 1";
    std::vector<std::string> prompts;
    ASSERT_TRUE(eventually([&] {
        prompts = windows_named("Permission request", x);
        return !prompts.empty();
    })) << program->stderr_text();
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(seen("/report").empty()) << "answered before the player did";
    run_tool("xdotool windowfocus --sync " + prompts.front() + " key Escape", x);
    ASSERT_TRUE(eventually([&] { return seen("/report").size() == 1; })) << program->stderr_text();
    EXPECT_EQ(seen("/report").front(), "/report?1=denied");
    EXPECT_TRUE(eventually([&] { return windows_named("Permission request", x).empty(); }));

    // The answer holds for the run: no second prompt.
    run_tool(click, x);
    ASSERT_TRUE(eventually([&] { return seen("/report").size() == 2; })) << program->stderr_text();
    EXPECT_EQ(seen("/report").back(), "/report?2=denied");
    EXPECT_TRUE(windows_named("Permission request", x).empty());
}

// The bar under the page: how far it has come, then where it went, with a
// button that opens the folder in the desktop's file manager.
TEST_F(Browsing, DownloadBarShowsProgressThenOpensTheFolder) {
    const auto folder = downloads();
    add_file_manager();
    start_map_download(
        {{"body", std::string(200000, 'd')}, {"chunk_size", 20000}, {"chunk_delay", 0.4}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    auto under_way = shown("label", [](const std::string& t) {
        if (!t.starts_with("Downloading map.bin… ") || !t.ends_with(" %")) return false;
        const int percent = std::stoi(t.substr(std::string("Downloading map.bin… ").size()));
        return percent > 0 && percent < 100;
    });
    EXPECT_TRUE(under_way.has_value()) << program->stderr_text();
    EXPECT_FALSE(probe.find("button", is("Open folder")).has_value()) << "offered before the end";
    EXPECT_TRUE(shown("label", is("Downloaded map.bin to your download folder.")).has_value())
        << program->stderr_text();
    auto open = shown("button", is("Open folder"));
    ASSERT_TRUE(open.has_value());
    probe.click(*open, x);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(box.file("opened")); }))
        << program->stderr_text();
    std::string opened = read(box.file("opened"));
    EXPECT_EQ(opened, folder.string() + std::string(1, '\0'));
    EXPECT_EQ(read(folder / "map.bin"), std::string(200000, 'd'));
}

// A download cut off half way says so in the bar, and offers no folder.
TEST_F(Browsing, DownloadBarSaysWhyADownloadFailed) {
    downloads();
    start_map_download({{"body", std::string(200000, 'd')}, {"drop_after", 50000}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    auto failed = shown("label", [](const std::string& t) {
        return t.starts_with("map.bin failed: ") && t.size() > 16;
    });
    EXPECT_TRUE(failed.has_value()) << program->stderr_text();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(probe.find("button", is("Open folder")).has_value());
    EXPECT_FALSE(
        probe.find("label", [](const std::string& t) { return t.starts_with("Downloaded "); })
            .has_value());
}

// The prompt names the site that asks and what it asks for; Allow, clicked,
// reaches the page.
TEST_F(Browsing, PermissionPromptNamesTheOriginAndAllowReachesThePage) {
    start_probed({{"/", button_page(R"(
        b.onclick = () => Notification.requestPermission().then((r) => fetch('/report?' + r));
    )")}});
    ASSERT_FALSE(click_the_page().empty()) << program->stderr_text();
    EXPECT_TRUE(shown("window", is("Permission request")).has_value()) << program->stderr_text();
    EXPECT_TRUE(shown("label", is(site_origin() + " wants to show notifications")).has_value());
    EXPECT_TRUE(shown("label", is("Your answer holds until you close the game.")).has_value());
    EXPECT_TRUE(shown("button", is("Deny")).has_value());
    auto allow = shown("button", is("Allow"));
    ASSERT_TRUE(allow.has_value());
    EXPECT_TRUE(seen("/report").empty());
    probe.click(*allow, x);
    ASSERT_TRUE(eventually([&] { return seen("/report").size() == 1; })) << program->stderr_text();
    EXPECT_EQ(seen("/report").front(), "/report?granted");
}

// Pointer lock is part of playing: granted with no prompt.
TEST_F(Browsing, PointerLockNeedsNoPrompt) {
    start({{"/", button_page(R"(
        b.onclick = () => b.requestPointerLock();
        document.addEventListener('pointerlockchange',
            () => fetch('/report?locked=' + (document.pointerLockElement === b)));
        document.addEventListener('pointerlockerror', () => fetch('/report?error'));
    )")}});
    ASSERT_FALSE(click_the_page().empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); })) << program->stderr_text();
    EXPECT_EQ(seen("/report").front(), "/report?locked=true");
    EXPECT_TRUE(windows_named("Permission request", x).empty());
}

// The system says the network is back: our page loads the site again by
// itself. A page that did load is left alone.
TEST_F(Browsing, NetworkBackReloadsOurPageAndOnlyOurs) {
    program = std::make_unique<Program>(E2E_BIN "/duskhollow_e2e_unreachable", x, box,
                                        std::vector<std::string>{}, probe.env());
    const std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    EXPECT_TRUE(eventually([&] { return pixel(x, 640, 100, box.file("shot.png")) == "#1B1722"; }));
    server = std::make_unique<test::FixtureServer>(json{{"/", page("fetch('/report?loaded')")}},
                                                   E2E_HTTPS_PORT, E2E_HTTP_PORT);
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(seen("/").empty()) << "retried by itself";
    probe.network_changed();
    ASSERT_TRUE(eventually([&] { return !seen("/report?loaded").empty(); }))
        << program->stderr_text();
    auto page_loads = [&] { return std::ranges::count(seen("/"), std::string("/")); };
    EXPECT_EQ(page_loads(), 1);
    // The site's own page stays as it is, however long after.
    std::this_thread::sleep_for(5500ms);
    probe.network_changed();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(page_loads(), 1);
    EXPECT_EQ(seen("/report?loaded").size(), 1u);
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Browsing, SiteDownShowsOurPageAndRetryLoadsItOnceItIsBack) {
    // Started without a server, so the first load fails. The usual start would bring a server up
    // as well.
    program = std::make_unique<Program>(E2E_BIN "/duskhollow_e2e_unreachable", x, box);
    const std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    // Our page, not the engine's line of text: its background, and a Retry
    // button that has the focus.
    EXPECT_TRUE(eventually([&] { return pixel(x, 640, 100, box.file("shot.png")) == "#1B1722"; }))
        << pixel(x, 640, 100, box.file("shot.png"));
    // Takes the ports that the program already tried. A load that the program started by itself
    // would show up as a request for / in the half second below.
    server = std::make_unique<test::FixtureServer>(json{{"/", page("fetch('/report?loaded')")}},
                                                   E2E_HTTPS_PORT, E2E_HTTP_PORT);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(seen("/").empty()) << "retried by itself";
    run_tool("xdotool windowfocus --sync " + id + " key Return", x);
    EXPECT_TRUE(eventually([&] { return !seen("/report?loaded").empty(); }))
        << program->stderr_text();
    close_window(id, x);
    // Closing the window must end the program with exit code 0, so a crash or a hang on the way
    // out fails here.
    EXPECT_EQ(program->wait(15s), 0);
}

TEST_F(Browsing, FindBarOnCtrlFZoomHeldAndTrackingPreventionOn) {
    start_probed({{"/", page(R"(
        const report = () => fetch('/report?' + innerWidth + 'x' + innerHeight);
        report();
        addEventListener('resize', report);
    )")}});
    const std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); })) << program->stderr_text();
    EXPECT_EQ(seen("/report").back(), "/report?1280x800");
    // The desktop file's StartupWMClass.
    EXPECT_NE(run_tool("xprop -id " + id + " WM_CLASS", x).find("\"Duskhollow\""),
              std::string::npos);
    // The engine's tracking prevention is on, as it is on Windows.
    EXPECT_TRUE(shown("webview", is("tracking prevention on")).has_value());

    // Zoom keys and Ctrl with the wheel change nothing the page can see.
    run_tool("xdotool windowfocus --sync " + id + " key ctrl+plus ctrl+equal", x);
    run_tool(
        "xdotool mousemove --window " + id + " 640 400 keydown ctrl click 4 click 4 keyup ctrl", x);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(seen("/report").back(), "/report?1280x800");

    // The find bar takes room above the page at once, not frame by frame
    // (a canvas game lays itself out again on each resize), and gives it back.
    const std::size_t before = seen("/report").size();
    run_tool("xdotool windowfocus --sync " + id + " key ctrl+f", x);
    ASSERT_TRUE(eventually([&] { return seen("/report").back() != "/report?1280x800"; }))
        << program->stderr_text();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(seen("/report").size(), before + 1) << seen("/report").back();
    run_tool("xdotool type --delay 20 lantern", x);
    run_tool("xdotool key Escape", x);
    EXPECT_TRUE(eventually([&] { return seen("/report").back() == "/report?1280x800"; }))
        << seen("/report").back();
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

// The page hears every key first. What it cancels does nothing else: a
// game's F5 quicksave keeps the run. What it leaves goes on to the
// browser's own keys, as it does in a browser.
TEST_F(Browsing, ThePageSeesKeysFirstAndWhatItCancelsDoesNothingElse) {
    start({{"/", page(R"(
        fetch('/report?loaded');
        let f5 = 0;
        addEventListener('keydown', (e) => {
          const name = (e.ctrlKey ? 'ctrl+' : '') + e.key;
          if (name === 'F5' && ++f5 > 1) return;  // the second F5 is left alone
          if (['F5', 'ctrl+r', 'ctrl+f'].includes(name)) {
            e.preventDefault();
            fetch('/report?kept=' + name);
          }
        });
        addEventListener('resize', () => fetch('/report?resized'));
    )")}});
    const std::string id = main_window();
    ASSERT_FALSE(id.empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report?loaded").empty(); }))
        << program->stderr_text();
    for (const char* key : {"F5", "ctrl+r", "ctrl+f"})
        run_tool(std::string("xdotool windowfocus --sync ") + id + " key " + key, x);
    ASSERT_TRUE(eventually([&] { return seen("/report?kept").size() == 3; }))
        << program->stderr_text();
    EXPECT_EQ(seen("/report?kept"),
              (std::vector<std::string>{"/report?kept=F5", "/report?kept=ctrl+r",
                                        "/report?kept=ctrl+f"}));
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(seen("/report?loaded").size(), 1u) << "a cancelled key reloaded the page";
    EXPECT_TRUE(seen("/report?resized").empty()) << "a cancelled Ctrl+F opened the find bar";

    // Left alone, F5 reloads.
    run_tool("xdotool windowfocus --sync " + id + " key F5", x);
    EXPECT_TRUE(eventually([&] { return seen("/report?loaded").size() == 2; }))
        << program->stderr_text();
    close_window(id, x);
    EXPECT_EQ(program->wait(15s), 0);
}

// A game's music starts with the page, before any input: an audio context
// made at load runs, and a sound's play() resolves.
TEST_F(Browsing, SoundStartsWithoutAClick) {
    start({{"/", page(R"(
        // A short tone as a WAV file.
        const n = 8000, bytes = new DataView(new ArrayBuffer(44 + n * 2));
        const text = (at, t) => [...t].forEach((c, i) => bytes.setUint8(at + i, c.charCodeAt(0)));
        text(0, 'RIFF'); bytes.setUint32(4, 36 + n * 2, true); text(8, 'WAVEfmt ');
        bytes.setUint32(16, 16, true); bytes.setUint16(20, 1, true); bytes.setUint16(22, 1, true);
        bytes.setUint32(24, 8000, true); bytes.setUint32(28, 16000, true);
        bytes.setUint16(32, 2, true); bytes.setUint16(34, 16, true);
        text(36, 'data'); bytes.setUint32(40, n * 2, true);
        for (let i = 0; i < n; i++) bytes.setInt16(44 + i * 2, Math.sin(i / 4) * 8000, true);
        const tone = new Audio(URL.createObjectURL(new Blob([bytes.buffer], {type: 'audio/wav'})));
        const context = new AudioContext();
        tone.play().then(() => 'resolved', (e) => e.name).then((play) =>
          setTimeout(() => fetch('/report?context=' + context.state + '&play=' + play), 500));
    )")}});
    ASSERT_FALSE(main_window().empty()) << program->stderr_text();
    ASSERT_TRUE(eventually([&] { return !seen("/report").empty(); })) << program->stderr_text();
    EXPECT_EQ(seen("/report").front(), "/report?context=running&play=resolved");
}

}  // namespace
}  // namespace dh::e2e
