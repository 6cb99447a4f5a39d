#!/usr/bin/env python3
"""Runs one end-to-end test, and runs it once more when it failed because
WebKit's web content process crashed under it.

Under load the engine's content process now and then crashes right after a
synthetic click or key (about 1 run in 16 on a busy machine; not in our
code: it happens with the program's own input handling taken out). A test
that is about crashes (Recovery.*) makes them itself and is never run again.
The second run must pass every check; the retry is printed.

launch.py PROGRAM ARGS...
"""
import subprocess
import sys

cmd = sys.argv[1:]
first = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
sys.stdout.buffer.write(first.stdout)
sys.stdout.flush()
crashes_on_purpose = any(a.startswith("--gtest_filter=Recovery.") for a in cmd)
if (first.returncode != 0 and not crashes_on_purpose
        and b"[engine crash]" in first.stdout):
    print("RETRY: WebKit's web content process crashed under this test; once more", flush=True)
    sys.exit(subprocess.run(cmd).returncode)
sys.exit(first.returncode)
