#!/usr/bin/env python3
"""The Windows program's web view under Wine and Xvfb.

Without a WebView2 loader beside it, the program shows the runtime-missing
dialog (read back by a probe, which presses OK) and start-up fails. With the
stand-in loader, it sets up its web view, and the stand-in's record shows
the options, settings, filters, scripts, navigation and sizes, at 100 % and
at 150 %, and the answers to local and bridge requests.

Last, a flavour pointed at a loopback update server finds 0.1.6 at start-up,
verifies it, and hands it to msiexec.exe (a recorder in System32), and the
program ends with 0.

Every case runs in a Wine prefix of its own, with its DPI written before the
program starts, and every run is bounded: a hang fails that case with what
the program printed, and its prefix's processes are ended.

webview_wine.py WINE PROGRAM.exe STUB_LOADER.dll DIALOG_PROBE.exe
                UPDATE_PROGRAM.exe RECORDER.exe KEY_DIR SERVER.py HTTPS_PORT CACHE_DIR
                FAKE_SHELL.exe
"""
import base64
import concurrent.futures
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
from testkit import FAKE_MSI, WINE_ENV, Checks, Hung, WinePrefix, nul_split, sign, winpath  # noqa: E402

wine, program, stub, probe = sys.argv[1:5]
update_program, recorder, key_dir, server, https_port, cache_dir, fake_shell = sys.argv[5:12]
SCRIPTS = os.path.join(HERE, "..", "..", "host", "bridge", "scripts")
check = Checks()
DESKTOP = r"HKCU\Control Panel\Desktop"


def prefix_for(work, name, dpi=96):
    """A fresh prefix for one case, at the given DPI (96 is 100 %)."""
    return WinePrefix(wine, os.path.join(work, "prefix-" + name), cache_dir,
                      registry=[(DESKTOP, "LogPixels", "REG_DWORD", dpi)])


def install(work, with_stub, source=None, name=None):
    folder = os.path.join(work, name or ("app-stub" if with_stub else "app-bare"))
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, "duskhollow.exe")
    shutil.copy(source or program, exe)
    if with_stub:
        shutil.copy(stub, os.path.join(folder, "WebView2Loader.dll"))
    return exe


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [json.loads(line) for line in f if line.strip()]


def run_with_stub(work, name, steps, dpi=96, attempt=1, **stub_env):
    exe = install(work, True, name="app-" + name)
    script_path = os.path.join(work, name + ".steps")
    record_path = os.path.join(work, name + ".record")
    with open(script_path, "w") as f:
        f.writelines(json.dumps(s) + "\n" for s in steps)
    err, rc = record_path + ".stderr", record_path + ".rc"
    for path in (record_path, err, rc):
        if os.path.exists(path):
            os.remove(path)
    hung = None
    with prefix_for(work, "%s-%d" % (name, attempt), dpi) as prefix:
        try:
            prefix.run_on_display("%s: the program with the stand-in loader" % name,
                                  '"$WINE" "$EXE" 2>"$ERR"; echo $? >"$RC"', timeout=120,
                                  EXE=exe, ERR=err, RC=rc,
                                  DH_WEBVIEW2_RECORD=winpath(record_path),
                                  DH_WEBVIEW2_SCRIPT=winpath(script_path), **stub_env)
        except Hung as e:
            # What the program printed, and the last of what the stand-in saw.
            printed = open(err, errors="replace").read() if os.path.exists(err) else ""
            seen = read_lines(record_path)
            hung = Hung("%s\n--- the program's stderr\n%s\n--- the stand-in's last records\n%s"
                        % (e, printed, "\n".join(json.dumps(l) for l in seen[-15:])))
    if hung is None:
        with open(rc) as f:
            code = int(f.read().strip())
        lines = read_lines(record_path)
        if code == 0:
            # Every reference the program took on the engine's objects is
            # given back, and none twice.
            check("%s: the stand-in reported its references at exit" % name,
                  len(events(lines, "references_reported")), 1)
            check("%s: nothing left referenced, nothing released too often" % name,
                  [(l["event"], l["object"]) for l in lines
                   if l["event"] in ("leak", "over_release")], [])
        return lines, code
    # Wine itself now and then stalls in a fresh prefix: while starting the
    # program, or with the whole process wedged before the stand-in's own first
    # timer fires (its "window" record, 200 ms after the first navigation), so
    # before any scripted step ran. That, and only that, is tried once more, in
    # another fresh prefix; a hang once the steps have begun fails at once.
    if printed or attempt > 1 or any(line.get("event") == "window" for line in seen):
        raise hung
    check.say("RETRY %s: Wine stalled before the steps began; once more in a fresh prefix\n%s"
              % (name, hung))
    return run_with_stub(work, name, steps, dpi, attempt + 1, **stub_env)


def stderr_of(work, name):
    path = os.path.join(work, name + ".record.stderr")
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def events(lines, kind):
    return [line for line in lines if line["event"] == kind]


def only(lines, kind):
    found = events(lines, kind)
    check("one %s event" % kind, len(found), 1)
    return found[0] if found else {}


def index(lines, predicate):
    return next((i for i, line in enumerate(lines) if predicate(line)), -1)


def run_with_dialog_probe(work, name, with_stub, **extra_env):
    """The program beside the probe that reads the "Error" dialog and presses
    OK: whether the probe found it, the dialog's controls, and the program's
    fatal lines (what follows "Failed to setup app: ")."""
    exe = install(work, with_stub, name="app-" + name)
    out = os.path.join(work, name + ".out")
    err = os.path.join(work, name + ".err")
    shell = ('"$WINE" "$EXE" 2>"$ERR" & pid=$!; '
             '"$WINE" "$PROBE" Error >"$OUT" 2>/dev/null; echo $? >"$OUT.rc"; wait $pid')
    with prefix_for(work, name) as prefix:
        prefix.run_on_display("%s: the program and the dialog probe" % name, shell,
                              EXE=exe, PROBE=probe, OUT=out, ERR=err, **extra_env)
    with open(out + ".rc") as f:
        check("%s: the probe found the dialog and pressed OK" % name, f.read().strip(), "0")
    with open(out, encoding="utf-8") as f:
        controls = [json.loads(line) for line in f if line.strip()]
    with open(err, encoding="utf-8", errors="replace") as f:
        fatal = [line.split("Failed to setup app: ", 1)[1] for line in f.read().splitlines()
                 if "Failed to setup app: " in line]
    return controls, fatal


def test_runtime_missing(work):
    # The loader is there, the runtime is not.
    controls, fatal = run_with_dialog_probe(work, "runtime-missing", True,
                                            DH_WEBVIEW2_VERSION="none")
    texts = "\n".join(c["text"] for c in controls)
    link = "https://developer.microsoft.com/en-us/microsoft-edge/webview2/"
    for want in ["Could not find the WebView2 Runtime.",
                 "Make sure it is installed or download it from",
                 link,
                 "You may have it installed on another user account, but it is not available "
                 "for this one."]:
        check("dialog shows %r" % want, want in texts, True)
    check("dialog has an OK button",
          any(c["class"].lower() == "button" and c["text"] == "OK" for c in controls), True)
    check("start-up fails after OK, with the fatal line", fatal,
          ["Could not find the webview runtime, make sure it is installed"])


def test_loader_missing(work):
    # The program's own WebView2Loader.dll is gone: a broken install, which
    # installing the runtime would not mend.
    controls, fatal = run_with_dialog_probe(work, "loader-missing", False)
    texts = "\n".join(c["text"] for c in controls)
    check("dialog names the missing file and the mend",
          ("WebView2Loader.dll is missing from the program's folder." in texts,
           "Reinstall the program to put it back." in texts), (True, True))
    check("dialog says nothing of the runtime",
          ("WebView2 Runtime" in texts, "another user account" in texts), (False, False))
    check("start-up fails after OK, with the fatal line", fatal,
          ["WebView2Loader.dll is missing from the program's folder, reinstall the program"])


def test_startup_failure_without_stderr(work):
    """Started with no standard error (as from the Start menu), a fatal
    start-up failure is shown in the "Error" dialog, then ends with 7."""
    exe = install(work, False, name="app-no-stderr")
    first, second, rc = (os.path.join(work, "no-stderr." + n) for n in ("first", "second", "rc"))
    # `start /unix` starts it as the desktop does, with no standard handles.
    # The runtime-missing dialog first; the failure's own dialog after its OK.
    shell = ('"$WINE" start /wait /unix "$EXE" & pid=$!; '
             '"$WINE" "$PROBE" Error >"$FIRST" 2>/dev/null; '
             '"$WINE" "$PROBE" Error >"$SECOND" 2>/dev/null; echo $? >"$SECOND.rc"; '
             'wait $pid; echo $? >"$RC"')
    with prefix_for(work, "no-stderr") as prefix:
        prefix.run_on_display("no-stderr: the program and the dialog probe", shell, EXE=exe,
                              PROBE=probe, FIRST=first, SECOND=second, RC=rc)
    with open(second + ".rc") as f:
        check("no stderr: the probe found the failure's dialog", f.read().strip(), "0")
    with open(second, encoding="utf-8") as f:
        texts = "\n".join(json.loads(line)["text"] for line in f if line.strip())
    check("no stderr: the dialog shows the failure",
          "Failed to setup app: WebView2Loader.dll is missing from the program's folder, "
          "reinstall the program" in texts, True)
    with open(rc) as f:
        check("no stderr: a fatal start-up failure ends with 7", f.read().strip(), "7")


def test_restart_as_user(work):
    """An installer starts PROGRAM --restart-as-user ARGS: the program starts
    itself again with ARGS through the desktop shell's token, shows nothing
    itself, and passes no flag on. Wine's processes are all elevated, and it
    has no shell window: a stand-in registers one. Without a shell the
    elevated program starts nothing and says so, rather than run the game
    with the installer's rights."""
    exe = install(work, True, name="app-restart")
    for name, with_shell in (("restart", True), ("restart-no-shell", False)):
        steps_path, record, rc, err, ready, stop = (
            os.path.join(work, name + "." + n)
            for n in ("steps", "record", "rc", "err", "ready", "stop"))
        with open(steps_path, "w") as f:
            f.write(json.dumps({"close_window": True}) + "\n")
        shell = ""
        if with_shell:
            shell = ('"$WINE" "$SHELL_EXE" "$READY_W" "$STOP_W" & '
                     'for i in $(seq 300); do [ -e "$READY" ] && break; sleep 0.1; done; ')
        shell += ('"$WINE" "$EXE" --restart-as-user --profile "a b" 2>"$ERR"; echo $? >"$RC"; '
                  # The restarted program, if any, closes its window by its steps.
                  'for i in $(seq 600); do grep -q references_reported "$REC" 2>/dev/null '
                  '&& break; sleep 0.1; done; touch "$STOP"')
        with prefix_for(work, name) as prefix:
            prefix.run_on_display("%s: the program started as an installer starts it" % name,
                                  shell, timeout=120, EXE=exe, RC=rc, ERR=err, REC=record,
                                  SHELL_EXE=fake_shell, READY=ready, READY_W=winpath(ready),
                                  STOP=stop, STOP_W=winpath(stop),
                                  DH_WEBVIEW2_RECORD=winpath(record),
                                  DH_WEBVIEW2_SCRIPT=winpath(steps_path))
        with open(rc) as f:
            code = f.read().strip()
        started = events(read_lines(record), "environment")
        printed = open(err, encoding="utf-8", errors="replace").read()
        if with_shell:
            check("restart: the first program ends with 0", code, "0")
            # One engine only: the restarted program's. The first set none up.
            check("restart: one program showed the game", len(started), 1)
            line = started[0].get("command_line", "") if started else ""
            check("restart: the arguments are passed on, without the flag",
                  (line.endswith(' --profile "a b"'), "--restart-as-user" in line), (True, False))
        else:
            check("restart without a shell: one line, exit 1",
                  (code, printed.replace("\r\n", "\n")),
                  ("1", "could not start the updated program as the desktop user: there is no "
                        "desktop shell to start it from\n"))
            check("restart without a shell: no window, no game", len(started), 0)


ORIGIN = "http://vireo.localhost"
SITE = "https://play.duskhollow.example"


def bridge(command, page_origin=ORIGIN, body="{}"):
    """A bridge call as the page's script sends it."""
    return {"request": {
        # Where the page's own script sends it.
        "uri": "{{endpoint}}" + command.replace(":", "%3A").replace("|", "%7C"),
        "method": "POST",
        "headers": {"Content-Type": "application/json", "Origin": page_origin,
                    "Vireo-Callback": "1", "Vireo-Error": "2", "Vireo-Invoke-Key": "{{key}}"},
        "body": body if isinstance(body, str) else json.dumps(body)}}


def test_setup(work):
    origin, site = ORIGIN, SITE
    dropped = ["C:\\windows\\win.ini", "C:\\users\\Public\\d\u00e9j\u00e0.txt"]

    steps = [
        {"service_worker": site},
        {"request": {"uri": origin + "/index.html", "method": "GET"}},
        bridge("plugin:app|version", origin),
        bridge("plugin:app|version", site),
        {"request": {"uri": site + "/sw-visible", "method": "GET",
                     "headers": {"Origin": site}}},
        {"request": {"uri": site + "/", "method": "GET"}},
        # Hosts that only start like the local origins are the network's.
        {"request": {"uri": "http://vireo.example.com/", "method": "GET"}},
        {"request": {"uri": "http://ipc.anything/x", "method": "GET"}},
        {"request": {"uri": "http://vireo.localhost:8080/", "method": "GET"}},
        {"message": {"source": origin + "/index.html", "text": json.dumps({
            "cmd": "plugin:app|name", "callback": 3, "error": 4, "payload": {}, "options": {},
            "__VIREO_INVOKE_KEY__": "{{key}}"})}},
        {"wait": 1000},
        # Files dropped on the window reach listeners, not the page.
        bridge("plugin:event|listen", origin, json.dumps(
            {"event": "vireo://drag-drop", "target": {"kind": "Any"}, "handler": 7})),
        {"drop_files": {"paths": dropped, "x": 100, "y": 120}},
        {"wait": 500},
        # A pop-up the page asks for opens nowhere.
        {"new_window": "https://elsewhere.example/"},
        {"close_requested": True},
        {"wait": 300},
        {"close_window": True},
    ]
    # This run takes the engine's completions in a shuffled order.
    seed = random.randrange(1 << 30)
    check.say("completions shuffled with seed %d" % seed)
    lines, code = run_with_stub(work, "setup", steps, DH_WEBVIEW2_SHUFFLE=str(seed))
    check("closing the window ends the process with 0", code, 0)
    navigate = only(lines, "navigate")
    check("every page script confirmed before the first navigation",
          (navigate.get("scripts_confirmed"), navigate.get("scripts_added")), (6, 6))
    check("no nested message loop inside an event handler", events(lines, "reentered"), [])
    new_window = only(lines, "new_window")
    check("a new-window request is handled, and opens nothing",
          (new_window.get("handled"), new_window.get("window_set"),
           new_window.get("windows_opened")), (True, False, 0))

    check("the runtime was asked for with no browser folder",
          only(lines, "version_asked").get("browser_folder"), False)
    env = only(lines, "environment")
    options = env.get("options", {})
    check("a locale name as the language", bool(options.pop("Language", "")), True)
    check("environment options", options, {
        "AdditionalBrowserArguments": "--disable-features=msWebOOUI,msPdfOOUI,"
                                      "msSmartScreenProtection --autoplay-policy=no-user-gesture-required",
        "TargetCompatibleBrowserVersion": "143.0.3650.58",
        "AllowSingleSignOnUsingOSPrimaryAccount": False,
        "ExclusiveUserDataFolderAccess": False,
        "IsCustomCrashReportingEnabled": False,
        "CustomSchemeRegistrations": 1,
        # The bridge is a scheme of the environment's own: no service worker
        # of the site sees its requests, whose headers carry the key.
        "schemes": [{"name": "ipc", "secure": True, "authority": True, "origins": ["*"]}],
        "EnableTrackingPrevention": True,
        "AreBrowserExtensionsEnabled": False,
        "ChannelSearchKind": "most stable",
        "ReleaseChannels": 15,
        "ScrollBarStyle": "default",
    })
    check("no browser folder", env.get("browser_folder"), False)
    check("profile folder", env.get("user_data_folder", "").endswith(
        "\\AppData\\Local\\com.corvane.duskhollow"), True)
    check("profile folder made before the environment", env.get("user_data_folder_exists"), True)

    controller = only(lines, "controller")
    check("controller", controller, {"event": "controller", "with_options": True,
                                     "in_private": False, "host_child": True,
                                     "host_clips_children": True})
    check("settings in order", [(s["name"], s["value"]) for s in events(lines, "setting")], [
        ("IsStatusBarEnabled", False), ("AreDefaultContextMenusEnabled", True),
        ("IsZoomControlEnabled", False), ("AreDevToolsEnabled", False),
        ("IsScriptEnabled", True), ("IsGeneralAutofillEnabled", True),
        ("IsPinchZoomEnabled", False), ("IsSwipeNavigationEnabled", False),
        ("IsNonClientRegionSupportEnabled", True)])
    check("colour scheme", only(lines, "color_scheme").get("value"), "light")
    check("filters", sorted((f["uri"], f["context"], f.get("source_kinds"))
                            for f in events(lines, "filter")),
          [("http://vireo.localhost/*", 0, 0xFFFFFFFF), ("ipc://localhost/*", 0, 0xFFFFFFFF)])
    check("a service worker of the site sees none of the bridge's requests",
          [e["uri"] for e in events(lines, "service_worker_saw")
           if "Vireo-Invoke-Key" in e.get("headers", {})], [])
    check("and it does see the site's own requests",
          [e["uri"] for e in events(lines, "service_worker_saw")], [site + "/sw-visible"])
    wanted = []
    for name in ("ipc", "bridge", "sender", "metadata", "core", "plugins"):
        with open(os.path.join(SCRIPTS, name + ".js")) as f:
            wanted.append(f.readline().rstrip("\n"))
    check("every document script added, in order",
          [s.get("first_line") for s in events(lines, "script")], wanted)
    check("navigations", [n["uri"] for n in events(lines, "navigate")], [site + "/"])

    # Colours, settings, events, channel, filters, scripts, then navigation.
    order = [index(lines, lambda l: l["event"] == "color_scheme"),
             index(lines, lambda l: l["event"] == "setting"),
             index(lines, lambda l: l.get("name") == "NewWindowRequested"),
             index(lines, lambda l: l.get("name") == "WebMessageReceived"),
             index(lines, lambda l: l["event"] == "filter"),
             index(lines, lambda l: l["event"] == "script"),
             index(lines, lambda l: l["event"] == "navigate"),
             index(lines, lambda l: l["event"] == "visible"),
             index(lines, lambda l: l["event"] == "focus")]
    check("set-up order", order == sorted(order) and -1 not in order, True)

    window = only(lines, "window")
    check("caption", window.get("title"), "Duskhollow Gaming")
    check("the window is shown", window.get("visible"), True)
    check("the frame never paints over the web view, and has no white brush",
          (window.get("clips_children"), window.get("class_brush")), (True, False))
    check("client area at 100 %", window.get("client"), [1280, 800])
    check("web view covers the client area", events(lines, "bounds")[-1].get("rect"),
          [0, 0, 1280, 800])
    check("minimum client area at 100 %",
          [m - f for m, f in zip(window.get("min_track", []), window.get("frame", []))],
          [400, 600])

    responses = events(lines, "response")
    check("answers", len(responses), 4)
    if len(responses) == 4:
        page, local, remote, listen = responses
        check("listening", (listen["status"], listen["body"]), (200, "1"))
        check("start page status", (page["status"], page["reason"]), (200, "OK"))
        check("start page type", "Content-Type: text/html" in page["headers"].split("\r\n"), True)
        check("start page leads to the site", site in page["body"], True)
        check("local bridge call", (local["status"], local["body"],
                                    "Vireo-Response: ok" in local["headers"]),
              (200, '"0.1.5"', True))
        check("the site is refused by the ACL", (remote["body"],
                                                 "Vireo-Response: error" in remote["headers"]),
              ('"Command plugin:app|version not allowed by ACL"', True))
    check("the site itself is not intercepted", [u["uri"] for u in events(lines, "unfiltered")],
          [site + "/sw-visible", site + "/", "http://vireo.example.com/", "http://ipc.anything/x",
           "http://vireo.localhost:8080/"])
    check("the engine refuses external drops itself",
          only(lines, "allow_external_drop").get("value"), False)
    check("the drop was taken", only(lines, "dropped").get("effect"), 1)  # DROPEFFECT_COPY
    scripts = [s["source"] for s in events(lines, "execute_script")]
    prefix = "window.__VIREO_INTERNALS__.runCallback("
    check("a message-channel call is answered in the page",
          [s for s in scripts if s.startswith(prefix + "3,")],
          [prefix + '3, "Duskhollow");'])
    drops = [json.loads(s[len(prefix + "7, "):-2]) for s in scripts if s.startswith(prefix + "7,")]
    check("the drop reaches the listener", drops, [{
        "event": "vireo://drag-drop", "id": 1,
        "payload": {"paths": dropped, "position": {"x": 100, "y": 120}}}])
    after_close = only(lines, "after_close_request")
    check("window.close() takes the web view, not the window",
          (after_close.get("host_alive"), after_close.get("window_alive")), (False, True))
    check("the controller was closed", len(events(lines, "controller_closed")) >= 1, True)


def test_high_dpi(work):
    # Then the window moves onto a 175 % monitor. (Wine keeps the window's
    # own DPI, so only a move that grows it is played: its minimum stays
    # the old monitor's.)
    lines, code = run_with_stub(work, "dpi150", [{"dpi_change": 168}, {"close_window": True}],
                                dpi=144)
    check("exit code at 150 %", code, 0)
    window = only(lines, "window")
    check("dpi", window.get("dpi"), 144)
    check("client area at 150 %", window.get("client"), [1920, 1200])
    moved = only(lines, "dpi_changed")
    check("moved to a 175 % monitor: the frame Windows suggested", moved.get("rect"),
          moved.get("suggested"))
    check("moved: the web view follows the new client area", events(lines, "bounds")[-1].get(
        "rect"), [0, 0] + moved.get("client", []))
    at = index(lines, lambda l: l["event"] == "dpi_change")
    check("web view at 150 %", [b["rect"] for b in events(lines[:at], "bounds")][-1:],
          [[0, 0, 1920, 1200]])
    check("minimum client area at 150 %",
          [m - f for m, f in zip(window.get("min_track", []), window.get("frame", []))],
          [600, 900])


class _Again(Exception):
    pass


def test_update_handoff(work, attempt=1):
    # A prefix of the test's own, whose System32 msiexec.exe is the recorder:
    # Wine sets SYSTEMROOT itself.
    prefix = prefix_for(work, "update" if attempt == 1 else "update-%d" % attempt)
    retry = None
    try:
        system32 = os.path.join(prefix.path, "drive_c", "windows", "system32")
        shutil.copy(recorder, os.path.join(system32, "msiexec.exe"))
        msi_path = os.path.join(work, "setup.msi")
        with open(msi_path, "wb") as f:
            f.write(FAKE_MSI)
        signature = sign(os.path.join(key_dir, "key.sec"), msi_path)
        base = "https://127.0.0.1:%s" % https_port
        routes = {
            "/update/latest.json": {"body": json.dumps({
                "version": "0.1.6",
                "platforms": {"windows-x86_64": {"url": base + "/update/setup.msi",
                                                 "signature": signature}}})},
            "/update/setup.msi": {"body_b64": base64.b64encode(FAKE_MSI).decode()},
        }
        routes_path = os.path.join(work, "routes.json")
        with open(routes_path, "w") as f:
            json.dump(routes, f)
        os.makedirs(os.path.join(work, "server"), exist_ok=True)
        srv = subprocess.Popen([sys.executable, server, "--dir", os.path.join(work, "server"),
                                "--routes", routes_path, "--https-port", https_port],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            srv.stdout.readline()  # listening
            exe = install(work, True, update_program, "app-update")
            steps_path = os.path.join(work, "update.steps")
            with open(steps_path, "w") as f:
                f.write(json.dumps({"wait": 120000}) + "\n")
            record_path = os.path.join(work, "update.record")
            handed = os.path.join(work, "handed-over")
            err, rc = record_path + ".stderr", record_path + ".rc"
            for path in (record_path, handed, err, rc):
                if os.path.exists(path):
                    os.remove(path)
            # The recorder runs on after the program: wait for the prefix to go quiet.
            try:
                prefix.run_on_display(
                    "update: the program hands 0.1.6 to msiexec",
                    '"$WINE" "$EXE" 2>"$ERR"; echo $? >"$RC"; "$WINESERVER" -w',
                    EXE=exe, ERR=err, RC=rc, RECORD_FILE=winpath(handed),
                    WINESERVER=prefix.wineserver,
                    WINEDLLOVERRIDES=WINE_ENV["WINEDLLOVERRIDES"] + ";msiexec.exe=n",
                    DH_WEBVIEW2_RECORD=winpath(record_path),
                    DH_WEBVIEW2_SCRIPT=winpath(steps_path))
            except Hung as e:
                # Wine in a fresh home now and then wedges the whole process
                # before the stand-in's own first timer fires (its "window"
                # record): the program printed nothing and handed nothing
                # over. That, once, is tried again in another fresh prefix.
                seen = read_lines(record_path)
                printed = open(err, errors="replace").read() if os.path.exists(err) else ""
                if (attempt > 1 or printed or os.path.exists(handed)
                        or any(line.get("event") == "window" for line in seen)):
                    raise
                retry = e
        finally:
            srv.stdin.close()
            srv.wait(timeout=30)
        if retry is not None:
            check.say("RETRY update: Wine wedged before the stand-in's first timer; once more "
                      "in a fresh prefix\n%s" % retry)
            raise _Again()
        with open(rc) as f:
            check("the program ends with 0 after the hand-off", f.read().strip(), "0")
        with open(err, encoding="utf-8", errors="replace") as f:
            stderr_text = f.read()
        if not os.path.exists(handed):
            check.fail("msiexec was started", "no record; the program said: %r" % stderr_text)
            return
        with open(handed, "rb") as f:
            argv = nul_split(f.read())[1:]
        check("msiexec from System32", argv[0].lower(), "c:\\windows\\system32\\msiexec.exe")
        check("msi arguments", [argv[1]] + argv[3:],
              ["/i", "/passive", "/promptrestart", "AUTOLAUNCHAPP=True", "LAUNCHAPPARGS="])
        package = argv[2]
        check("the verified package's name", package.split("\\")[-1],
              "Duskhollow-0.1.6-installer.msi")
        check("the package handed over is a Windows path on drive C",
              package[:3].upper(), "C:\\")
        on_disk = os.path.join(prefix.path, "drive_c", *package[3:].split("\\"))
        handed_bytes = None
        if os.path.exists(on_disk):
            with open(on_disk, "rb") as f:
                handed_bytes = f.read()
        check("the package handed over holds the verified bytes", handed_bytes, FAKE_MSI)
        shown = [v["value"] for v in events(read_lines(record_path), "visible")]
        check("before the hand-off the engine is hidden with the window", shown[-1:], [False])
    except _Again:
        pass
    else:
        return
    finally:
        prefix.close()
    test_update_handoff(work, attempt + 1)


def test_focus(work):
    steps = [{"activate": "other"}, {"wait": 300}, {"focus_state": True},
             {"activate": "program"}, {"wait": 300}, {"focus_state": True},
             {"show": "minimize"}, {"wait": 300}, {"show": "restore"}, {"wait": 300},
             {"focus_state": True}, {"close_window": True}]
    lines, code = run_with_stub(work, "focus", steps)
    check("exit code", code, 0)
    check("the page has the keys once the window is shown",
          only(lines, "start_focus").get("in_page"), True)
    states = [(f.get("active_is_program"), f.get("in_page")) for f in events(lines, "focus_state")]
    check("the keys follow the activation: away, back (Alt+Tab), then after a restore",
          states, [(False, False), (True, True), (True, True)])
    shown = [v["value"] for v in events(lines, "visible")]
    # Hidden again as the window closes, before its page unloads.
    check("the page is hidden while the window is minimised", shown, [True, False, True, False])
    hidden = [i for i, l in enumerate(lines) if l["event"] == "visible" and not l["value"]]
    navigations = [(i, l["uri"]) for i, l in enumerate(lines) if l["event"] == "navigate"]
    check("the close unloads the page: hidden, then on to about:blank",
          (navigations[-1][1], navigations[-1][0] > hidden[-1]), ("about:blank", True))


def test_one_copy_at_a_time(work):
    """A second start while the first runs finds it, brings its minimised
    window back, and ends with 0 before it loads the runtime or makes a
    window."""
    exe = install(work, True, name="app-one-copy")
    steps = [{"show": "minimize"}, {"wait": 300}, {"wait": 9000}, {"close_window": True}]
    paths = {}
    for n in ("first", "second"):
        paths[n] = {k: os.path.join(work, "one-copy-%s.%s" % (n, k))
                    for k in ("steps", "record", "err", "rc")}
        with open(paths[n]["steps"], "w") as f:
            f.writelines(json.dumps(s) + "\n" for s in (steps if n == "first" else []))
    first, second = paths["first"], paths["second"]
    shell = ('(DH_WEBVIEW2_RECORD="$REC1" DH_WEBVIEW2_SCRIPT="$STEPS1" "$WINE" "$EXE" 2>"$ERR1"; '
             'echo $? >"$RC1") & one=$!; '
             # The second starts once the first shows its window, however
             # long Wine took to start it.
             'n=0; until grep -q \'"event":"window"\' "$REC1_FILE" 2>/dev/null || '
             '[ $n -ge 600 ]; do sleep 0.1; n=$((n+1)); done; '
             'DH_WEBVIEW2_RECORD="$REC2" DH_WEBVIEW2_SCRIPT="$STEPS2" "$WINE" "$EXE" 2>"$ERR2"; '
             'echo $? >"$RC2"; wait $one')
    with prefix_for(work, "one-copy") as prefix:
        prefix.run_on_display("one copy: two starts of the program", shell, timeout=120, EXE=exe,
                              REC1=winpath(first["record"]), REC1_FILE=first["record"],
                              STEPS1=winpath(first["steps"]),
                              ERR1=first["err"], RC1=first["rc"],
                              REC2=winpath(second["record"]), STEPS2=winpath(second["steps"]),
                              ERR2=second["err"], RC2=second["rc"])
    with open(second["rc"]) as f:
        check("one copy: the second start ends with 0", f.read().strip(), "0")
    with open(second["err"], errors="replace") as f:
        check("one copy: and says nothing", f.read(), "")
    check("one copy: the second never loaded the runtime",
          events(read_lines(second["record"]), "environment"), [])
    lines = read_lines(first["record"])
    check("one copy: the first window came back from minimised",
          [v["value"] for v in events(lines, "visible")], [True, False, True, False])
    with open(first["rc"]) as f:
        check("one copy: the first ends with 0 when closed", f.read().strip(), "0")


def test_closed_during_creation(work):
    # taskkill or the Restart Manager closes the window while its web view
    # is being made: the program ends as a closed window ends it.
    lines, code = run_with_stub(work, "closed-early", [], DH_WEBVIEW2_CLOSE_DURING="controller")
    printed = stderr_of(work, "closed-early")
    check("the close arrived during creation", len(events(lines, "close_posted")), 1)
    check("no fatal line", "Failed to setup app" in printed, False)
    check("ends with 0", code, 0)
    check("no navigation", events(lines, "navigate"), [])


# A call the engine fails: (the failing call, the fatal line's reason).
FAILURES = [
    ("environment", "Failed to create the web view environment: "),
    ("controller", "Failed to create the web view: "),
    ("CreateCoreWebView2ControllerOptions", "Failed to create the web view: "),
    ("put_IsInPrivateModeEnabled", "Failed to create the web view: "),
    ("get_CoreWebView2", "Failed to create the web view: "),
    ("put_Bounds", "Failed to size the web view: "),
    ("get_Settings", "Failed to apply the web view's settings: "),
    ("put_AreDevToolsEnabled", "Failed to apply the web view's settings: "),
    ("put_IsScriptEnabled", "Failed to apply the web view's settings: "),
    ("add_NewWindowRequested", "Failed to subscribe to NewWindowRequested: "),
    ("add_ContentLoading", "Failed to subscribe to ContentLoading: "),
    ("add_ProcessFailed", "Failed to subscribe to ProcessFailed: "),
    ("add_WindowCloseRequested", "Failed to subscribe to WindowCloseRequested: "),
    ("add_ContainsFullScreenElementChanged",
     "Failed to subscribe to ContainsFullScreenElementChanged: "),
    ("add_AcceleratorKeyPressed", "Failed to subscribe to AcceleratorKeyPressed: "),
    ("add_FrameCreated", "Failed to subscribe to FrameCreated: "),
    ("add_BrowserProcessExited", "Failed to subscribe to BrowserProcessExited: "),
    ("add_WebMessageReceived", "Failed to open the message channel: "),
    ("add_WebResourceRequested", "Failed to serve the local origins: "),
    ("AddWebResourceRequestedFilterWithRequestSourceKinds", "Failed to serve the local origins: "),
    ("AddScriptToExecuteOnDocumentCreated", "Failed to add a page script: "),
    ("Navigate", "Failed to navigate: "),
    ("put_IsVisible", "Failed to show the web view: "),
]


def test_engine_failures(work):
    for call, reason in FAILURES:
        name = "fail-" + call
        lines, code = run_with_stub(work, name, [{"close_window": True}],
                                    DH_WEBVIEW2_FAIL=call)
        fatal = [l for l in stderr_of(work, name).splitlines() if "Failed to setup app: " in l]
        check("%s failed" % call, any(f.get("call") == call for f in events(lines, "failed")),
              True)
        check("%s: the fatal line names it, with the HRESULT in hex" % call,
              len(fatal) == 1 and reason in fatal[0] and fatal[0].endswith("(HRESULT 0x80070005)"),
              True)
        if len(fatal) != 1:
            check.say("stderr of %s:\n%s" % (name, stderr_of(work, name)))
        check("%s: start-up fails with 7" % call, code, 7)
        check("%s: nothing navigated" % call,
              call in ("Navigate", "put_IsVisible") or not events(lines, "navigate"), True)


def test_later_failures_named(work):
    # Past set-up, a call the engine fails is named where it happens, and
    # the program goes on.
    steps = [{"fail": ["ExecuteScript", "MoveFocus", "put_Bounds", "CallDevToolsProtocolMethod"]},
             {"message": {"source": ORIGIN + "/index.html", "text": json.dumps({
                 "cmd": "plugin:app|name", "callback": 3, "error": 4, "payload": {},
                 "options": {}, "__VIREO_INVOKE_KEY__": "{{key}}"})}},
             {"activate": "other"}, {"activate": "program"}, {"show": "minimize"},
             {"show": "restore"}, {"fail": []}, {"wait": 300}, {"close_window": True}]
    lines, code = run_with_stub(work, "later-failures", steps)
    printed = stderr_of(work, "later-failures").splitlines()
    check("later failures: ends with 0", code, 0)
    for call, line in [("ExecuteScript", "could not run a script in the page: "),
                       ("MoveFocus", "could not focus the page: "),
                       ("put_Bounds", "could not size the web view: ")]:
        check("later failures: %s is named on standard error" % call,
              any(l.startswith(line) and l.endswith("(HRESULT 0x80070005)") for l in printed),
              True)
    if not any(l.startswith("could not run a script") for l in printed):
        check.say("stderr of later-failures:\n" + "\n".join(printed))


def test_session_end(work):
    # Log-off or shutdown: Windows asks, then tells, and may end the process
    # at any time after. The window closes as the close box closes it, and
    # the program ends with 0 before it answers.
    lines, code = run_with_stub(work, "session-end", [{"wait": 300}, {"end_session": True}])
    check("session end: the question is answered yes",
          only(lines, "query_end_session").get("answer"), True)
    check("session end: the exit path ran before Windows would end it",
          events(lines, "still_running_after_end_session"), [])
    check("session end: the web view was closed", len(events(lines, "controller_closed")), 1)
    check("session end: ends with 0", code, 0)


def test_hidden_request_body(work):
    # The engine passes on no stream for some bodies: the call fails, it
    # never runs with an empty payload.
    call = bridge("plugin:app|version")
    call["request"]["body_hidden"] = True
    lines, code = run_with_stub(work, "hidden-body", [call, {"close_window": True}])
    check("hidden body: exit code", code, 0)
    answers = [(r.get("status"), r.get("body")) for r in events(lines, "response")]
    check("hidden body: the call fails with its text", answers,
          [(500, "The request body did not reach the program")])


def test_frame_channel(work):
    # A framed page's call on the message channel reaches the frame's own
    # event, and its answer goes back to that frame, not the top page.
    steps = [{"frame": "ads"},
             {"frame_message": {"source": SITE + "/frame.html", "text": json.dumps({
                 "cmd": "plugin:app|name", "callback": 5, "error": 6, "payload": {},
                 "options": {}, "__VIREO_INVOKE_KEY__": "{{key}}"})}},
             {"wait": 500}, {"close_window": True}]
    lines, code = run_with_stub(work, "frames", steps)
    check("frames: exit code", code, 0)
    check("frames: the program hears of new frames", only(lines, "frame_created").get(
        "subscribed"), True)
    prefix = "window.__VIREO_INTERNALS__.runCallback("
    answered = [s["source"] for s in events(lines, "frame_execute_script")
                if s["source"].startswith(prefix)]
    check("frames: the frame's call settles in the frame, refused",
          [a.split(",")[0] for a in answered], [prefix + "6"])
    check("frames: nothing of it runs in the top page",
          [s["source"] for s in events(lines, "execute_script")
           if s["source"].startswith(prefix + "5") or s["source"].startswith(prefix + "6")], [])


def test_every_request_answered(work):
    # With the engine refusing a part of the request, the request is still
    # answered: one that falls through goes to whatever holds 127.0.0.1:80.
    # A bridge call is answered from a worker thread, after the handler has
    # returned: without a deferral it cannot be answered at all.
    steps = [{"fail": ["get_Request"]}, {"request": {"uri": ORIGIN + "/index.html"}},
             {"fail": ["GetDeferral"]}, bridge("plugin:app|version"),
             {"fail": []}, {"request": {"uri": ORIGIN + "/index.html"}},
             bridge("plugin:app|version"), {"close_window": True}]
    lines, code = run_with_stub(work, "answered", steps)
    check("exit code", code, 0)
    check("statuses: refused, refused, then served",
          [r.get("status") for r in events(lines, "response")], [400, 400, 200, 200])


def test_popup_outside_handlers(work):
    # The menu's own message loop must not run inside the engine's handler.
    steps = [bridge("plugin:menu|new", body={"kind": "MenuItem", "options": {"text": "One"}}),
             bridge("plugin:menu|new", body={"kind": "Menu",
                                             "options": {"items": [["{{first}}", "MenuItem"]]}}),
             bridge("plugin:menu|popup", body={"rid": "{{first}}", "kind": "Menu"}),
             {"wait": 500}, {"end_menu": True}, {"wait": 300}, {"close_window": True}]
    lines, code = run_with_stub(work, "popup", steps)
    check("exit code", code, 0)
    answers = [(r.get("status"), r.get("body")) for r in events(lines, "response")]
    check("the popup call is answered", answers[2:], [(200, "null")])
    check("the menu was up, and closed", only(lines, "end_menu").get("ended"), True)
    check("no nested message loop inside an event handler", events(lines, "reentered"), [])


def test_runtime_too_old(work):
    # An installed runtime older than environment creation asks for is told
    # apart from a missing one, and the player sees it.
    record = os.path.join(work, "old.record")
    controls, fatal = run_with_dialog_probe(work, "runtime-old", True,
                                            DH_WEBVIEW2_VERSION="120.0.2210.91",
                                            DH_WEBVIEW2_RECORD=winpath(record))
    texts = "\n".join(c["text"] for c in controls)
    check("the dialog names both versions",
          "The installed WebView2 Runtime (version 120.0.2210.91) is older than this program "
          "needs (version 143.0.3650.58 or newer)." in texts, True)
    check("the dialog links the download page",
          "https://developer.microsoft.com/en-us/microsoft-edge/webview2/" in texts, True)
    check("the dialog says only what is true of an old runtime",
          "another user account" in texts, False)
    check("the fatal line", fatal,
          ["The webview runtime 120.0.2210.91 is too old, version 143.0.3650.58 or newer is "
           "needed"])
    check("no environment was asked for", events(read_lines(record), "environment"), [])


def test_menu_keys_and_fullscreen(work):
    def menu(kind, options):
        return bridge("plugin:menu|new", body={"kind": kind, "options": options})

    steps = [
        menu("MenuItem", {"text": "Shoot", "id": "shoot", "accelerator": "Ctrl+K"}),
        menu("Predefined", {"item": "Copy"}),
        menu("Submenu", {"text": "_Game", "items": [["{{first-1}}", "MenuItem"],
                                                     ["{{first}}", "Predefined"]]}),
        menu("Menu", {"items": [["{{first}}", "Submenu"]]}),
        bridge("plugin:menu|set_as_window_menu", body={"rid": "{{first}}"}),
        {"window_state": "with_menu"},
        bridge("plugin:event|listen", body={"event": "vireo://menu", "target": {"kind": "Any"},
                                            "handler": 9}),
        # Ctrl+K in the page is the menu's; K alone is the page's.
        {"key": {"vk": ord("K"), "ctrl": True}}, {"key": {"vk": ord("K")}}, {"wait": 300},
        # The menu bar's Copy (the entry after Shoot) acts on the page.
        {"command": 1001}, {"wait": 300},
        {"fullscreen": True}, {"wait": 200}, {"fullscreen": False}, {"wait": 200},
        {"close_window": True},
    ]
    lines, code = run_with_stub(work, "keys", steps)
    check("exit code", code, 0)
    check("the menu bar was set", [r.get("status") for r in events(lines, "response")],
          [200] * 6)
    check("Ctrl+K is taken from the page, K is not",
          [(k["vk"], k["handled"]) for k in events(lines, "key")],
          [(ord("K"), True), (ord("K"), False)])
    prefix = "window.__VIREO_INTERNALS__.runCallback(9, "
    chosen = [json.loads(s["source"][len(prefix):-2]).get("payload")
              for s in events(lines, "execute_script") if s["source"].startswith(prefix)]
    check("the accelerator chose its entry, once", chosen, ["shoot"])
    check("the menu's Copy runs the page's copy command",
          [(d.get("method"), d.get("params")) for d in events(lines, "devtools")],
          [("Input.dispatchKeyEvent", {"type": "rawKeyDown", "commands": ["copy"]})])
    on, off = only(lines, "fullscreen_on"), only(lines, "fullscreen_off")
    window = only(lines, "window")
    with_menu = only(lines, "with_menu")
    check("a menu bar set later keeps the client area", with_menu.get("client"), [1280, 800])
    check("full screen: borderless over the monitor, without the menu bar",
          (on.get("caption"), on.get("thick_frame"), on.get("rect"), on.get("menu")),
          (False, False, on.get("monitor"), False))
    check("restored: the frame, the menu bar and the place come back",
          (off.get("caption"), off.get("thick_frame"), off.get("menu")), (True, True, True))
    outer = with_menu.get("outer", [0, 0])
    check("restored: the window's size with its menu bar",
          [off["rect"][2] - off["rect"][0], off["rect"][3] - off["rect"][1]], outer)
    check("no nested message loop inside an event handler", events(lines, "reentered"), [])


def test_wrapped_menu_minimum(work):
    # A menu bar too wide for the window at its minimum wraps onto more
    # rows; the minimum counts them, and the client area still holds the
    # minimum size there.
    steps = [bridge("plugin:menu|new", body={"kind": "Submenu", "options": {
        "text": "Long menu title %d" % i, "items": []}}) for i in range(6)]
    steps += [bridge("plugin:menu|new", body={"kind": "Menu", "options": {"items": [
                  ["{{first-%d}}" % back if back else "{{first}}", "Submenu"]
                  for back in range(5, -1, -1)]}}),
              bridge("plugin:menu|set_as_window_menu", body={"rid": "{{first}}"}),
              {"window_state": "wide"}, {"to_minimum": True}, {"close_window": True}]
    lines, code = run_with_stub(work, "menu-wrap", steps)
    check("wrapped menu: exit code", code, 0)
    check("wrapped menu: calls answered", [r.get("status") for r in events(lines, "response")],
          [200] * 8)
    wide, narrow = only(lines, "wide"), only(lines, "at_minimum")
    check("wrapped menu: the bar wraps at the minimum width",
          narrow.get("menu_height", 0) > wide.get("menu_height", 0), True)
    check("wrapped menu: the client area holds the minimum there",
          [a >= b for a, b in zip(narrow.get("client", [0, 0]), [400, 600])], [True, True])


def test_renderer_recovery(work):
    # The page's process crashes twice: a reload, then our page. A third
    # failure, of the whole engine, still within the minute: a new engine,
    # set up as the first, showing our page. Helpers' processes are the
    # engine's own business.
    steps = [{"wait": 300}, {"process_failed": "render_exited"}, {"wait": 300},
             {"process_failed": "gpu_exited"}, {"process_failed": "frame_render_exited"},
             {"process_failed": "render_exited"}, {"wait": 300},
             {"process_failed": "browser_exited"}, {"wait": 1500}, {"close_window": True}]
    lines, code = run_with_stub(work, "crashes", steps)
    printed = stderr_of(work, "crashes")
    check("crashes: exit code", code, 0)
    acts = [(l["event"], l.get("kind")) for l in lines
            if l["event"] in ("process_failed", "reload", "navigate_to_string", "environment",
                              "controller", "navigate")]
    check("crashes: each failure and what followed, in order", acts, [
        ("environment", None), ("controller", None), ("navigate", None),
        ("process_failed", "render_exited"), ("reload", None),
        ("process_failed", "gpu_exited"), ("process_failed", "frame_render_exited"),
        ("process_failed", "render_exited"), ("navigate_to_string", None),
        ("process_failed", "browser_exited"), ("environment", None), ("controller", None),
        ("navigate_to_string", None), ("navigate", None)])  # the close unloads the page
    pages = [l["html"] for l in events(lines, "navigate_to_string")]
    check("crashes: our page says what happened, with a focused Reload button",
          all("The game stopped unexpectedly." in p and "autofocus" in p and ">Reload</button>" in p
              for p in pages) and len(pages) == 2, True)
    check("crashes: its Reload loads the site's page again",
          all("location.replace(&quot;%s/&quot;)" % SITE in p for p in pages), True)
    check("crashes: one line per failure",
          [l for l in printed.splitlines() if "web " in l],
          ["web content process crashed; reloaded",
           "web content process crashed again within 60 s; showed the error page",
           "web engine exited again within 60 s; restarted it and showed the error page"])
    restart = index(lines, lambda l: l["event"] == "process_failed"
                    and l["kind"] == "browser_exited")
    after = lines[restart:]
    check("crashes: the new engine is set up as the first: scripts, filters and events",
          (len(events(after, "script")), len(events(after, "filter")),
           sorted(s["name"] for s in events(after, "subscribe"))),
          (len(events(lines[:restart], "script")), len(events(lines[:restart], "filter")),
           sorted(s["name"] for s in events(lines[:restart], "subscribe"))))
    ended = index(lines, lambda l: l["event"] == "browser_processes_ended")
    second = index(after, lambda l: l["event"] == "environment")
    check("crashes: the new environment waits for the old processes to end",
          (ended != -1, events(lines, "environment_refused"), ended < restart + second),
          (True, [], True))
    check("crashes: the dead engine was closed and never called",
          (len(events(after, "controller_closed")) >= 1, events(lines, "call_on_dead_engine")),
          (True, []))
    check("crashes: no nested message loop inside an event handler", events(lines, "reentered"),
          [])

    # The engine goes alone: a new one loads the site's page. Then the page
    # hangs: the player is asked after 5 s, and Reload (the default) reloads
    # it. Hung again, the question goes by itself once the page answers.
    steps = [{"wait": 300}, {"process_failed": "browser_exited"}, {"wait": 1500},
             {"hang": True}, {"process_failed": "render_unresponsive"},
             {"question": "reload"}, {"wait": 300},
             {"process_failed": "render_unresponsive"}, {"question": "wait"},
             {"question": "leave"}, {"hang": False}, {"question_gone": True},
             {"wait": 300}, {"close_window": True}]
    lines, code = run_with_stub(work, "hangs", steps)
    printed = stderr_of(work, "hangs")
    check("hangs: exit code", code, 0)
    navigations = [(n["uri"], n["scripts_confirmed"] == n["scripts_added"])
                   for n in events(lines, "navigate")]
    check("hangs: the new engine loads the site's page, its scripts in place first",
          navigations[:-1], [(SITE + "/", True), (SITE + "/", True)])
    check("hangs: then the close unloads it", navigations[-1:], [("about:blank", True)])
    asked = events(lines, "question")
    check("hangs: asked three times (after Wait, again)", len(asked), 3)
    check("hangs: asked after 5 s, not before",
          all(q["after_ms"] >= 4500 for q in asked[:2]), True)
    check("hangs: asked again 10 s after Wait",
          len(asked) == 3 and asked[2]["after_ms"] >= 9000, True)
    check("hangs: the question, its buttons and default",
          [(q["texts"], q["default"], q["owner_is_program"]) for q in asked[:1]],
          [(["Duskhollow is not responding.", "You can wait for it to answer, or reload the page.",
             "&Wait", "&Reload"], "&Reload", True)])
    check("hangs: Reload reloaded, once",
          [l["event"] for l in lines if l["event"] in ("question", "reload")],
          ["question", "reload", "question", "question"])
    gone = only(lines, "question_gone")
    check("hangs: the question went once the page answered", gone.get("gone"), True)
    check("hangs: one line per event", [l for l in printed.splitlines() if "web " in l or
                                        "player" in l], [
        "web engine exited; restarted it and reloaded",
        "web content process not responding; asking the player in 5 s if it stays so",
        "the player chose to reload; reloaded",
        "web content process not responding; asking the player in 5 s if it stays so",
        "the player chose to wait; asking again in 10 s if it stays so",
        "web content process responding again; closed the question"])
    check("hangs: no nested message loop inside an event handler", events(lines, "reentered"),
          [])


def test_restart_fails(work):
    # The engine's process goes and no new one can be made, twice: the
    # player is told, and the window closes; it never stays blank.
    steps = [{"wait": 300}, {"fail": ["environment"]}, {"process_failed": "browser_exited"},
             {"dialog": "Error"}, {"wait": 3000}]
    lines, code = run_with_stub(work, "restart-fails", steps)
    printed = stderr_of(work, "restart-fails")
    tries = [f for f in events(lines, "failed") if f.get("call") == "environment"]
    check("restart fails: tried twice", len(tries), 2)
    shown = only(lines, "dialog")
    check("restart fails: the player is told",
          "The game's web engine stopped and could not be started again." in shown.get("texts",
                                                                                      []), True)
    check("restart fails: the reason is on standard error",
          "could not restart the web engine: Failed to create the web view environment: "
          in printed, True)
    check("restart fails: the window closed after the dialog, the program ended with 0",
          (code, events(lines, "done")), (0, []))


CASES = [test_runtime_missing, test_loader_missing, test_runtime_too_old, test_setup, test_focus,
         test_one_copy_at_a_time, test_closed_during_creation, test_engine_failures,
         test_every_request_answered, test_popup_outside_handlers, test_menu_keys_and_fullscreen,
         test_wrapped_menu_minimum, test_high_dpi, test_renderer_recovery, test_restart_fails,
         test_later_failures_named, test_session_end, test_hidden_request_body,
         test_frame_channel, test_update_handoff, test_startup_failure_without_stderr,
         test_restart_as_user]


def main():
    work = tempfile.mkdtemp(prefix="dh-webview-wine-")
    print("work folder:", work)
    try:
        # DH_CASES=name,name runs only those cases (when chasing one).
        only = [c for c in os.environ.get("DH_CASES", "").split(",") if c]
        unknown = sorted(set(only) - {c.__name__ for c in CASES})
        if unknown:
            sys.exit("DH_CASES names no such case: %s" % ", ".join(unknown))
        chosen = [case for case in CASES if not only or case.__name__ in only]

        def run(case):
            check.case(case.__name__)
            check.say("-- start")
            # A folder of its own, gone when the case ends: each prefix is a
            # copy of the template (about 700 MB), and kept to the end they
            # took tens of GB of the temporary folder.
            own = os.path.join(work, case.__name__)
            os.makedirs(own)
            try:
                case(own)
            except Hung as e:
                check.fail(case.__name__, str(e))
            except Exception:  # one case's fault must not hide the others' results
                check.fail(case.__name__, traceback.format_exc())
            finally:
                if not os.environ.get("DH_KEEP"):
                    shutil.rmtree(own, ignore_errors=True)
            check.say("-- end")

        # Every case has a prefix, a display and files of its own: they run
        # side by side, DH_WINE_JOBS at a time.
        jobs = max(1, int(os.environ.get("DH_WINE_JOBS", "2")))
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            list(pool.map(run, chosen))
    finally:
        if not os.environ.get("DH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    check.finish()


main()
