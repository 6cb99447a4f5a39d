/*
 * Runs a built program end to end on a virtual X display and observes it from outside. The display
 * is started first, because the program launcher and the window helpers take its number from it.
 * The program runs in a forked child whose environment is built from scratch and points into a
 * sandbox directory, where fake system tools and stderr files also live. Tests then learn what
 * happened through shell tools, direct Xlib connections, requests recorded by a fixture server and
 * files written by the fakes or the preloaded probe. Since these results arrive asynchronously,
 * most lookups poll with a time limit.
 */
#include "harness.hpp"

#include "base/utf8.hpp"
#include "fakes.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <iostream>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace dh::e2e {

namespace fs = std::filesystem;

// With -displayfd the server picks a free display number itself and writes it, followed by a
// newline, to the pipe once it accepts connections. Reading that line therefore also waits for
// readiness: "7\n" becomes display ":7".
Xvfb::Xvfb() {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
        // The display ends with the test process, even one that never
        // destroys it (GTK keeps its display for the life of the process).
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(fds[0]);
        std::string fd = std::to_string(fds[1]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        // -noreset: by default the server resets when its last client
        // leaves, and a program connecting just then finds no display.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24",
               "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
        // Reached only if exec failed. _exit skips the exit handlers and stdio buffers copied from
        // the test process, which must not run twice.
        _exit(127);
    }
    // The parent has to drop its own write end: otherwise the read below would block forever, not
    // see end of file, when the server dies without writing a number.
    close(fds[1]);
    std::string n;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') n += c;
    close(fds[0]);
    if (n.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + n;
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

Sandbox::Sandbox() {
    for (const char* d : {"data", "tmp", "bin"}) fs::create_directories(dir_.file(d));
}

Program::Program(const std::string& executable, const Xvfb& x, const Sandbox& box,
                 std::vector<std::string> args, std::vector<std::string> extra_env) {
    static int runs = 0;
    // The counter is shared by all runs in this test process, so a second program in the same
    // sandbox writes stderr-2.txt and leaves the first one's output intact.
    err_file_ = box.file("stderr-" + std::to_string(++runs) + ".txt");
    pid_ = fork();
    if (pid_ == 0) {
        int err = open(err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(err, 2);
        // This is the complete environment; nothing is inherited from the test process. The
        // sandbox's bin comes first in PATH, so a fake tool placed there is found before the
        // system's. extra_env is appended and does not replace an entry of the same name.
        std::vector<std::string> env = {
            "DISPLAY=" + x.display(),
            "HOME=" + box.home(),
            "XDG_DATA_HOME=" + box.data(),
            "TMPDIR=" + box.tmp(),
            "PATH=" + box.bin() + ":/usr/bin:/bin",
            "RECORD=" + box.file("record"),
            "NO_AT_BRIDGE=1",
            // Xvfb has no GPU: painting through Mesa's software GL crashes
            // WebKit's painting threads now and then; on the CPU it does not.
            "WEBKIT_SKIA_ENABLE_CPU_RENDERING=1",
            // Freed memory is scribbled over, so a read of it shows.
            "G_SLICE=always-malloc",
            "MALLOC_PERTURB_=165",
        };
        env.insert(env.end(), extra_env.begin(), extra_env.end());
        // These pointers refer to the strings inside env, so env must not grow or change from here
        // until execve.
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<char*> argv{const_cast<char*>(executable.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // execve does no PATH search, so executable must be a usable path. If it cannot be run,
        // the child ends with 127, which wait() reports like any other exit code.
        execve(executable.c_str(), argv.data(), envp.data());
        _exit(127);
    }
}

// A set status_ means wait() has already reaped the child. Its pid may since belong to another
// process, so it must not be signalled then.
Program::~Program() {
    if (!status_ && pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

// Gives the exit code, or the negated signal number if a signal ended the program: exit(3) gives
// 3, SIGKILL gives -9. The result is kept, because a child can be reaped only once, and later
// calls return it at once. An empty result means the limit passed first.
std::optional<int> Program::wait(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
            return status_;
        }
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
}

std::string Program::stderr_text() const {
    return test::read_file(err_file_);
}

Probe::Probe(const Sandbox& box) : dir_(box.file("probe")) {
    fs::create_directories(dir_);
}

std::vector<std::string> Probe::env() const {
    return {"LD_PRELOAD=" E2E_PROBE, "DH_PROBE=" + dir_};
}

// Each line holds five tab-separated fields: kind, text, window, x and y. Lines with fewer are
// skipped, while a coordinate that is not a number makes std::stoi throw. The window id stays text
// because it only goes back into an xdotool command.
std::vector<Probe::Widget> Probe::widgets() const {
    std::vector<Widget> out;
    std::istringstream in(test::read_file(dir_ + "/widgets"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        Widget w;
        std::string x, y;
        if (std::getline(fields, w.kind, '\t') && std::getline(fields, w.text, '\t') &&
            std::getline(fields, w.window, '\t') && std::getline(fields, x, '\t') &&
            std::getline(fields, y)) {
            w.x = std::stoi(x);
            w.y = std::stoi(y);
            out.push_back(std::move(w));
        }
    }
    return out;
}

// Reads the file afresh on each call and returns the first match in file order, so it can be
// polled while the interface changes.
std::optional<Probe::Widget> Probe::find(
    const std::string& kind, const std::function<bool(const std::string&)>& matches) const {
    for (auto& w : widgets())
        if (w.kind == kind && matches(w.text)) return w;
    return std::nullopt;
}

// The coordinates are relative to the widget's window, not to the screen, so the click still lands
// if the window has moved.
void Probe::click(const Widget& w, const Xvfb& x) const {
    run_tool("xdotool mousemove --window " + w.window + " " + std::to_string(w.x) + " " +
                 std::to_string(w.y) + " click 1",
             x);
}

// Appending keeps earlier commands in the file. The temporary stream closes at the end of the
// statement, so the line is written out before this returns.
void Probe::network_changed() const {
    std::ofstream(dir_ + "/commands", std::ios::app) << "network-changed\n";
}

// The condition is checked once more after the deadline, so it runs at least once even with a zero
// limit. It may run many times and should tolerate that.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

// The command goes through the shell as it stands, so callers do their own quoting. Error output
// and exit status are dropped: a failing tool shows up only as missing output.
std::string run_tool(const std::string& command, const Xvfb& x) {
    std::string full = "DISPLAY=" + x.display() + " " + command + " 2>/dev/null";
    FILE* p = popen(full.c_str(), "r");
    std::string out;
    char buf[512];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    pclose(p);
    return out;
}

namespace {
// Dropping empty lines makes empty tool output an empty list, not a list with one empty id.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        if (!l.empty()) out.push_back(l);
    return out;
}
}  // namespace

// The name is used as a regular expression. The anchors demand the whole title, so a window whose
// title merely contains it is not returned.
std::vector<std::string> windows_named(const std::string& name, const Xvfb& x) {
    return lines(run_tool("xdotool search --onlyvisible --name '^" + name + "$'", x));
}

std::vector<std::string> windows_of(pid_t pid, const Xvfb& x, bool only_visible) {
    return lines(run_tool(std::string("xdotool search ") + (only_visible ? "--onlyvisible " : "") +
                              "--pid " + std::to_string(pid),
                          x));
}

// An empty result can mean an untitled window or a failed lookup.
std::string window_name(const std::string& id, const Xvfb& x) {
    auto l = lines(run_tool("xdotool getwindowname " + id, x));
    return l.empty() ? "" : l[0];
}

// A value stays -1 if its line is missing, as when the window is gone. The offsets 6 and 7 skip
// the labels, so "Width: 800" leaves " 800", whose blank std::stoi ignores. The search is
// case-sensitive and so passes over xwininfo's "Border width:" line.
std::pair<int, int> window_size(const std::string& id, const Xvfb& x) {
    int w = -1, h = -1;
    for (const auto& l : lines(run_tool("xwininfo -id " + id, x))) {
        if (auto at = l.find("Width:"); at != std::string::npos) w = std::stoi(l.substr(at + 6));
        if (auto at = l.find("Height:"); at != std::string::npos) h = std::stoi(l.substr(at + 7));
    }
    return {w, h};
}

namespace {
// Closes the connection on every return path. d is null if the display could not be opened, so
// users must check it.
struct Display_ {
    Display* d;
    explicit Display_(const Xvfb& x) : d(XOpenDisplay(x.display().c_str())) {}
    ~Display_() {
        if (d) XCloseDisplay(d);
    }
};
}  // namespace

// {-1, -1} means there was no display or no size hints at all; {0, 0} means hints exist but set no
// minimum. The id must be decimal, since std::stoul reads base 10 here.
std::pair<int, int> window_min_size(const std::string& id, const Xvfb& x) {
    Display_ dpy(x);
    XSizeHints hints{};
    long supplied = 0;
    if (!dpy.d || !XGetWMNormalHints(dpy.d, std::stoul(id), &hints, &supplied)) return {-1, -1};
    if (!(hints.flags & PMinSize)) return {0, 0};
    return {hints.min_width, hints.min_height};
}

// Asks the program to close the window, as a window manager does for its close button, so its own
// close handling runs. With an empty event mask the server delivers the event to the client that
// created the window.
void close_window(const std::string& id, const Xvfb& x) {
    Display_ dpy(x);
    if (!dpy.d) return;
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = std::stoul(id);
    ev.xclient.message_type = XInternAtom(dpy.d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy.d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy.d, ev.xclient.window, False, NoEventMask, &ev);
    XFlush(dpy.d);
}

// Only messages sent after this selection are seen, so construct it before the action under test.
// XSync waits until the server has processed the selection.
WindowManagerRequests::WindowManagerRequests(const Xvfb& x)
    : display_(XOpenDisplay(x.display().c_str())) {
    auto* d = static_cast<Display*>(display_);
    if (!d) return;
    // Client messages to the root window are sent with the substructure masks.
    XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
    XSync(d, False);
}

WindowManagerRequests::~WindowManagerRequests() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Returns every request seen for this window since construction, oldest first, not just new ones.
// Action 1 with the fullscreen atom and no second atom reads "add _NET_WM_STATE_FULLSCREEN".
std::vector<std::string> WindowManagerRequests::state_changes(const std::string& id) {
    auto* d = static_cast<Display*>(display_);
    if (!d) return {};
    // The round trip brings in events the server has already sent, so XPending below counts them.
    XSync(d, False);
    const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
    auto name = [d](long atom) {
        char* n = atom != 0 ? XGetAtomName(d, static_cast<Atom>(atom)) : nullptr;
        std::string out = n ? n : "";
        if (n) XFree(n);
        return out;
    };
    while (XPending(d) > 0) {
        XEvent ev{};
        XNextEvent(d, &ev);
        if (ev.type != ClientMessage || ev.xclient.message_type != state) continue;
        const char* actions[] = {"remove", "add", "toggle"};
        long action = ev.xclient.data.l[0];
        std::string text = action >= 0 && action <= 2 ? actions[action] : "?";
        for (int i : {1, 2})
            if (ev.xclient.data.l[i] != 0) text += " " + name(ev.xclient.data.l[i]);
        // Requests for all windows are stored, because draining the queue removes them and a later
        // call may ask about another window.
        seen_.emplace_back(ev.xclient.window, text);
    }
    std::vector<std::string> out;
    for (const auto& [window, text] : seen_)
        if (window == std::stoul(id)) out.push_back(text);
    return out;
}

// Takes a new screenshot of the whole screen into shot, then has convert print one pixel as text.
// A line such as "0,0: (255,0,0)  #FF0000  red" yields "#FF0000"; if either tool fails to produce
// output, the result is empty.
std::string pixel(const Xvfb& x, int px, int py, const std::string& shot) {
    run_tool("import -window root '" + shot + "'", x);
    auto out = run_tool("convert '" + shot + "' -crop 1x1+" + std::to_string(px) + "+" +
                            std::to_string(py) + " -depth 8 txt:-",
                        x);
    // The first line is a header; the pixel's line holds "#RRGGBB".
    auto hash = out.find('#', out.find('\n'));
    return hash == std::string::npos ? "" : out.substr(hash, 7);
}

void ProgramTest::TearDown() {
    if (HasFailure() && program &&
        program->stderr_text().find("web content process crashed") != std::string::npos)
        std::cout << "[engine crash] WebKit's web content process crashed during this test\n"
                  << std::flush;
}

// The server is created before the program, so it is there for the first request. Set extra_env
// before calling this, as it is read only at launch.
void ProgramTest::start(const std::string& flavour, const nlohmann::json& routes,
                        std::vector<std::string> args) {
    server = std::make_unique<test::FixtureServer>(routes, E2E_HTTPS_PORT, E2E_HTTP_PORT,
                                                   E2E_UNTRUSTED_PORT);
    program = std::make_unique<Program>(E2E_BIN "/duskhollow_" + flavour, x, box, std::move(args),
                                        extra_env);
}

// Returns an empty id if no visible window with exactly this title was found. If several match,
// the last one listed wins.
std::string ProgramTest::main_window() {
    std::string id;
    // A loaded machine can take a while to bring the web engine up.
    eventually(
        [&] {
            for (const auto& w : windows_of(program->pid(), x, true))
                if (window_name(w, x) == "Duskhollow Gaming") id = w;
            return !id.empty() || program->wait(0ms).has_value();
        },
        60s);
    return id;
}

std::size_t ProgramTest::manifest_requests() {
    return server->requests_for("/update/latest.json").size();
}

std::vector<std::string> ProgramTest::seen(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& r : server->requests()) {
        std::string p = r["path"];
        if (p.starts_with(prefix)) out.push_back(p);
    }
    return out;
}

// Takes the first matching request and decodes what follows the first "=" of its query:
// "/r?d=%7B%22a%22%3A1%7D" gives {"a":1}. A timeout gives null, whereas text that is not JSON
// gives a discarded value, since parsing is told not to throw.
nlohmann::json ProgramTest::reported(const std::string& prefix, std::chrono::seconds limit) {
    if (!eventually([&] { return !seen(prefix).empty(); }, limit)) return nullptr;
    std::string path = seen(prefix).front();
    std::string query = path.substr(path.find('?') + 1);
    auto eq = query.find('=');
    std::string value = eq == std::string::npos ? query : query.substr(eq + 1);
    return nlohmann::json::parse(base::percent_decode_lossy(value), nullptr, false);
}

// $RECORD is expanded when the fake runs, from the variable Program sets, and names the file
// recorded_call() reads.
void add_fake_msiexec(const Sandbox& box) {
    test::write_recording_tool(box.bin() + "/msiexec.exe", "\"$RECORD\"");
}

// Each call gets its own number, counted in a file because every call is a new process: with no
// count file yet, the first is 1 and writes pkexec.1.args, pkexec.1.caller and pkexec.1.pid. The
// pid must stay the last of these, as pkexec_call() takes its presence to mean the others are
// there. The shell text in then runs after them.
void add_fake_pkexec(const Sandbox& box, const std::string& then) {
    // Quoted for the shell, with the call number outside the quotes.
    const std::string record = test::shell_quote(box.file("pkexec"));
    test::write_recording_tool(box.bin() + "/pkexec", record + ".$n.args",
                               "cat /proc/$PPID/cmdline > " + record + ".$n.caller\necho $PPID > " +
                                   record + ".$n.pid\n" + then,
                               "n=$(( $(cat " + record + ".count 2>/dev/null || echo 0) + 1 ))\n" +
                                   "echo $n > " + record + ".count");
}

void add_fake_dpkg_query(const Sandbox& box) {
    test::write_fake_dpkg_query(box.bin() + "/dpkg-query", box.file("installed"));
}

// n counts from 1. The caller's command line and pid describe the process that started the fake,
// not the fake itself.
std::optional<PkexecCall> pkexec_call(const Sandbox& box, int n, std::chrono::milliseconds limit) {
    const std::string record = box.file("pkexec." + std::to_string(n));
    if (!eventually([&] { return fs::exists(record + ".pid"); }, limit)) return std::nullopt;
    // The id is written last, after a short write that may still be under way.
    std::string pid;
    eventually([&] { return !(pid = test::read_file(record + ".pid")).empty(); }, 5s);
    return PkexecCall{test::split_nul(test::read_file(record + ".args")),
                      test::split_nul(test::read_file(record + ".caller")), std::stoi(pid)};
}

// Waits for content, not just for the file, since the shell creates the file before anything is
// written to it. An empty list means no call was recorded in time.
std::vector<std::string> recorded_call(const Sandbox& box) {
    const std::string record = box.file("record");
    if (!eventually([&] {
            return std::filesystem::exists(record) && std::filesystem::file_size(record) > 0;
        }))
        return {};
    return test::split_nul(test::read_file(record));
}

}  // namespace dh::e2e
