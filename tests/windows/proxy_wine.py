#!/usr/bin/env python3
"""The update requests under Wine follow the user's Internet settings when no
proxy variable is set: a manual proxy with its bypass list, and an automatic
configuration script through WinHTTP. A variable still wins; a malformed
setting or a script that throws is one failure, never a hang.

proxy_wine.py WINE PROXY_PROBE.exe SERVER.py CACHE_DIR
"""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from testkit import Checks, Hung, WinePrefix  # noqa: E402

# Each case sets the proxy settings it is about: none of the run's own
# (CTest names loopback in NO_PROXY for every other test).
for _name in ("NO_PROXY", "no_proxy"):
    os.environ.pop(_name, None)

wine, probe, server, cache_dir = sys.argv[1:5]
check = Checks()
SETTINGS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings"
DIRECT, MANUAL, SCRIPT = 0x1, 0x2, 0x4


def connection_settings(flags, proxy="", bypass="", script=""):
    """DefaultConnectionSettings as the Internet settings page writes it."""
    out = struct.pack("<III", 0x46, 1, flags)
    for text in (proxy, bypass, script):
        data = text.encode("ascii")
        out += struct.pack("<I", len(data)) + data
    return out + b"\0" * 32


def set_settings(prefix, blob, script=""):
    prefix.run("reg add", ["reg", "add", SETTINGS + r"\Connections", "/v",
                           "DefaultConnectionSettings", "/t", "REG_BINARY", "/d", blob.hex(),
                           "/f"], timeout=120)
    if script:
        prefix.run("reg add", ["reg", "add", SETTINGS, "/v", "AutoConfigURL", "/t", "REG_SZ",
                               "/d", script, "/f"], timeout=120)
    else:
        prefix.run("reg delete", ["reg", "delete", SETTINGS, "/v", "AutoConfigURL", "/f"],
                   timeout=120)
    prefix.wait()


def main():
    work = tempfile.mkdtemp(prefix="dh-wine-proxy-")
    srv = None
    prefix = None
    try:
        os.makedirs(os.path.join(work, "server"))
        srv = subprocess.Popen([sys.executable, server, "--dir", os.path.join(work, "server")],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        info = json.loads(srv.stdout.readline())
        https, http = info["https"], info["http"]
        proxy = "127.0.0.1:%d" % http
        target = "https://127.0.0.1:%d/latest.json" % https

        def routes(r):
            req = urllib.request.Request("http://127.0.0.1:%d/__routes" % http,
                                         data=json.dumps(r).encode(), method="PUT")
            urllib.request.urlopen(req, timeout=10).read()

        def connects():
            with urllib.request.urlopen("http://127.0.0.1:%d/__requests" % http,
                                        timeout=10) as r:
                return sum(1 for e in json.loads(r.read()) if e["method"] == "CONNECT")

        routes({
            "/latest.json": {"body": "{}"},
            "/proxy.pac": {"body": 'function FindProxyForURL(url, host) '
                                   '{ return "PROXY %s"; }' % proxy},
            "/throws.pac": {"body": 'function FindProxyForURL(url, host) { throw "no"; }'},
            "/silent.pac": {"body": "", "delay": 90},
        })
        prefix = WinePrefix(wine, os.path.join(work, "prefix"), cache_dir)

        def fetch(name, **env):
            before = connects()
            r = prefix.run(name, [probe, target], timeout=120, **env)
            out = r.stdout.decode(errors="replace").strip()
            return out, connects() - before

        pac = "http://%s/proxy.pac" % proxy
        cases = [
            ("no setting: direct", connection_settings(DIRECT), "", {},
             ("status 200", 0)),
            ("a manual proxy", connection_settings(MANUAL, proxy), "", {},
             ("status 200", 1)),
            ("a scheme's own proxy", connection_settings(MANUAL, "http=127.0.0.1:1;https=" + proxy),
             "", {}, ("status 200", 1)),
            ("the bypass list", connection_settings(MANUAL, proxy, "<local>;127.0.0.*"), "", {},
             ("status 200", 0)),
            # The variables keep their place: a set one wins over the system.
            ("a variable wins", connection_settings(MANUAL, proxy), "",
             {"NO_PROXY": "127.0.0.1"}, ("status 200", 0)),
            ("a configuration script", connection_settings(SCRIPT, script=pac), pac, {},
             ("status 200", 1)),
        ]
        for name, blob, script, env, want in cases:
            set_settings(prefix, blob, script)
            check(name, fetch(name, **env), want)

        set_settings(prefix, connection_settings(MANUAL, "https=[bad"))
        out, seen = fetch("a malformed setting")
        check("a malformed setting is one failure",
              (out.startswith("failed: builder error: the system's proxy setting: invalid proxy "
                              "URL `[bad`"), seen), (True, 0))
        throws = "http://%s/throws.pac" % proxy
        set_settings(prefix, connection_settings(SCRIPT, script=throws), throws)
        out, seen = fetch("a script that throws")
        check("a script that throws is one failure",
              (out.startswith("failed: builder error: the system's proxy setting: the proxy "
                              "configuration script %s failed: " % throws), seen), (True, 0))
        # A script that never comes: cut within the request's own 20 s.
        silent = "http://%s/silent.pac" % proxy
        set_settings(prefix, connection_settings(SCRIPT, script=silent), silent)
        started = time.monotonic()
        out, seen = fetch("a script that never answers")
        check("a script that never answers is one failure, in time",
              (out.startswith("failed: builder error: the system's proxy setting: the proxy "
                              "configuration script %s failed: " % silent),
               time.monotonic() - started < 60), (True, True))
    except Hung as e:
        check.fail("the proxy cases", str(e))
    finally:
        if prefix:
            prefix.close()
        if srv:
            srv.stdin.close()
            srv.wait(timeout=30)
        shutil.rmtree(work, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
