#!/usr/bin/env python3
"""Runs one Windows test program under Wine in a prefix of its own, bounded
in time, passing its output and exit code through.

wine_run.py CACHE_DIR TIMEOUT WINE PROGRAM.exe [ARGS...]
"""
import os
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from testkit import Hung, WinePrefix  # noqa: E402

cache_dir, timeout, wine, program = sys.argv[1:5]
work = tempfile.mkdtemp(prefix="dh-wine-run-")
code = 1
try:
    with WinePrefix(wine, os.path.join(work, "prefix"), cache_dir) as prefix:
        r = prefix.run(os.path.basename(program), [program, *sys.argv[5:]], timeout=int(timeout))
        sys.stdout.buffer.write(r.stdout)
        sys.stderr.buffer.write(r.stderr)
        code = r.returncode
except Hung as e:
    print(e, flush=True)
finally:
    shutil.rmtree(work, ignore_errors=True)
sys.exit(code)
