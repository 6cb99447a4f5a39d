#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <memory>

#include "fixture_server.hpp"

namespace dh::e2e {

using namespace std::chrono_literals;

// A virtual display for one test.
class Xvfb {
  public:
    Xvfb();
    ~Xvfb();
    const std::string& display() const { return display_; }

  private:
    pid_t pid_ = -1;
    std::string display_;
};

// One run of a program build, with its own home, data and temporary folders
// (shared with later runs through the same Sandbox).
class Sandbox {
  public:
    Sandbox();
    std::string home() const { return dir_.path(); }
    std::string data() const { return dir_.file("data"); }
    std::string tmp() const { return dir_.file("tmp"); }
    std::string bin() const { return dir_.file("bin"); }
    std::string file(const std::string& name) const { return dir_.file(name); }

  private:
    test::TempDir dir_;
};

class Program {
  public:
    // `env` is added to the program's fixed environment.
    Program(const std::string& executable, const Xvfb& x, const Sandbox& box,
            std::vector<std::string> args = {}, std::vector<std::string> env = {});
    ~Program();

    pid_t pid() const { return pid_; }
    // Waits for the process to end: its exit code, or -signal when killed;
    // nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds limit);
    // Standard error so far.
    std::string stderr_text() const;

  private:
    pid_t pid_ = -1;
    std::string err_file_;
    std::optional<int> status_;
};

// Puts a stand-in for the Windows Installer on the sandbox's PATH: it
// records its arguments, NUL-separated, in the file "record".
void add_fake_msiexec(const Sandbox& box);

// The command line the stand-in installer recorded in the sandbox, once it
// has (empty after the time limit).
std::vector<std::string> recorded_call(const Sandbox& box);

// Puts a stand-in for pkexec on the sandbox's PATH. Its call number n
// records its arguments and its caller's command line (NUL-separated) and
// the caller's process id, then runs the shell text `then`, whose status it
// ends with.
void add_fake_pkexec(const Sandbox& box, const std::string& then);

// Puts a stand-in for dpkg-query on the sandbox's PATH: the package is
// installed at the version in the sandbox's file "installed", and not
// installed while there is none.
void add_fake_dpkg_query(const Sandbox& box);

struct PkexecCall {
    std::vector<std::string> args;
    std::vector<std::string> caller;
    pid_t caller_pid = 0;
};

// The stand-in's call number `n`, once it is recorded.
std::optional<PkexecCall> pkexec_call(const Sandbox& box, int n,
                                      std::chrono::milliseconds limit = 20s);

// What a program shows in its GTK widgets, read by a library preloaded into
// it (tests/e2e/probe.cpp), and the desktop's part the test plays for it.
class Probe {
  public:
    struct Widget {
        std::string kind;  // "window", "label", "button" or "webview"
        std::string text;
        std::string window;  // the X window it is in
        int x = 0, y = 0;    // its centre in that window
    };
    explicit Probe(const Sandbox& box);
    // What the program's environment needs for the probe.
    std::vector<std::string> env() const;
    // The shown windows, labels, buttons and web views, as last read.
    std::vector<Widget> widgets() const;
    // The first shown widget of `kind` whose text satisfies `matches`.
    std::optional<Widget> find(const std::string& kind,
                               const std::function<bool(const std::string&)>& matches) const;
    // Clicks the widget, as the player would.
    void click(const Widget& w, const Xvfb& x) const;
    // The system's network monitor reports a change (the network is back).
    void network_changed() const;

  private:
    std::string dir_;
};

// Polls `ready` until it holds or the limit passes.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 20s);

// X11 helpers, through xdotool and xwininfo where they serve.
std::string run_tool(const std::string& command, const Xvfb& x);
std::vector<std::string> windows_named(const std::string& name, const Xvfb& x);
std::vector<std::string> windows_of(pid_t pid, const Xvfb& x, bool only_visible = false);
std::string window_name(const std::string& id, const Xvfb& x);
std::pair<int, int> window_size(const std::string& id, const Xvfb& x);
std::pair<int, int> window_min_size(const std::string& id, const Xvfb& x);
// Asks the window to close, as the close button does (WM_DELETE_WINDOW).
void close_window(const std::string& id, const Xvfb& x);
// The colour of one screen pixel, as "#RRGGBB".
std::string pixel(const Xvfb& x, int px, int py, const std::string& shot);

// Watches the root window for the requests clients send a window manager
// (there is none under Xvfb, so nothing else answers them), from its
// creation on.
class WindowManagerRequests {
  public:
    explicit WindowManagerRequests(const Xvfb& x);
    ~WindowManagerRequests();
    WindowManagerRequests(const WindowManagerRequests&) = delete;
    WindowManagerRequests& operator=(const WindowManagerRequests&) = delete;

    // Each _NET_WM_STATE request so far, in order, as "<action> <atom>[ <atom>]"
    // ("add", "remove" or "toggle"), for the window `id`.
    std::vector<std::string> state_changes(const std::string& id);

  private:
    void* display_ = nullptr;
    std::vector<std::pair<unsigned long, std::string>> seen_;
};

// A display, a sandbox, the loopback server on the flavours' fixed ports and
// one run of a program flavour.
class ProgramTest : public ::testing::Test {
  protected:
    // Starts the server with `routes` and the program flavour `flavour`,
    // given `args`.
    void start(const std::string& flavour, const nlohmann::json& routes,
               std::vector<std::string> args = {});
    // Added to the program's environment by start().
    std::vector<std::string> extra_env;
    // The shown main window's id, once it is there ("" after the time limit).
    std::string main_window();
    // Paths the server saw that start with `prefix`, in order.
    std::vector<std::string> seen(const std::string& prefix);
    // How many times the release manifest itself was asked for (its
    // signature beside it not counted).
    std::size_t manifest_requests();
    // A page's report: the JSON in the query of the first request starting
    // with `prefix` (after the first "=", if any), percent-decoded; null when
    // none came within `limit`.
    nlohmann::json reported(const std::string& prefix, std::chrono::seconds limit = 60s);

    // A failed test whose program saw WebKit's web content process crash
    // says so, in a line the e2e launcher (tests/e2e/launch.py) looks for.
    void TearDown() override;

    Xvfb x;
    Sandbox box;
    std::unique_ptr<test::FixtureServer> server;
    std::unique_ptr<Program> program;
};

}  // namespace dh::e2e
