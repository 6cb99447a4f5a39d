#!/usr/bin/env python3
"""Runs the benchmarks and compares each figure with its floor.

bench/run.py BENCH_BUILD [--runs N] [--size-mib N]

Start-up (the program against a bare WebKitGTK window, under Xvfb), the
update pipeline (download and verification against curl plus minisign, on
loopback HTTPS), the bridge (round trips against a loopback fetch from the
same page) and the executables' sizes. Machines here are shared and noisy:
the ratios matter, not the absolute times. Prints one table and writes the
same figures to bench/results.json.
"""
import argparse
import base64
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
PORT = 47901


# -- a loopback site that pages report to -----------------------------------

class Site:
    def __init__(self):
        self.mode = "startup"
        self.loaded = threading.Event()
        self.loaded_at = None
        self.result = None
        self.done = threading.Event()
        site = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            # Head and body go out in two writes: without this, delayed ACKs
            # add 40 ms to every keep-alive request.
            disable_nagle_algorithm = True

            def log_message(self, *a):
                pass

            def send(self, body, ctype="text/html"):
                data = body.encode()
                self.send_response(200)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Access-Control-Allow-Origin", "*")
                self.send_header("Cache-Control", "no-store")
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/loaded":
                    if site.loaded_at is None:
                        site.loaded_at = time.monotonic()
                    site.loaded.set()
                    return self.send("ok", "text/plain")
                if self.path == "/ping":
                    return self.send("pong", "text/plain")
                if site.mode == "startup":
                    return self.send("<!doctype html><title>Bench</title>"
                                     "<script>addEventListener('load', () => fetch('/loaded'));"
                                     "</script><body>loaded</body>")
                server = f"http://127.0.0.1:{PORT}"
                return self.send(f"<!doctype html><script>location.href = "
                                 f"'vireo://localhost/bridge.html?server={server}#{site.mode}';"
                                 f"</script>")

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                site.result = json.loads(self.rfile.read(length) or b"null")
                site.done.set()
                self.send("ok", "text/plain")

        self.httpd = ThreadingHTTPServer(("127.0.0.1", PORT), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()


def xvfb():
    for n in range(90, 120):
        if not os.path.exists(f"/tmp/.X11-unix/X{n}"):
            proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1920x1080x24", "-nolisten",
                                     "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for _ in range(100):
                if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                    return proc, f":{n}"
                time.sleep(0.05)
            proc.kill()
    sys.exit("bench: no display for Xvfb")


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def environment(display, home):
    return {"DISPLAY": display, "HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
            "PATH": "/usr/bin:/bin", "NO_AT_BRIDGE": "1"}


def one_start(cmd, site, display, home):
    """Seconds from spawn to the page's report, and the host's peak RSS."""
    site.mode = "startup"
    site.loaded.clear()
    site.loaded_at = None
    start = time.monotonic()
    proc = subprocess.Popen(cmd, env=environment(display, home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    try:
        if not site.loaded.wait(60):
            raise RuntimeError(f"{cmd[0]} never loaded the page")
        time.sleep(0.5)  # let the host settle before reading its peak
        return site.loaded_at - start, peak_rss_kib(proc.pid)
    finally:
        proc.kill()
        proc.wait()


def startup(build, site, display, runs):
    program = [os.path.join(build, "duskhollow_bench")]
    bare = [os.path.join(build, "bench", "bare_webview"), f"http://127.0.0.1:{PORT}/"]
    times = {"program": [], "bare": []}
    rss = {"program": [], "bare": []}
    with tempfile.TemporaryDirectory() as home:
        for name, cmd in (("program", program), ("bare", bare)):
            one_start(cmd, site, display, home)  # warm the caches once
        for _ in range(runs):
            for name, cmd in (("program", program), ("bare", bare)):
                t, r = one_start(cmd, site, display, home)
                times[name].append(t)
                rss[name].append(r)
    med = {k: statistics.median(v) for k, v in times.items()}
    mrss = {k: statistics.median(v) for k, v in rss.items()}
    return {
        "runs": runs,
        "program_s": med["program"], "bare_s": med["bare"],
        "time_ratio": med["program"] / med["bare"],
        "program_rss_kib": mrss["program"], "bare_rss_kib": mrss["bare"],
        "rss_ratio": mrss["program"] / mrss["bare"],
    }


# -- the update pipeline ------------------------------------------------------

def update_pipeline(build, size_mib, runs):
    fixture = os.path.join(ROOT, "tests", "fixtures", "server.py")
    work = tempfile.mkdtemp(prefix="dh-bench-")
    try:
        installer = os.path.join(work, "installer.msi")
        with open(installer, "wb") as f:
            block = os.urandom(1 << 20)
            for _ in range(size_mib):
                f.write(block)
        subprocess.run(["minisign", "-G", "-W", "-p", os.path.join(work, "k.pub"), "-s",
                        os.path.join(work, "k.key")], check=True, stdout=subprocess.DEVNULL,
                       stdin=subprocess.DEVNULL)
        with open(os.path.join(work, "k.pub"), "rb") as f:
            pubkey = base64.b64encode(f.read()).decode()
        sigs = {}
        for form, flag in (("prehashed", []), ("legacy", ["-l"])):
            sig = os.path.join(work, f"installer.{form}.sig")
            subprocess.run(["minisign", "-S", *flag, "-s", os.path.join(work, "k.key"), "-m",
                            installer, "-x", sig], check=True, stdout=subprocess.DEVNULL,
                           stdin=subprocess.DEVNULL)
            with open(sig, "rb") as f:
                sigs[form] = (sig, base64.b64encode(f.read()).decode())
        routes = os.path.join(work, "routes.json")
        with open(routes, "w") as f:
            json.dump({"/installer.msi": {"body_file": installer}}, f)
        server = subprocess.Popen([sys.executable, fixture, "--dir", work, "--routes", routes],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(server.stdout.readline())
        url = f"https://127.0.0.1:{info['https']}/installer.msi"
        ca = info["ca"]
        out = {"size_mib": size_mib}
        try:
            def floor(sig):
                target = os.path.join(work, "fetched.msi")
                t0 = time.monotonic()
                r = subprocess.run(["/usr/bin/time", "-f", "%M", "sh", "-c",
                                    f"curl -s --cacert '{ca}' -o '{target}' '{url}' && "
                                    f"minisign -V -q -p '{work}/k.pub' -m '{target}' -x '{sig}'"],
                                   stderr=subprocess.PIPE, text=True, check=True)
                wall = time.monotonic() - t0
                os.remove(target)
                return wall, int(r.stderr.strip().splitlines()[-1])

            def ours(sig_b64):
                r = subprocess.run([os.path.join(build, "bench", "bench_download"), url, sig_b64,
                                    pubkey, ca], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                   text=True, check=True)
                m = json.loads(r.stdout)
                return m["wall"], m["peak_kib"], m["before_kib"]

            for form in ("prehashed", "legacy"):
                sig, sig_b64 = sigs[form]
                walls, floors, peaks, idles, floor_rss = [], [], [], [], []
                for _ in range(runs):
                    w, p, b = ours(sig_b64)
                    walls.append(w)
                    peaks.append(p)
                    idles.append(b)
                    fw, fr = floor(sig)
                    floors.append(fw)
                    floor_rss.append(fr)
                wall = statistics.median(walls)
                floor_wall = statistics.median(floors)
                out[form] = {
                    "program_s": wall, "curl_minisign_s": floor_wall,
                    "time_ratio": wall / floor_wall,
                    "peak_rss_kib": statistics.median(peaks),
                    "peak_above_idle_kib": statistics.median(p - b for p, b in zip(peaks, idles)),
                    "curl_minisign_peak_kib": statistics.median(floor_rss),
                }
        finally:
            server.stdin.close()
            server.wait()
        return out
    finally:
        shutil.rmtree(work, ignore_errors=True)


# -- the bridge ---------------------------------------------------------------

def percentile(values, p):
    s = sorted(values)
    return s[min(len(s) - 1, int(round(p / 100 * (len(s) - 1))))]


def bridge(build, site, display):
    out = {}
    with tempfile.TemporaryDirectory() as home:
        for path in ("http", "channel"):
            site.mode = path
            site.done.clear()
            proc = subprocess.Popen([os.path.join(build, "duskhollow_bench")],
                                    env=environment(display, home), stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            try:
                if not site.done.wait(180):
                    raise RuntimeError("the bridge page never reported")
            finally:
                proc.kill()
                proc.wait()
            r = site.result
            if "error" in r:
                raise RuntimeError("bridge page: " + r["error"])
            out[path] = {
                "median_ms": statistics.median(r["bridge"]),
                "p99_ms": percentile(r["bridge"], 99),
                "burst_1000_ms": r["burst"],
                "fetch_median_ms": statistics.median(r["fetch"]),
                "fetch_p99_ms": percentile(r["fetch"], 99),
                "fetch_burst_1000_ms": r["fetchBurst"],
                "ratio": statistics.median(r["bridge"]) / statistics.median(r["fetch"]),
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


def table(r):
    rows = []
    s = r["startup"]
    rows.append(("start-up to page loaded", f"{s['program_s'] * 1000:.0f} ms",
                 f"bare WebKitGTK {s['bare_s'] * 1000:.0f} ms", f"{s['time_ratio']:.2f}x",
                 "<= 1.10x"))
    rows.append(("start-up host peak RSS", f"{s['program_rss_kib'] / 1024:.1f} MiB",
                 f"bare WebKitGTK {s['bare_rss_kib'] / 1024:.1f} MiB", f"{s['rss_ratio']:.2f}x",
                 "<= 1.10x"))
    u = r["update"]
    for form in ("prehashed", "legacy"):
        f = u[form]
        rows.append((f"{u['size_mib']} MiB download + verify ({form})",
                     f"{f['program_s']:.2f} s", f"curl + minisign {f['curl_minisign_s']:.2f} s",
                     f"{f['time_ratio']:.2f}x", "<= 1.0x" if form == "prehashed" else "-"))
        rows.append((f"  peak RSS ({form})", f"{f['peak_rss_kib'] / 1024:.0f} MiB",
                     f"installer {u['size_mib']} MiB",
                     f"+{f['peak_rss_kib'] / 1024 - u['size_mib']:.0f} MiB", "<= +32 MiB"))
    for path in ("http", "channel"):
        b = r["bridge"][path]
        rows.append((f"bridge round trip ({path})", f"{b['median_ms']:.3f} ms",
                     f"fetch {b['fetch_median_ms']:.3f} ms", f"{b['ratio']:.2f}x", "< 0.2 ms"))
        rows.append((f"  p99 / 1,000-call burst", f"{b['p99_ms']:.3f} / {b['burst_1000_ms']:.0f} ms",
                     f"{b['fetch_p99_ms']:.3f} / {b['fetch_burst_1000_ms']:.0f} ms", "", ""))
    z = r["size"]
    rows.append(("Linux executable, stripped", f"{z['linux_stripped_bytes'] / 1e6:.2f} MB", "", "",
                 "<= 2 MB"))
    if "windows_stripped_bytes" in z:
        total = z["windows_stripped_bytes"] + z["windows_loader_bytes"]
        rows.append(("Windows executable + loader", f"{total / 1e6:.2f} MB", "", "", "<= 6 MB"))
    widths = [max(len(str(row[i])) for row in rows + [("figure", "program", "floor", "ratio",
                                                        "goal")]) for i in range(5)]
    lines = []
    for row in [("figure", "program", "floor", "ratio", "goal")] + rows:
        lines.append("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())
    return "\n".join(lines)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=10)
    p.add_argument("--size-mib", type=int, default=256)
    p.add_argument("--update-runs", type=int, default=3)
    args = p.parse_args()
    build = os.path.abspath(args.build)
    site = Site()
    server, display = xvfb()
    try:
        results = {
            "machine": {"cpus": os.cpu_count(), "system": platform.platform()},
            "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
            "commit": subprocess.run(["git", "-C", ROOT, "rev-parse", "--short", "HEAD"],
                                     stdout=subprocess.PIPE, text=True).stdout.strip(),
            "startup": startup(build, site, display, args.runs),
            "bridge": bridge(build, site, display),
            "update": update_pipeline(build, args.size_mib, args.update_runs),
            "size": sizes(build),
        }
    finally:
        server.kill()
        site.httpd.shutdown()
    print(table(results))
    with open(os.path.join(HERE, "results.json"), "w") as f:
        json.dump(results, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
