#!/usr/bin/env python3
"""`make run`'s demo for real: scripts/demo builds the demo flavour in this
build folder, starts the demo site and its update host, and opens the
program under Xvfb. The page shows, nothing prints a failure line, and
closing the window stops everything the demo started. A taken port is
replaced by a free one, and bad settings are refused before any build.
With "update", `make demo-update`: the release made by packaging/release is
downloaded, verified and handed to the stand-in pkexec, and the program
comes back in its place.

demo_test.py SOURCE_DIR BUILD_DIR run|update
"""
import ctypes
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOURCE, BUILD, WHICH = sys.argv[1], sys.argv[2], sys.argv[3]
STATE = os.path.join(BUILD, "demo-test-state")
EXE = os.path.join(BUILD, "duskhollow_demo")
DEMO = os.path.join(SOURCE, "scripts", "demo")


def cached(name):
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return None


def port_is_free(port):
    # Closed connections may linger in TIME_WAIT; only a listener holds the port.
    s = socket.socket()
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class Display:
    """An Xvfb of the test's own, and what the test does on it."""

    def __init__(self):
        r, w = os.pipe()
        self.proc = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0",
                                      "1280x900x24", "-nolisten", "tcp"], pass_fds=(w,),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            self.name = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=self.name)

    def close(self):
        self.proc.terminate()
        self.proc.wait()

    def windows_of(self, pid):
        r = subprocess.run(["xdotool", "search", "--pid", str(pid), "--name", "."],
                           env=self.env, stdout=subprocess.PIPE, text=True)
        return [int(w) for w in r.stdout.split()]

    def pixels_of(self, rgb):
        """How many pixels on the screen have this colour, (r, g, b)."""
        r = subprocess.run(["import", "-window", "root", "-format", "%c", "histogram:info:-"],
                           env=self.env, stdout=subprocess.PIPE, text=True)
        # "   51234: (4626,3855,6168) #12120F0F1818 srgb(18,15,24)"
        want = "srgb(%d,%d,%d)" % rgb
        for line in r.stdout.splitlines():
            if line.split()[-1:] == [want]:
                return int(line.split(":")[0])
        return 0

    def ask_to_close(self, window):
        """What a window manager's close button sends: WM_DELETE_WINDOW."""
        x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                 ctypes.c_void_p]
        x.XFlush.argtypes = [ctypes.c_void_p]
        x.XCloseDisplay.argtypes = [ctypes.c_void_p]

        class ClientMessage(ctypes.Structure):
            _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                        ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                        ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                        ("format", ctypes.c_int), ("l", ctypes.c_long * 5),
                        ("pad", ctypes.c_long * 12)]

        dpy = x.XOpenDisplay(self.name.encode())
        ev = ClientMessage()
        ev.type = 33  # ClientMessage
        ev.window = window
        ev.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
        ev.format = 32
        ev.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
        x.XSendEvent(dpy, window, 0, 0, ctypes.byref(ev))
        x.XFlush(dpy)
        x.XCloseDisplay(dpy)


def alive(pid):
    """Whether the process runs (a zombie whose parent is gone does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def program_windows(display, exclude=()):
    """The demo program's process and its windows, once it shows one."""
    pids = subprocess.run(["pgrep", "-f", "-x", EXE], stdout=subprocess.PIPE,
                          text=True).stdout.split()
    for pid in pids:
        if int(pid) in exclude:
            continue
        wins = display.windows_of(int(pid))
        if wins:
            return int(pid), wins
    return None, []


def child_program(parent):
    """The demo program that `parent` started itself, if it runs."""
    pids = subprocess.run(["pgrep", "-P", str(parent), "-f", "-x", EXE], stdout=subprocess.PIPE,
                          text=True).stdout.split()
    return int(pids[0]) if pids else None


def close_until_gone(display, proc, program):
    """Closes the program's windows as a player would, until the demo ends.
    A close that comes while the program still starts is asked again."""
    deadline = time.time() + 120
    while proc.poll() is None and time.time() < deadline:
        for w in display.windows_of(program):
            display.ask_to_close(w)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            pass


def no_failure_lines(case, out):
    lines = [l for l in out.splitlines() if not l.startswith(("[", "-- ", "release: "))]
    for line in lines:
        with case.subTest(line=line):
            case.assertNotRegex(line.lower(), r"fail|error|warning|critical")
    return lines


class Demo(unittest.TestCase):
    def run_demo(self, env, *extra, timeout=60):
        return subprocess.run([DEMO, "run", "--no-deps", "--build", BUILD, *extra], env=env,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=timeout)

    def test_bad_settings_are_refused_before_anything_is_built(self):
        cases = [
            ({"SITE": "play.example"}, "make run: SITE must be an http or https URL, not "
                                       "`play.example`"),
            ({"SITE": "ftp://play.example/"}, "SITE must be an http or https URL"),
            ({"SITE": "https://play.example/<script>"}, "SITE must be an http or https URL"),
            ({"UPDATES": "http://updates.example/latest.json"},
             "make run: UPDATES must be an https URL, not `http://updates.example/latest.json`"),
            ({"UPDATES": "latest.json"}, "UPDATES must be an https URL"),
            ({"SITE": "https://play.example/", "UPDATES": "https:///latest.json"},
             "UPDATES must be an https URL"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            build = os.path.join(tmp, "never-built")
            for settings, message in cases:
                with self.subTest(settings=settings):
                    env = {**os.environ, "SITE": "", "UPDATES": "", **settings}
                    r = subprocess.run([DEMO, "run", "--no-deps", "--build", build], env=env,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       stderr=subprocess.STDOUT, text=True, timeout=60)
                    self.assertEqual(r.returncode, 2, r.stdout)
                    # One line, naming the setting, and nothing else.
                    self.assertEqual(len(r.stdout.strip().splitlines()), 1, r.stdout)
                    self.assertIn(message, r.stdout)
                    self.assertFalse(os.path.exists(build))

    def test_the_demo_shows_the_game_and_stops_with_its_window(self):
        state = STATE
        display = Display()
        self.addCleanup(display.close)
        # The port the build last used for the demo site is taken.
        want = int(cached("DUSKHOLLOW_DEMO_SITE_PORT") or 47611)
        squatter = socket.socket()
        squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.addCleanup(squatter.close)
        try:
            squatter.bind(("127.0.0.1", want))
            squatter.listen(1)
        except OSError:
            pass  # another listener has it: the demo must move either way

        # A runtime folder of its own holds the one-game-at-a-time guard: the
        # demo of another checkout, run beside this one, is another game.
        runtime = tempfile.mkdtemp(prefix="dh-demo-runtime.")
        self.addCleanup(shutil.rmtree, runtime, True)
        env = dict(display.env, SITE="", UPDATES="", XDG_RUNTIME_DIR=runtime)
        proc = subprocess.Popen([DEMO, "run", "--no-deps", "--build", BUILD, "--state", state],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Read as it comes: a full pipe would stop the demo.
        lines_out = []
        reader = threading.Thread(target=lambda: lines_out.extend(proc.stdout), daemon=True)
        reader.start()
        # The build may take a while the first time.
        window, program = None, None
        deadline = time.time() + 600
        while time.time() < deadline and proc.poll() is None:
            program, window = program_windows(display)
            if window:
                break
            time.sleep(0.5)
        self.assertTrue(window, "no window; the demo said:\n" + "".join(lines_out))

        # The game's canvas, in the demo's own colour: a large part of the screen.
        seen = 0
        deadline = time.time() + 60
        while time.time() < deadline:
            seen = display.pixels_of((18, 15, 24))
            if seen > 100000:
                break
            time.sleep(0.5)
        self.assertGreater(seen, 100000)

        close_until_gone(display, proc, program)
        self.assertEqual(proc.wait(timeout=10), 0, "".join(lines_out))
        reader.join(timeout=10)
        out = "".join(lines_out)
        site_port = int(cached("DUSKHOLLOW_DEMO_SITE_PORT"))
        update_port = int(cached("DUSKHOLLOW_DEMO_UPDATE_PORT"))
        self.assertNotEqual(site_port, want)
        self.assertIn(f"demo: port {want} is in use; the demo site takes port {site_port} "
                      "instead", out)
        self.assertIn(f"the demo site is at http://127.0.0.1:{site_port}/", out)
        # The update host answered "no update" over TLS the program trusted.
        lines = no_failure_lines(self, out)
        self.assertEqual(lines[-1], "demo: the demo's servers are stopped.")
        # Everything it started is gone: the program, its engine, the servers.
        self.assertFalse(alive(program))
        self.assertTrue(port_is_free(site_port))
        self.assertTrue(port_is_free(update_port))


class DemoUpdate(unittest.TestCase):
    def test_the_update_is_verified_handed_to_the_stand_in_and_the_program_returns(self):
        display = Display()
        self.addCleanup(display.close)
        # The demo's signing key must lie outside the work tree for packaging/release.
        state = tempfile.mkdtemp(prefix="dh-demo-update-")
        self.addCleanup(shutil.rmtree, state, True)
        proc = subprocess.Popen([DEMO, "update", "--no-deps", "--build", BUILD, "--state", state],
                                env=dict(display.env, SITE="", UPDATES=""),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        out = []
        threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True).start()

        # The first program hands the update over and ends; another takes its place.
        # The first is the demo's own child: on a quick machine it may be gone
        # before its window is ever seen, so it is not found by its window.
        deadline = time.time() + 1500  # the first time, the release is built
        first = None
        while time.time() < deadline and first is None and proc.poll() is None:
            first = child_program(proc.pid)
            time.sleep(0.2)
        self.assertIsNotNone(first, "".join(out))
        handed = "demo: (a stand-in: nothing was installed)\n"
        deadline = time.time() + 120
        while time.time() < deadline and handed not in out and proc.poll() is None:
            time.sleep(0.5)
        self.assertIn(handed, out, "".join(out))
        program, window = None, []
        deadline = time.time() + 120
        while time.time() < deadline and not window:
            program, window = program_windows(display, exclude={first})
            time.sleep(0.5)
        self.assertTrue(window, "".join(out) + "programs running: " + subprocess.run(
            ["ps", "-o", "pid,ppid,stat,args", "-C", os.path.basename(EXE)],
            stdout=subprocess.PIPE, text=True).stdout)
        # Once its page shows, the program in its place is closed as a player
        # would; a close that comes while it still starts is asked again.
        deadline = time.time() + 60
        while time.time() < deadline and display.pixels_of((18, 15, 24)) < 100000:
            time.sleep(0.5)
        close_until_gone(display, proc, program)
        self.assertEqual(proc.wait(timeout=10), 0, "".join(out))
        text = "".join(out)
        lines = no_failure_lines(self, text)
        self.assertIn("demo: the client is downloading duskhollow_0.1.6_amd64.deb", text)
        self.assertIn("demo: the signature held, and the package was handed to the installer.",
                      lines)
        self.assertRegex(text, r"demo:   pkexec " + re.escape(EXE) +
                         r" --install-package /\S+/Duskhollow-0\.1\.6-installer\.deb "
                         r"[A-Za-z0-9+/]+=* 0\.1\.6 passive\n")
        self.assertIn("demo: done: 0.1.6 was downloaded, verified and handed over; the program "
                      "then started again in its place.", lines)
        self.assertEqual(lines[-1], "demo: the demo's servers are stopped.")
        for pid in (first, program):
            self.assertFalse(alive(pid))


if __name__ == "__main__":
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(
        Demo if WHICH == "run" else DemoUpdate)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
