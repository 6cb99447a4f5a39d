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
"""
import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fixtures"))
from testkit import FAKE_MSI, WINE_ENV, Checks, Hung, WinePrefix, nul_split, sign, winpath  # noqa: E402

wine, program, stub, probe = sys.argv[1:5]
update_program, recorder, key_dir, server, https_port, cache_dir = sys.argv[5:11]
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


def run_with_stub(work, name, steps, dpi=96, attempt=1):
    exe = install(work, True)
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
                                  DH_WEBVIEW2_SCRIPT=winpath(script_path))
        except Hung as e:
            # What the program printed, and the last of what the stand-in saw.
            printed = open(err, errors="replace").read() if os.path.exists(err) else ""
            seen = read_lines(record_path)
            hung = Hung("%s\n--- the program's stderr\n%s\n--- the stand-in's last records\n%s"
                        % (e, printed, "\n".join(json.dumps(l) for l in seen[-15:])))
    if hung is None:
        with open(rc) as f:
            return read_lines(record_path), int(f.read().strip())
    # Wine itself now and then stalls in a fresh prefix: while starting the
    # program, or with the whole process wedged before the stand-in's own first
    # timer fires (its "window" record, 200 ms after the first navigation), so
    # before any scripted step ran. That, and only that, is tried once more, in
    # another fresh prefix; a hang once the steps have begun fails at once.
    if printed or attempt > 1 or any(line.get("event") == "window" for line in seen):
        raise hung
    print("RETRY %s: Wine stalled before the steps began; once more in a fresh prefix\n%s"
          % (name, hung), flush=True)
    return run_with_stub(work, name, steps, dpi, attempt + 1)


def events(lines, kind):
    return [line for line in lines if line["event"] == kind]


def only(lines, kind):
    found = events(lines, kind)
    check("one %s event" % kind, len(found), 1)
    return found[0] if found else {}


def index(lines, predicate):
    return next((i for i, line in enumerate(lines) if predicate(line)), -1)


def test_runtime_missing(work):
    exe = install(work, False)
    out = os.path.join(work, "dialog.out")
    err = os.path.join(work, "program.err")
    shell = ('"$WINE" "$EXE" 2>"$ERR" & pid=$!; '
             '"$WINE" "$PROBE" Error >"$OUT" 2>/dev/null; echo $? >"$OUT.rc"; wait $pid')
    with prefix_for(work, "runtime-missing") as prefix:
        prefix.run_on_display("runtime missing: the program and the dialog probe", shell,
                              EXE=exe, PROBE=probe, OUT=out, ERR=err)
    with open(out + ".rc") as f:
        check("the probe found the dialog and pressed OK", f.read().strip(), "0")
    with open(out, encoding="utf-8") as f:
        controls = [json.loads(line) for line in f if line.strip()]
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
    with open(err, encoding="utf-8", errors="replace") as f:
        lines = [line for line in f.read().splitlines() if "Failed to setup app" in line]
    check("start-up fails after OK", len(lines), 1)
    if lines:
        check("the fatal line", lines[0].endswith(
            "Failed to setup app: Could not find the webview runtime, make sure it is installed"),
            True)


def test_setup(work):
    origin = "http://vireo.localhost"
    site = "https://play.duskhollow.example"

    def bridge(command, page_origin, body="{}"):
        return {"request": {
            "uri": "http://ipc.localhost/" + command.replace(":", "%3A").replace("|", "%7C"),
            "method": "POST",
            "headers": {"Content-Type": "application/json", "Origin": page_origin,
                        "Vireo-Callback": "1", "Vireo-Error": "2", "Vireo-Invoke-Key": "{{key}}"},
            "body": body}}

    dropped = ["C:\\windows\\win.ini", "C:\\users\\Public\\d\u00e9j\u00e0.txt"]

    steps = [
        {"request": {"uri": origin + "/index.html", "method": "GET"}},
        bridge("plugin:app|version", origin),
        bridge("plugin:app|version", site),
        {"request": {"uri": site + "/", "method": "GET"}},
        {"message": {"source": origin + "/index.html", "text": json.dumps({
            "cmd": "plugin:app|name", "callback": 3, "error": 4, "payload": {}, "options": {},
            "__VIREO_INVOKE_KEY__": "{{key}}"})}},
        {"wait": 1000},
        # Files dropped on the window reach listeners, not the page.
        bridge("plugin:event|listen", origin, json.dumps(
            {"event": "vireo://drag-drop", "target": {"kind": "Any"}, "handler": 7})),
        {"drop_files": {"paths": dropped, "x": 100, "y": 120}},
        {"wait": 500},
        {"close_requested": True},
        {"wait": 300},
        {"close_window": True},
    ]
    lines, code = run_with_stub(work, "setup", steps)
    check("closing the window ends the process with 0", code, 0)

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
        "CustomSchemeRegistrations": 0,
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
          [("http://ipc.*", 0, 0xFFFFFFFF), ("http://vireo.*", 0, 0xFFFFFFFF)])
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
          [site + "/"])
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
    lines, code = run_with_stub(work, "dpi150", [{"close_window": True}], dpi=144)
    check("exit code at 150 %", code, 0)
    window = only(lines, "window")
    check("dpi", window.get("dpi"), 144)
    check("client area at 150 %", window.get("client"), [1920, 1200])
    check("web view at 150 %", events(lines, "bounds")[-1].get("rect"), [0, 0, 1920, 1200])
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
            print("RETRY update: Wine wedged before the stand-in's first timer; once more in "
                  "a fresh prefix\n%s" % retry, flush=True)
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
    except _Again:
        pass
    else:
        return
    finally:
        prefix.close()
    test_update_handoff(work, attempt + 1)


CASES = [test_runtime_missing, test_setup, test_high_dpi, test_update_handoff]


def main():
    work = tempfile.mkdtemp(prefix="dh-webview-wine-")
    print("work folder:", work)
    try:
        # DH_CASES=name,name runs only those cases (when chasing one).
        only = [c for c in os.environ.get("DH_CASES", "").split(",") if c]
        for case in CASES:
            if only and case.__name__ not in only:
                continue
            print("--", case.__name__, flush=True)
            try:
                case(work)
            except Hung as e:
                check.fail(case.__name__, str(e))
    finally:
        if not os.environ.get("DH_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
    check.finish()


main()
