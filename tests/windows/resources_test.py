#!/usr/bin/env python3
"""Reads the Windows executable's resources and headers back and checks
them: manifest, version information, icon group, subsystem, stack reserve
and the bundle marker.

resources_test.py duskhollow.exe OBJDUMP
"""
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fixtures"))
from testkit import Checks, utf16  # noqa: E402

exe, objdump = sys.argv[1:3]
check = Checks()


def resource(rtype, name, lang=1033):
    return subprocess.run(["wrestool", "-x", "--raw", "--type=%d" % rtype, "--name=%d" % name,
                           "--language=%d" % lang, exe], check=True,
                          stdout=subprocess.PIPE).stdout


manifest = resource(24, 1).decode("utf-8")
check("manifest names common controls 6.0.0.0",
      'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' in manifest, True)
check("manifest token", 'publicKeyToken="6595b64144ccf1df"' in manifest, True)
check("manifest has no DPI or OS entries",
      any(w in manifest for w in ("dpiAware", "supportedOS", "compatibility")), False)

version = resource(16, 1)
fixed = version.index(struct.pack("<I", 0xFEEF04BD))
file_ms, file_ls, prod_ms, prod_ls = struct.unpack("<IIII", version[fixed + 8:fixed + 24])
check("file version", (file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF), (0, 1, 5, 0))
check("product version", (prod_ms >> 16, prod_ms & 0xFFFF, prod_ls >> 16, prod_ls & 0xFFFF), (0, 1, 5, 0))
for key, value in [("CompanyName", "corvane"), ("FileDescription", "Duskhollow"),
                   ("ProductName", "Duskhollow"), ("FileVersion", "0.1.5"),
                   ("ProductVersion", "0.1.5")]:
    at = version.find(utf16(key + "\0"))
    found = None
    if at >= 0:
        rest = version[at + len(utf16(key + "\0")):]
        rest = rest[(len(version) - len(rest)) % 4:]  # values start on a 4-byte boundary
        units = []
        for i in range(0, len(rest) - 1, 2):
            if rest[i:i + 2] == b"\0\0":
                break
            units.append(rest[i:i + 2])
        found = b"".join(units).decode("utf-16-le", "replace")
    check("version string " + key, found, value)

group = resource(14, 32512)
_, kind, count = struct.unpack("<HHH", group[:6])
sizes, ids = [], []
for i in range(count):
    w, h, _, _, planes, bits, size, rid = struct.unpack("<BBBBHHIH", group[6 + 14 * i:20 + 14 * i])
    sizes.append(w or 256)
    ids.append(rid)
    check("icon %d is 32-bit" % (w or 256), bits, 32)
check("icon group sizes in order", sizes, [32, 16, 24, 48, 64, 256])
for rid, size in zip(ids, sizes):
    check("icon %d stored as PNG" % size, resource(3, rid)[:8], b"\x89PNG\r\n\x1a\n")

headers = subprocess.run([objdump, "-p", exe], check=True, stdout=subprocess.PIPE).stdout.decode()
check("GUI subsystem", "(Windows GUI)" in headers, True)
check("1 MiB stack reserve", "SizeOfStackReserve\t0000000000100000" in headers, True)
with open(exe, "rb") as f:
    check("bundle marker in the image", b"__VIREO_BUNDLE_TYPE_VAR_MSI" in f.read(), True)

check.finish()
