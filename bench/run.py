#!/usr/bin/env python3
"""Runs the benchmarks, each figure against its floor, and writes the results.

bench/run.py BENCH_BUILD [--runs N] [--update-runs N] [--size-mib N] [--batches N]

One native loopback server, nginx with its own configuration and a
certificate made for the run, serves every figure: the site's page, the
release manifest and the installer, to the program and to its floor alike.
Every measured process sees the system's trust store with the run's CA
added to its bundle and its hashed folder, as update-ca-certificates adds
one (a copy bound over /etc/ssl/certs in a mount namespace of its own), so
the program's update check reads the real store and verifies nginx's
certificate, as at a real start; curl does the same.

- Start-up: the program (which checks the loopback manifest over TLS and
  finds no update) against a bare WebKitGTK window, alternating in ABBA
  order: the time from spawn to the site page's `load` event (nginx logs the
  page's report with its own clock), the host's peak RSS then, and the sum
  over the engine's child processes.
- Update: the real program from spawn to the hand-off of a verified
  installer to a stand-in msiexec.exe (start, check, the download written
  as it arrives, verify, name), against `curl -o` alone and `curl -o` then
  `minisign -V`; peak RSS on every side.
- Bridge: batches of calls and, interleaved in the same page, batches of
  fetches of a local asset through the same scheme; the median per call and
  a p99 over the batches, with the clock's resolution.
- Sizes of the stripped executables.

Prints one table, writes bench/results.json and the table in docs/performance.md.
"""
import argparse
import base64
import datetime
import json
import os
import platform
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PORT, TLS_PORT = 47901, 47902  # baked into the bench flavour (bench/CMakeLists.txt)
INSTALLER = "Duskhollow_9.9.9_x64_en-US.msi"
MSI_MAGIC = b"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1"
SYSTEM_CERTS = "/etc/ssl/certs"
SYSTEM_STORE = os.path.join(SYSTEM_CERTS, "ca-certificates.crt")
TABLE_BEGIN, TABLE_END = "<!-- bench table: begin -->", "<!-- bench table: end -->"


# -- the loopback server --------------------------------------------------------

NGINX_CONF = """
daemon off;
master_process off;
error_log {work}/nginx-error.log warn;
pid {work}/nginx.pid;
events {{ worker_connections 512; }}
http {{
    log_format bench '$msec $request_time $request_uri';
    access_log {work}/access.log bench;
    client_body_temp_path {work}/tmp-body;
    proxy_temp_path {work}/tmp-proxy;
    fastcgi_temp_path {work}/tmp-fastcgi;
    uwsgi_temp_path {work}/tmp-uwsgi;
    scgi_temp_path {work}/tmp-scgi;
    large_client_header_buffers 4 64k;
    sendfile on;
    tcp_nopush on;
    tcp_nodelay on;
    keepalive_requests 100000;
    types {{ text/html html; application/json json; application/octet-stream msi; }}
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        root {work}/site;
        add_header Cache-Control no-store always;
        location = / {{ try_files /index.html =404; }}
        location = /loaded {{ return 204; }}
        location = /result {{ return 204; }}
    }}
    server {{
        listen 127.0.0.1:{tls_port} ssl;
        ssl_certificate {work}/server.pem;
        ssl_certificate_key {work}/server.key;
        root {work}/updates;
        add_header Cache-Control no-store always;
    }}
}}
"""


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL, **kw)


class Nginx:
    def __init__(self, work):
        self.work = work
        for d in ("site", "updates"):
            os.makedirs(os.path.join(work, d), exist_ok=True)
        # A CA for the run, and the server's certificate for 127.0.0.1.
        w = lambda name: os.path.join(work, name)  # noqa: E731
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
             "-nodes", "-keyout", w("ca.key"), "-out", w("ca.pem"), "-days", "2",
             "-subj", "/CN=Duskhollow bench CA"])
        run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", w("server.key"), "-out", w("server.csr"), "-subj", "/CN=127.0.0.1"])
        with open(w("ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
        run(["openssl", "x509", "-req", "-in", w("server.csr"), "-CA", w("ca.pem"), "-CAkey",
             w("ca.key"), "-CAcreateserial", "-out", w("server.pem"), "-days", "2",
             "-extfile", w("ext.cnf")])
        # The system's store with the run's CA, as update-ca-certificates
        # leaves it: in the bundle, and in the folder under its subject's
        # hash. What every measured process sees.
        certs = w("certs")
        os.makedirs(certs)
        for name in os.listdir(SYSTEM_CERTS):
            if name != "ca-certificates.crt":
                os.symlink(os.path.realpath(os.path.join(SYSTEM_CERTS, name)),
                           os.path.join(certs, name))
        with open(os.path.join(certs, "ca-certificates.crt"), "w") as out:
            with open(SYSTEM_STORE) as f:
                out.write(f.read())
            with open(w("ca.pem")) as f:
                out.write(f.read())
        shutil.copy(w("ca.pem"), os.path.join(certs, "dh-bench-ca.pem"))
        subject = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", w("ca.pem")],
                                 check=True, stdout=subprocess.PIPE, text=True).stdout.strip()
        n = 0
        while os.path.lexists(os.path.join(certs, f"{subject}.{n}")):
            n += 1
        os.symlink("dh-bench-ca.pem", os.path.join(certs, f"{subject}.{n}"))
        with open(w("nginx.conf"), "w") as f:
            f.write(NGINX_CONF.format(work=work, port=PORT, tls_port=TLS_PORT))
        self.log = w("access.log")
        open(self.log, "w").close()
        self.proc = subprocess.Popen(["nginx", "-p", work, "-c", w("nginx.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(100):
            if os.path.exists(w("nginx.pid")):
                break
            if self.proc.poll() is not None:
                sys.exit("bench: nginx did not start: " + self.proc.stderr.read().decode())
            time.sleep(0.05)
        self.read_at = 0

    def site(self, name, text):
        with open(os.path.join(self.work, "site", name), "w") as f:
            f.write(text)

    def updates(self, name, data):
        with open(os.path.join(self.work, "updates", name), "wb") as f:
            f.write(data if isinstance(data, bytes) else data.encode())

    def mark(self):
        """Only requests logged from now on count."""
        self.read_at = os.path.getsize(self.log)

    def wait_for(self, prefix, limit, started=False):
        """The nginx clock's time of the first request for `prefix` since the
        mark (when it was answered; with `started`, when it came), and its
        URI; nothing after `limit` seconds."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            with open(self.log) as f:
                f.seek(self.read_at)
                for line in f:
                    stamp, took, uri = line.rstrip("\n").split(" ", 2)
                    if uri.startswith(prefix):
                        return float(stamp) - (float(took) if started else 0), uri
            time.sleep(0.002)
        return None

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def confined(work, cmd):
    """`cmd` in a mount namespace whose system trust store holds the run's CA."""
    unshare = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--map-root-user"])
    return unshare + ["sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"',
                      os.path.join(work, "certs"), SYSTEM_CERTS] + cmd


# -- processes -----------------------------------------------------------------

def xvfb():
    """A virtual display on a free number that Xvfb picks itself."""
    read, write = os.pipe()
    proc = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-screen", "0", "1920x1080x24",
                             "-nolisten", "tcp"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as f:
        number = f.readline().strip()
    if not number:
        proc.kill()
        sys.exit("bench: Xvfb did not start")
    return proc, ":" + number


def status_kib(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def processes():
    """Every process: its pid, parent and process group, from /proc."""
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        yield int(name), int(fields[1]), int(fields[2])


def descendants(root):
    children = {}
    for pid, parent, _ in processes():
        children.setdefault(parent, []).append(pid)
    out, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def group_members(group):
    return [pid for pid, _, pgrp in processes() if pgrp == group]


def end_group(proc):
    """Ends a measured program and everything it started (each runs in a
    process group of its own): the engine's processes can outlive a killed
    host, still busy, and would take the processor from the next figure."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    for _ in range(250):
        if not group_members(proc.pid):
            return
        time.sleep(0.02)
    raise RuntimeError("a measured program's processes did not end")


def environment(display, home, extra_path=None):
    path = "/usr/bin:/bin" if extra_path is None else extra_path + ":/usr/bin:/bin"
    return {"DISPLAY": display, "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
            "XDG_CACHE_HOME": os.path.join(home, "cache"), "TMPDIR": os.path.join(home, "tmp"),
            "PATH": path, "NO_AT_BRIDGE": "1"}


def spread(values):
    """The median and the middle half's bounds."""
    q = statistics.quantiles(values, n=4, method="inclusive") if len(values) > 1 else values * 3
    return {"median": statistics.median(values), "p25": q[0], "p75": q[2]}


def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, max(0, -(-len(s) * p // 100) - 1))]


# -- start-up ------------------------------------------------------------------

STARTUP_PAGE = ("<!doctype html><title>Bench</title>"
                "<script>addEventListener('load', () => fetch('/loaded'));</script>"
                "<body>loaded</body>")


def one_start(nginx, cmd, display, home):
    """Seconds from spawn to the page's load, and the host's and the
    engine's children's peak RSS then."""
    nginx.mark()
    start = time.time()
    proc = subprocess.Popen(confined(nginx.work, cmd), env=environment(display, home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    try:
        seen = nginx.wait_for("/loaded", 60)
        if seen is None:
            raise RuntimeError(f"{cmd[0]} never loaded the page")
        # The wrappers exec'd into the program: same process.
        host = status_kib(proc.pid, "VmHWM")
        children = sum(status_kib(p, "VmHWM") for p in descendants(proc.pid))
        return seen[0] - start, host, children
    finally:
        end_group(proc)


def program_home():
    """A home for the measured program. The engine's child processes can
    still be writing their caches into it as the last run ends."""
    return tempfile.TemporaryDirectory(ignore_cleanup_errors=True)


def startup(build, nginx, display, runs):
    sides = {"program": [os.path.join(build, "duskhollow_bench")],
             "bare": [os.path.join(build, "bench", "bare_webview"), f"http://127.0.0.1:{PORT}/"]}
    nginx.site("index.html", STARTUP_PAGE)
    nginx.updates("latest.json", json.dumps(no_update_manifest()))
    got = {k: {"s": [], "host_kib": [], "children_kib": []} for k in sides}
    with program_home() as home:
        os.makedirs(os.path.join(home, "tmp"))
        for name in ("program", "bare"):
            one_start(nginx, sides[name], display, home)  # warm the caches once each
        for i in range(runs):
            # ABBA: neither side always goes first.
            for name in (("program", "bare") if i % 2 == 0 else ("bare", "program")):
                t, host, children = one_start(nginx, sides[name], display, home)
                got[name]["s"].append(t)
                got[name]["host_kib"].append(host)
                got[name]["children_kib"].append(children)
    out = {"runs": runs, "order": "ABBA"}
    for name in sides:
        out[name] = {k: spread(v) for k, v in got[name].items()}
    out["time_ratio"] = out["program"]["s"]["median"] / out["bare"]["s"]["median"]
    out["rss_ratio"] = (out["program"]["host_kib"]["median"] /
                        out["bare"]["host_kib"]["median"])
    out["children_ratio"] = (out["program"]["children_kib"]["median"] /
                             out["bare"]["children_kib"]["median"])
    return out


# -- the update ----------------------------------------------------------------

def no_update_manifest():
    return {"version": "0.0.1", "platforms": {}}


def update(build, nginx, display, key_dir, size_mib, runs):
    work = nginx.work
    installer = os.path.join(work, "updates", INSTALLER)
    with open(installer, "wb") as f:
        # An MSI's signature first: the program checks what it hands over.
        block = bytearray(os.urandom(1 << 20))
        block[:8] = MSI_MAGIC
        for _ in range(size_mib):
            f.write(block)
    sig = installer + ".minisig"
    run(["minisign", "-S", "-s", os.path.join(key_dir, "key.sec"), "-m", installer, "-x", sig,
         "-t", f"timestamp:1\tfile:{INSTALLER}\tversion:9.9.9"])
    with open(sig, "rb") as f:
        signature = base64.b64encode(f.read()).decode()
    url = f"https://127.0.0.1:{TLS_PORT}/{INSTALLER}"
    # The site the program shows meanwhile is the start-up figure's page, not
    # whatever the figure before left there (the bridge's page runs its
    # batches through the whole update).
    nginx.site("index.html", STARTUP_PAGE)
    nginx.updates("latest.json", json.dumps(
        {"version": "9.9.9", "platforms": {"linux-x86_64": {"url": url, "signature": signature}}}))
    pubkey = os.path.join(key_dir, "key.pub")
    target = os.path.join(work, "fetched.msi")
    timed = ["/usr/bin/time", "-f", "%M", "-o"]

    with program_home() as home:
        # The stand-in installer notes when it was started, and ends.
        bin_dir = os.path.join(home, "bin")
        os.makedirs(bin_dir)
        os.makedirs(os.path.join(home, "tmp"))
        stamp = os.path.join(home, "handed-off")
        with open(os.path.join(bin_dir, "msiexec.exe"), "w") as f:
            f.write(f"#!/bin/sh\ndate +%s.%N > '{stamp}'\n")
        os.chmod(os.path.join(bin_dir, "msiexec.exe"), 0o755)

        # Each run is a first hand-off: the stand-in installs nothing, and the
        # program would otherwise wait before handing the same release off again.
        record = os.path.join(home, "data", "com.corvane.duskhollow", "handoff.json")

        # From spawn to the hand-off, and from the installer's request (by
        # nginx's clock, which is the machine's) to the hand-off.
        def program():
            for path in (stamp, record):
                if os.path.exists(path):
                    os.remove(path)
            rss = os.path.join(home, "rss")
            nginx.mark()
            start = time.time()
            proc = subprocess.Popen(
                confined(work, timed + [rss, os.path.join(build, "duskhollow_bench")]),
                env=environment(display, home, bin_dir), stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE, start_new_session=True)
            try:
                _, err = proc.communicate(timeout=300)
            except subprocess.TimeoutExpired:
                raise RuntimeError("the program never handed the update off")
            finally:
                end_group(proc)
            if not os.path.exists(stamp):
                raise RuntimeError("no hand-off: " + err.decode(errors="replace")[-2000:])
            with open(stamp) as f:
                handed = float(f.read())
            asked = nginx.wait_for("/" + INSTALLER, 5, started=True)
            if asked is None:
                raise RuntimeError("nginx logged no request for the installer")
            with open(rss) as f:
                return handed - start, int(f.read().split()[-1]), handed - asked[0]

        def floor(with_minisign):
            rss = os.path.join(home, "rss")
            shell = f"curl -s -o '{target}' '{url}'"
            if with_minisign:
                shell += f" && minisign -V -q -p '{pubkey}' -m '{target}' -x '{sig}'"
            nginx.mark()
            start = time.time()
            subprocess.run(confined(work, timed + [rss, "sh", "-c", shell]), check=True,
                           env=environment(display, home), stdout=subprocess.DEVNULL)
            done = time.time()
            asked = nginx.wait_for("/" + INSTALLER, 5, started=True)
            os.remove(target)
            with open(rss) as f:
                return done - start, int(f.read().split()[-1]), done - asked[0]

        sides = {"program": program, "curl": lambda: floor(False),
                 "curl_minisign": lambda: floor(True)}
        got = {k: {"s": [], "peak_kib": [], "from_request_s": []} for k in sides}
        order = list(sides)
        program()  # warm the caches once
        for i in range(runs):
            for name in (order if i % 2 == 0 else order[::-1]):
                s, kib, from_request = sides[name]()
                got[name]["s"].append(s)
                got[name]["peak_kib"].append(kib)
                got[name]["from_request_s"].append(from_request)
    out = {"runs": runs, "size_mib": size_mib, "order": "ABC CBA"}
    for name in got:
        out[name] = {k: spread(v) for k, v in got[name].items()}
    out["curl_ratio"] = out["program"]["s"]["median"] / out["curl"]["s"]["median"]
    out["curl_minisign_ratio"] = (out["program"]["s"]["median"] /
                                  out["curl_minisign"]["s"]["median"])
    out["from_request_ratio"] = (out["program"]["from_request_s"]["median"] /
                                 out["curl_minisign"]["from_request_s"]["median"])
    out["above_installer_mib"] = out["program"]["peak_kib"]["median"] / 1024 - size_mib
    os.remove(installer)
    return out


# -- the bridge ----------------------------------------------------------------

def bridge(build, nginx, display, batches):
    out = {}
    with program_home() as home:
        os.makedirs(os.path.join(home, "tmp"))
        for path in ("http", "channel"):
            server = f"http://127.0.0.1:{PORT}"
            nginx.site("index.html", f"<!doctype html><script>location.href = "
                                     f"'vireo://localhost/bridge.html?server={server}"
                                     f"&batches={batches}#{path}';</script>")
            nginx.mark()
            proc = subprocess.Popen(confined(nginx.work, [os.path.join(build, "duskhollow_bench")]),
                                    env=environment(display, home), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, start_new_session=True)
            try:
                seen = nginx.wait_for("/result?", 300)
            finally:
                end_group(proc)
            if seen is None:
                raise RuntimeError("the bridge page never reported")
            r = json.loads(urllib.parse.unquote(seen[1].split("?", 1)[1]))
            if "error" in r:
                raise RuntimeError("bridge page: " + r["error"])
            per = r["perBatch"]
            out[path] = {
                "batches": len(r["bridge"]), "calls_per_batch": per,
                "clock_resolution_ms": r["resolution"],
                "resolution_per_call_ms": r["resolution"] / per,
                "median_ms": statistics.median(r["bridge"]),
                "p99_ms": percentile(r["bridge"], 99),
                "fetch_median_ms": statistics.median(r["fetch"]),
                "fetch_p99_ms": percentile(r["fetch"], 99),
            }
    return out


# -- sizes ---------------------------------------------------------------------

def sizes(build):
    out = {}
    with tempfile.TemporaryDirectory() as d:
        stripped = os.path.join(d, "duskhollow")
        subprocess.run(["strip", "-o", stripped, os.path.join(build, "duskhollow")], check=True)
        out["linux_stripped_bytes"] = os.path.getsize(stripped)
        win = os.path.join(ROOT, "build-windows")
        exe, dll = os.path.join(win, "duskhollow.exe"), os.path.join(win, "WebView2Loader.dll")
        if os.path.exists(exe) and shutil.which("x86_64-w64-mingw32-strip"):
            wstripped = os.path.join(d, "duskhollow.exe")
            subprocess.run(["x86_64-w64-mingw32-strip", "-o", wstripped, exe], check=True)
            out["windows_stripped_bytes"] = os.path.getsize(wstripped)
            out["windows_loader_bytes"] = os.path.getsize(dll) if os.path.exists(dll) else 0
    return out


# -- the table -----------------------------------------------------------------

def ms(s):
    return f"{s['median'] * 1000:.0f} ms ({s['p25'] * 1000:.0f}–{s['p75'] * 1000:.0f})"


def mib(s):
    return f"{s['median'] / 1024:.1f} MiB"


def rows(r):
    out = []
    s = r["startup"]
    p, b = s["program"], s["bare"]
    out.append(("start-up to the site's `load`", ms(p["s"]), "bare WebKitGTK " + ms(b["s"]),
                f"{s['time_ratio']:.2f}x", "≤ 1.02x"))
    out.append(("host peak RSS then", mib(p["host_kib"]), "bare " + mib(b["host_kib"]),
                f"{s['rss_ratio']:.2f}x", "≤ 1.03x"))
    out.append(("engine's child processes, summed", mib(p["children_kib"]),
                "bare " + mib(b["children_kib"]), f"{s['children_ratio']:.2f}x", "-"))
    u = r["update"]
    sec = lambda x: f"{x['median']:.2f} s ({x['p25']:.2f}–{x['p75']:.2f})"  # noqa: E731
    out.append((f"update, {u['size_mib']} MiB, spawn to hand-off", sec(u["program"]["s"]),
                "`curl -o` " + sec(u["curl"]["s"]), f"{u['curl_ratio']:.2f}x", "≤ 2.00x"))
    out.append(("", "", "`curl -o` + `minisign -V` " + sec(u["curl_minisign"]["s"]),
                f"{u['curl_minisign_ratio']:.2f}x", "-"))
    out.append(("the same, from the installer's request", sec(u["program"]["from_request_s"]),
                "`curl -o` + `minisign -V` " + sec(u["curl_minisign"]["from_request_s"]),
                f"{u['from_request_ratio']:.2f}x", "≤ 1.00x"))
    out.append(("update peak RSS", mib(u["program"]["peak_kib"]),
                f"`curl -o` {mib(u['curl']['peak_kib'])}; + `minisign -V` "
                f"{mib(u['curl_minisign']['peak_kib'])}",
                "", "-"))
    # Over the program's own peak when it has started and found no update.
    idle_kib = p["host_kib"]["median"]
    out.append(("update peak RSS over the idle program's", mib({"median": u["program"]["peak_kib"]["median"] - idle_kib}),
                "idle " + mib(p["host_kib"]), "", "≤ 32 MiB"))
    for path, goal in (("channel", "≤ 0.20 ms"), ("http", "≤ 1.00x")):
        x = r["bridge"][path]
        out.append((f"bridge round trip ({path}), median per call", f"{x['median_ms']:.3f} ms",
                    f"local `fetch` {x['fetch_median_ms']:.3f} ms",
                    f"{x['median_ms'] / x['fetch_median_ms']:.2f}x", goal))
        out.append((f"  p99 of {x['batches']} batches of {x['calls_per_batch']}",
                    f"{x['p99_ms']:.3f} ms", f"{x['fetch_p99_ms']:.3f} ms",
                    f"± {x['resolution_per_call_ms']:.3f} ms", ""))
    z = r["size"]
    out.append(("Linux executable, stripped", f"{z['linux_stripped_bytes'] / 1e6:.2f} MB", "", "",
                "≤ 2 MB"))
    if "windows_stripped_bytes" in z:
        total = z["windows_stripped_bytes"] + z["windows_loader_bytes"]
        out.append(("Windows executable + loader, stripped", f"{total / 1e6:.2f} MB", "", "",
                    "≤ 4 MB"))
    return out


HEAD = ("figure", "program", "floor", "ratio", "goal")


def text_table(r):
    table = [HEAD] + rows(r)
    widths = [max(len(row[i]) for row in table) for i in range(5)]
    return "\n".join("  ".join(c.ljust(w) for c, w in zip(row, widths)).rstrip() for row in table)


def markdown_table(r):
    lines = ["| " + " | ".join(HEAD) + " |", "|" + "---|" * len(HEAD)]
    lines += ["| " + " | ".join(row) + " |" for row in rows(r)]
    s = r["startup"]
    lines.append("")
    lines.append(f"Measured {r['date']} at commit {r['commit']} on {r['machine']['cpus']} CPUs: "
                 f"medians with the middle half in brackets; start-up {s['runs']} runs a side "
                 f"in ABBA order, the update {r['update']['runs']} runs a side.")
    return "\n".join(lines)


def write_table(r):
    path = os.path.join(ROOT, "docs", "performance.md")
    with open(path) as f:
        text = f.read()
    begin, end = text.find(TABLE_BEGIN), text.find(TABLE_END)
    if begin < 0 or end < begin:
        print("bench: docs/performance.md has no table markers; left as it is")
        return
    text = text[:begin + len(TABLE_BEGIN)] + "\n" + markdown_table(r) + "\n" + text[end:]
    with open(path, "w") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=12)
    p.add_argument("--update-runs", type=int, default=5)
    p.add_argument("--size-mib", type=int, default=256)
    p.add_argument("--batches", type=int, default=200)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    key_dir = os.path.join(build, "bench-key")
    work = tempfile.mkdtemp(prefix="dh-bench-")
    nginx = Nginx(work)
    server, display = xvfb()
    try:
        results = {
            "machine": {"cpus": len(os.sched_getaffinity(0)), "system": platform.platform()},
            "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "commit": subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                     stdout=subprocess.PIPE, text=True).stdout.strip(),
            "server": "nginx " + subprocess.run(["nginx", "-v"], stderr=subprocess.PIPE,
                                                text=True).stderr.strip().split("/")[-1],
            "startup": startup(build, nginx, display, args.runs),
            "bridge": bridge(build, nginx, display, args.batches),
            "update": update(build, nginx, display, key_dir, args.size_mib, args.update_runs),
            "size": sizes(build),
        }
    finally:
        server.kill()
        nginx.stop()
        shutil.rmtree(work, ignore_errors=True)
    print(text_table(results))
    with open(os.path.join(HERE, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
        f.write("\n")
    write_table(results)


if __name__ == "__main__":
    main()
