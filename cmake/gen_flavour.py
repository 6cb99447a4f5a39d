#!/usr/bin/env python3
"""Writes one build flavour's generated source: the baked-in settings, the
embedded front end (Brotli-compressed, with an exact-match hash index) and the
default window icon as raw RGBA.

Usage: gen_flavour.py SETTINGS DIST ICON_PNG OUT_CPP
SETTINGS holds key=value lines written by cmake/flavour.cmake.
"""
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

from genutil import write_if_changed


def fail(msg):
    sys.stderr.write("gen_flavour: " + msg + "\n")
    sys.exit(1)


def read_settings(path):
    out = {}
    with open(path, encoding="utf-8") as f:
        for line in f.read().split("\n"):
            if line:
                k, _, v = line.partition("=")
                out[k] = v
    return out


def site_root(url):
    # The start page writes this into a script, so only plain URL characters pass.
    if not re.fullmatch(r"https?://[A-Za-z0-9.\-\[\]:]+(/[A-Za-z0-9._~%/\-]*)?", url):
        fail("DUSKHOLLOW_SITE_URL must be a plain http(s) URL: %r" % url)
    return url.rstrip("/") if url.count("/") > 2 else url


def read_ca(path):
    """The PEM text of the update check's own roots, or "" for the system's."""
    if not path:
        return ""
    with open(path, encoding="ascii") as f:
        text = f.read()
    if "-----BEGIN CERTIFICATE-----" not in text:
        fail("UPDATE_CA %s holds no PEM certificate" % path)
    return text


def render_template(text, settings):
    root = site_root(settings["SITE_URL"])
    js = json.dumps(root).replace("</", "<\\/")
    text = text.replace("@SITE_ROOT_JS@", js)
    # Templates are written with CRLF line ends whatever the checkout uses.
    text = text.replace("\r\n", "\n").replace("\n", "\r\n")
    return text.encode("ascii")


def brotli(data):
    with tempfile.NamedTemporaryFile(delete=False) as tmp:
        tmp.write(data)
        name = tmp.name
    try:
        return subprocess.run(["brotli", "-c", "-q", "11", name], check=True,
                              stdout=subprocess.PIPE).stdout
    finally:
        os.unlink(name)


def fnv(key, seed):
    h = 2166136261 ^ seed
    for b in key.encode("utf-8"):
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def layout(keys):
    """A seed and slot table with no two keys in one slot."""
    if not keys:
        return 0, []
    size = len(keys)
    while True:
        for seed in range(100000):
            slots = [-1] * size
            ok = True
            for i, k in enumerate(keys):
                s = fnv(k, seed) % size
                if slots[s] != -1:
                    ok = False
                    break
                slots[s] = i
            if ok:
                return seed, slots
        size *= 2


def decode_png(path):
    """RGBA pixels of an 8-bit, non-interlaced RGBA or RGB PNG."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG: " + path)
    pos, idat, hdr = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            hdr = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, ctype, _, _, interlace = hdr
    if depth != 8 or ctype not in (2, 6) or interlace:
        fail("icon must be an 8-bit RGB(A) non-interlaced PNG")
    bpp = 4 if ctype == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * bpp
    prev = bytearray(stride)
    out = bytearray()
    for y in range(height):
        ftype = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if ftype == 1:
                line[i] = (line[i] + a) & 255
            elif ftype == 2:
                line[i] = (line[i] + b) & 255
            elif ftype == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif ftype == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 255
        prev = line
        if bpp == 4:
            out += line
        else:
            for x in range(width):
                out += line[x * 3:x * 3 + 3] + b"\xff"
    return width, height, bytes(out)


def c_bytes(data):
    rows = []
    for i in range(0, len(data), 20):
        rows.append("    " + ", ".join("0x%02x" % b for b in data[i:i + 20]) + ",")
    return "\n".join(rows) if rows else "    0"


def c_string(s):
    return json.dumps(s)  # a JSON string of ASCII is a valid C++ literal


def main():
    settings_path, dist, icon_path, out_path = sys.argv[1:5]
    settings = read_settings(settings_path)

    files = []
    templated = set()
    for root, dirs, names in os.walk(dist):
        dirs.sort()
        for n in sorted(names):
            full = os.path.join(root, n)
            rel = os.path.relpath(full, dist).replace(os.sep, "/")
            with open(full, "rb") as f:
                data = f.read()
            if rel.endswith(".in"):
                rel = rel[:-3]
                data = render_template(data.decode("utf-8"), settings)
                templated.add("/" + rel)
            files.append(("/" + rel, data))
    files.sort()
    # "name" and "name.in" would both be embedded as "name".
    for (a, _), (b, _) in zip(files, files[1:]):
        if a == b:
            fail("%s: both %s and %s.in would be embedded as %s; keep one"
                 % (dist, a[1:], a[1:], a))
    if "/index.html" in templated and len(dict(files)["/index.html"]) >= 200:
        fail("the start page must stay under 200 bytes, but DUSKHOLLOW_SITE_URL %r makes it %d bytes"
             % (settings["SITE_URL"], len(dict(files)["/index.html"])))

    seed, slots = layout([k for k, _ in files])
    width, height, rgba = decode_png(icon_path)

    config = settings.get("UPDATER_CONFIG", "")
    o = []
    o.append("// Generated by cmake/gen_flavour.py; do not edit.")
    o.append('#include "context/context.hpp"\n')
    o.append("namespace dh::context {\nnamespace {\n")
    for i, (key, data) in enumerate(files):
        o.append("const std::uint8_t asset_%d[] = {\n%s\n};" % (i, c_bytes(brotli(data))))
    o.append("\nconst AssetEntry entries[] = {")
    for i, (key, _) in enumerate(files):
        o.append("    {%s, asset_%d}," % (c_string(key), i))
    if not files:
        o.append("    {}")
    o.append("};")
    o.append("const std::int32_t slots[] = {%s};" % (", ".join(map(str, slots)) or "-1"))
    o.append("const std::uint8_t icon_rgba[] = {\n%s\n};" % c_bytes(rgba))
    o.append("// Read through a pointer at run time, so a rewritten code is seen.")
    o.append("const char bundle_marker[] = %s;" % c_string("__VIREO_BUNDLE_TYPE_VAR_" + settings["BUNDLE_TYPE"]))
    o.append("\n}  // namespace\n")
    o.append("const BuildConstants& flavour_constants() {")
    o.append("    static const BuildConstants constants{")
    o.append("        %s," % c_string(settings["SITE_URL"]))
    o.append("        %s," % c_string(settings["UPDATE_ENDPOINT"]))
    o.append("        %s," % c_string(settings["UPDATE_PUBKEY"]))
    o.append("        %s," % ("std::string_view(%s)" % c_string(config) if config else "std::nullopt"))
    o.append("        AssetTable(std::span<const AssetEntry>(entries, %d), slots, %du)," % (len(files), seed))
    o.append("        Icon{%d, %d, icon_rgba}," % (width, height))
    o.append("        std::string_view(bundle_marker, 27),")
    o.append("        %s," % c_string(read_ca(settings.get("UPDATE_CA", ""))))
    o.append("        %s," % ("true" if settings.get("INSTALL_SCOPE") == "perMachine" else "false"))
    required = settings.get("REQUIRE_SIGNED_MANIFEST", "").upper() in ("ON", "1", "TRUE", "YES")
    o.append("        %s," % ("true" if required else "false"))
    o.append("        %s," % c_string(settings.get("UPDATE_NEXT_PUBKEY", "")))
    o.append("    };")
    o.append("    return constants;")
    o.append("}\n")
    o.append("}  // namespace dh::context")

    text = "\n".join(o) + "\n"
    write_if_changed(out_path, text)


if __name__ == "__main__":
    main()
