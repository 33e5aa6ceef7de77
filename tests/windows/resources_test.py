#!/usr/bin/env python3
"""Reads the resources back from the built Windows program file.

    resources_test.py PROGRAM.exe

wrestool (icoutils) takes the resources out of the file; the version
information, the manifest and the icon group are then read here, and
icotool lists the icon group as a second reader. Exits non-zero with the
failed checks listed.
"""
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
import zlib

FAILURES = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        FAILURES.append(what)


def wrestool(exe, *args):
    return subprocess.run(["wrestool", *args, exe], check=True, capture_output=True).stdout


# ---------------------------------------------------------------- version information

def align4(p):
    return (p + 3) & ~3


def read_wstr(buf, p):
    end = p
    while buf[end:end + 2] != b"\0\0":
        end += 2
    return buf[p:end].decode("utf-16-le"), end + 2


def version_node(buf, off):
    """(key, type, value bytes, children) of one VS_VERSIONINFO node."""
    length, value_length, kind = struct.unpack_from("<HHH", buf, off)
    end = off + length
    key, p = read_wstr(buf, off + 6)
    p = align4(p)
    size = value_length * 2 if kind == 1 else value_length  # text values count UTF-16 units
    value = buf[p:p + size]
    p = align4(p + size)
    children = []
    while p < end:
        child, child_end = version_node(buf, p)
        children.append(child)
        p = align4(child_end)
    return (key, kind, value, children), end


def check_version(exe):
    (key, _, fixed, children), _ = version_node(wrestool(exe, "-x", "--raw", "--type=16", "--name=1"), 0)
    check(key == "VS_VERSION_INFO", "version resource VS_VERSION_INFO")
    fields = struct.unpack_from("<13I", fixed)
    check(fields[0] == 0xFEEF04BD, "fixed file information signature")
    check(fields[2:6] == (0x00010001, 0x00000000, 0x00010001, 0x00000000),
          "numeric file and product version 1.1.0.0")
    check(fields[8] == 0x00040004 and fields[9] == 1, "an application for Windows NT")

    blocks = {child[0]: child for child in children}
    check(set(blocks) == {"StringFileInfo", "VarFileInfo"}, "StringFileInfo and VarFileInfo")
    tables = blocks["StringFileInfo"][3]
    check([t[0] for t in tables] == ["000004b0"], "one string table, language neutral, Unicode")
    strings = {k: v.decode("utf-16-le").rstrip("\0") for k, _, v, _ in tables[0][3]}
    check(strings == {"CompanyName": "vexo", "FileDescription": "dedu", "FileVersion": "1.1.0",
                      "ProductName": "dedu", "ProductVersion": "1.1.0"}, "version strings: %r" % strings)
    translation = {k: v for k, _, v, _ in blocks["VarFileInfo"][3]}.get("Translation")
    check(translation == struct.pack("<HH", 0, 1200), "translation 0x0000, 1200")


# ---------------------------------------------------------------- manifest

def check_manifest(exe):
    root = ET.fromstring(wrestool(exe, "-x", "--raw", "--type=24", "--name=1"))
    ns = {"a": "urn:schemas-microsoft-com:asm.v1"}
    ids = root.findall("a:dependency/a:dependentAssembly/a:assemblyIdentity", ns)
    common = [i.attrib for i in ids if i.get("name") == "Microsoft.Windows.Common-Controls"]
    check(len(common) == 1, "manifest depends on the common controls")
    if common:
        check(common[0].get("version") == "6.0.0.0" and common[0].get("type") == "win32" and
              common[0].get("publicKeyToken") == "6595b64144ccf1df", "common controls version 6.0.0.0")


# ---------------------------------------------------------------- icon

def png_pixels(data):
    """(width, height, rows of RGBA tuples) of an 8-bit RGBA PNG."""
    check(data[:8] == b"\x89PNG\r\n\x1a\n", "icon image is a PNG")
    p, idat = 8, b""
    while p < len(data):
        n, kind = struct.unpack_from(">I4s", data, p)
        body = data[p + 8:p + 8 + n]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack_from(">IIBB", body)
            check(depth == 8 and colour == 6, "icon image is 8-bit RGBA")
        elif kind == b"IDAT":
            idat += body
        p += 12 + n
    raw = zlib.decompress(idat)
    stride = width * 4
    rows, prev = [], bytearray(stride)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b = prev[i]
            c = prev[i - 4] if i >= 4 else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(width)])
        prev = line
    return width, height, rows


def check_icon(exe):
    listing = wrestool(exe, "-l").decode()
    check("--type=14 --name=32512 --language=0" in listing, "icon group 32512, language neutral")
    ico = wrestool(exe, "-x", "--type=14", "--name=32512")
    _, kind, count = struct.unpack_from("<HHH", ico)
    check(kind == 1, "icon group holds icons")
    sizes = []
    for i in range(count):
        w, h, _, _, _, bpp, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        width, height, rows = png_pixels(ico[offset:offset + size])
        side = w or 256
        check((width, height) == (side, side) and bpp == 32, "entry %d is %dx%d at 32 bits" % (i, side, side))
        sizes.append(side)
        mid = side // 2
        check(rows[0][0][3] < 16 and rows[-1][-1][3] < 16, "%d: transparent corners" % side)
        check(rows[mid][mid] == (255, 255, 255, 255), "%d: white disc in the centre" % side)
        check(rows[mid][side * 3 // 10] == (0x16, 0xA0, 0x85, 255), "%d: #16A085 body" % side)
    check(sizes == [16, 24, 32, 48, 64, 128, 256], "seven sizes 16 to 256: %r" % sizes)

    with tempfile.NamedTemporaryFile(suffix=".ico") as f:
        f.write(ico)
        f.flush()
        listed = subprocess.run(["icotool", "-l", f.name], check=True, capture_output=True).stdout.decode()
    widths = [int(part.split("=")[1]) for part in listed.split() if part.startswith("--width=")]
    check(widths == [16, 24, 32, 48, 64, 128, 256], "icotool lists the seven sizes")


def main():
    exe = sys.argv[1]
    check_version(exe)
    check_manifest(exe)
    check_icon(exe)
    if FAILURES:
        sys.exit("%d checks failed" % len(FAILURES))


if __name__ == "__main__":
    main()
