#!/usr/bin/env python3
"""Hands a verified NSIS installer and an MSI over through ShellExecuteW
under Wine, and checks the command lines the installers receive.

handoff_wine.py WINE PROBE.exe RECORDER.exe
"""
import io
import os
import shutil
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from testkit import FAKE_MSI, Checks, Hung, WinePrefix, make_key, sign, wait_for_record, winpath  # noqa: E402

wine, probe, recorder, cache_dir = sys.argv[1:5]
check = Checks()


def run_case(prefix, name, data, mode, args, work, pub, key_dir, systemroot, **env):
    """Hands `data` over through the probe; the recorder's command line and arguments."""
    data_path = os.path.join(work, name + ".bin")
    with open(data_path, "wb") as f:
        f.write(data)
    sig = sign(key_dir + "/key.sec", data_path)
    rec = os.path.join(work, "record-" + name)
    r = prefix.run("%s: the hand-off probe" % name,
                   [probe, winpath(data_path), sig, pub, mode, systemroot, *args],
                   timeout=300, RECORD_FILE=winpath(rec), **env)
    if r.returncode != 0:
        raise Hung("%s: probe exited %d: %s" % (name, r.returncode, r.stdout.decode()))
    parts = wait_for_record(rec)
    if parts is None:
        raise Hung("%s: the stand-in installer left no record at %s" % (name, rec))
    return parts[0], parts[1:]


def main():
    work = tempfile.mkdtemp(prefix="dh-wine-")
    prefix = None
    try:
        key_dir = os.path.join(work, "key")
        pub = make_key(key_dir)
        prefix = WinePrefix(wine, os.path.join(work, "prefix"), cache_dir)
        # A fake Windows folder whose System32 holds the recorder as msiexec.exe.
        fake_root = os.path.join(work, "Windows")
        os.makedirs(os.path.join(fake_root, "System32"))
        shutil.copy(recorder, os.path.join(fake_root, "System32", "msiexec.exe"))
        with open(recorder, "rb") as f:
            exe = f.read()
        hand = lambda *a: run_case(prefix, *a, work, pub, key_dir, winpath(fake_root))

        # NSIS: the recorder itself is the installer (it starts with "MZ").
        line, argv = hand("nsis", exe, "quiet", ["--profile", "a b"])
        installer = argv[0]
        check("nsis installer name", installer.split("\\")[-1], "Duskhollow-0.1.6-installer.exe")
        check("nsis folder", installer.split("\\")[-2][:len("Duskhollow-0.1.6-updater-")],
              "Duskhollow-0.1.6-updater-")
        check("nsis arguments", argv[1:], ["/S", "/R", "/UPDATE", "/ARGS", "--profile", "a b"])
        check("nsis command line", line[line.index(" /S"):], ' /S /R /UPDATE /ARGS --profile "a b"')

        # MSI: through SYSTEMROOT\System32\msiexec.exe.
        line, argv = hand("msi", FAKE_MSI, "passive", ["--profile", "a b"])
        check("msiexec", argv[0].lower(), (winpath(fake_root) + "\\System32\\msiexec.exe").lower())
        package = argv[2]
        check("msi package name", package.split("\\")[-1], "Duskhollow-0.1.6-installer.msi")
        check("msi command line", line[line.index(" /i "):],
              ' /i "%s" /passive /promptrestart AUTOLAUNCHAPP=True '
              'LAUNCHAPPARGS="--profile ""a b"""' % package)

        # Per machine: started with the "runas" verb, the same command line.
        line, argv = run_case(prefix, "msi-elevated", FAKE_MSI, "quiet", ["--profile", "a b"],
                              work, pub, key_dir, winpath(fake_root), DH_ELEVATE="1")
        check("msiexec started through runas", argv[0].lower(),
              (winpath(fake_root) + "\\System32\\msiexec.exe").lower())
        check("msi elevated command line", line[line.index(" /i "):],
              ' /i "%s" /quiet /promptrestart AUTOLAUNCHAPP=True '
              'LAUNCHAPPARGS="--profile ""a b"""' % argv[2])

        line, argv = hand("msi-plain", FAKE_MSI, "passive", [])
        check("msi arguments without program arguments", argv[1:],
              ["/i", argv[2], "/passive", "/promptrestart", "AUTOLAUNCHAPP=True",
               "LAUNCHAPPARGS="])
        # Names beyond the ANSI code page: a zip entry's UTF-8 name, and a
        # SYSTEMROOT read as the UTF-16 the system keeps.
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("Dusk\u20ac\u00e9\u4e16-setup.exe", exe)
        line, argv = hand("zip-unicode", buf.getvalue(), "quiet", [])
        check("unicode entry name", argv[0].split("\\")[-1], "Dusk\u20ac\u00e9\u4e16-setup.exe")
        unicode_root = os.path.join(work, "Windows-\u00e9")
        shutil.copytree(fake_root, unicode_root)
        line, argv = run_case(prefix, "msi-unicode-root", FAKE_MSI, "passive", [], work, pub,
                              key_dir, winpath(unicode_root))
        check("msiexec under a unicode SYSTEMROOT", argv[0].lower(),
              (winpath(unicode_root) + "\\System32\\msiexec.exe").lower())
        # An installer that cannot be started (here msiexec is missing, as
        # a declined elevation prompt would be refused): one failure line,
        # no clean-up before exit, and the program goes on.
        empty_root = os.path.join(work, "Windows-empty")
        os.makedirs(os.path.join(empty_root, "System32"))
        data_path = os.path.join(work, "unstarted.msi")
        with open(data_path, "wb") as f:
            f.write(FAKE_MSI)
        r = prefix.run("unstarted: the hand-off probe",
                       [probe, winpath(data_path), sign(key_dir + "/key.sec", data_path), pub,
                        "passive", winpath(empty_root)], timeout=300)
        out = r.stdout.decode(errors="replace").replace("\r\n", "\n")
        prefix_text = "failed: could not start the installer: "
        check("an unstarted installer is a failure, with no clean-up",
              (r.returncode, out[:len(prefix_text)]), (3, prefix_text))
        check("one failure line", out.count("\n"), 1)
    except Hung as e:
        check.fail("the hand-off", str(e))
    finally:
        if prefix:
            prefix.close()
        shutil.rmtree(work, ignore_errors=True)
    check.finish()


if __name__ == "__main__":
    main()
