#!/usr/bin/env python3
"""Hands a verified NSIS installer and an MSI over through ShellExecuteW
under Wine, and checks the command lines the installers receive.

handoff_wine.py WINE PROBE.exe RECORDER.exe
"""
import base64
import io
import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

wine, probe, recorder = sys.argv[1:4]


def winpath(p):
    return "Z:" + p.replace("/", "\\")


def sign(key_dir, data_path):
    subprocess.run(["minisign", "-S", "-s", key_dir + "/key.sec", "-m", data_path,
                    "-x", data_path + ".sig"], check=True, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL)
    with open(data_path + ".sig", "rb") as f:
        return base64.b64encode(f.read()).decode()


def record(path, timeout=60):
    end = time.time() + timeout
    while time.time() < end:
        if os.path.exists(path) and os.path.getsize(path) > 0:
            time.sleep(0.3)
            with open(path, "rb") as f:
                parts = f.read().decode("utf-8").split("\0")[:-1]
            return parts[0], parts[1:]
        time.sleep(0.2)
    sys.exit("no record at " + path)


def run_case(name, data, mode, args, work, pub, key_dir, systemroot):
    data_path = os.path.join(work, name + ".bin")
    with open(data_path, "wb") as f:
        f.write(data)
    sig = sign(key_dir, data_path)
    rec = os.path.join(work, "record-" + name)
    env = dict(os.environ, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=",
               RECORD_FILE=winpath(rec))
    env.pop("DISPLAY", None)
    r = subprocess.run([wine, probe, winpath(data_path), sig, pub, mode, systemroot, *args],
                       env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=300)
    if r.returncode != 0:
        sys.exit("%s: probe exited %d: %s" % (name, r.returncode, r.stdout.decode()))
    return record(rec)


def check(name, got, want):
    if got != want:
        print("FAIL %s\n  got:  %r\n  want: %r" % (name, got, want))
        return False
    print("ok   %s" % name)
    return True


def main():
    work = tempfile.mkdtemp(prefix="dh-wine-")
    try:
        key_dir = os.path.join(work, "key")
        os.mkdir(key_dir)
        subprocess.run(["minisign", "-G", "-W", "-p", key_dir + "/key.pub", "-s",
                        key_dir + "/key.sec"], check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL)
        with open(key_dir + "/key.pub", "rb") as f:
            pub = base64.b64encode(f.read()).decode()
        # A fake Windows folder whose System32 holds the recorder as msiexec.exe.
        fake_root = os.path.join(work, "Windows")
        os.makedirs(os.path.join(fake_root, "System32"))
        shutil.copy(recorder, os.path.join(fake_root, "System32", "msiexec.exe"))
        with open(recorder, "rb") as f:
            exe = f.read()
        ok = True

        # NSIS: the recorder itself is the installer (it starts with "MZ").
        line, argv = run_case("nsis", exe, "quiet", ["--profile", "a b"], work, pub, key_dir,
                              winpath(fake_root))
        installer = argv[0]
        ok &= check("nsis installer name", installer.split("\\")[-1],
                    "Duskhollow-0.1.6-installer.exe")
        ok &= check("nsis folder", installer.split("\\")[-2][:len("Duskhollow-0.1.6-updater-")],
                    "Duskhollow-0.1.6-updater-")
        ok &= check("nsis arguments", argv[1:], ["/S", "/R", "/UPDATE", "/ARGS", "--profile", "a b"])
        ok &= check("nsis command line", line[line.index(" /S"):],
                    ' /S /R /UPDATE /ARGS --profile "a b"')

        # MSI: through SYSTEMROOT\System32\msiexec.exe.
        msi = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + b"package" * 100
        line, argv = run_case("msi", msi, "passive", ["--profile", "a b"], work, pub, key_dir,
                              winpath(fake_root))
        ok &= check("msiexec", argv[0].lower(),
                    (winpath(fake_root) + "\\System32\\msiexec.exe").lower())
        package = argv[2]
        ok &= check("msi package name", package.split("\\")[-1], "Duskhollow-0.1.6-installer.msi")
        ok &= check("msi command line", line[line.index(" /i "):],
                    ' /i "%s" /passive /promptrestart AUTOLAUNCHAPP=True '
                    'LAUNCHAPPARGS="--profile ""a b"""' % package)

        line, argv = run_case("msi-plain", msi, "passive", [], work, pub, key_dir,
                              winpath(fake_root))
        ok &= check("msi arguments without program arguments", argv[1:],
                    ["/i", argv[2], "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
                     "LAUNCHAPPARGS="])
        # Names beyond the ANSI code page: a zip entry's UTF-8 name, and a
        # SYSTEMROOT read as the UTF-16 the system keeps.
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("Dusk\u20ac\u00e9\u4e16-setup.exe", exe)
        line, argv = run_case("zip-unicode", buf.getvalue(), "quiet", [], work, pub, key_dir,
                              winpath(fake_root))
        ok &= check("unicode entry name", argv[0].split("\\")[-1], "Dusk\u20ac\u00e9\u4e16-setup.exe")
        unicode_root = os.path.join(work, "Windows-\u00e9")
        shutil.copytree(fake_root, unicode_root)
        line, argv = run_case("msi-unicode-root", msi, "passive", [], work, pub, key_dir,
                              winpath(unicode_root))
        ok &= check("msiexec under a unicode SYSTEMROOT", argv[0].lower(),
                    (winpath(unicode_root) + "\\System32\\msiexec.exe").lower())
        print("%d passed, %d failed" % ((1, 0) if ok else (0, 1)))
        sys.exit(0 if ok else 1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
