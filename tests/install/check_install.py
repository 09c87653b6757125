"""Installs the build into a temporary prefix under DESTDIR and checks what lands there: exactly
the program, the desktop entry, the AppStream metadata and the icons, the entry and the metadata
accepted by the desktop's own validators, and every icon of the size its folder names.

    check_install.py BUILD_DIR
Exit status 77: a validator is not installed (the test is skipped)."""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

APP_ID = "io.velto.desktop.wallet"
PREFIX = "/opt/velto-install-check"
SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
EXPECTED = {
    "bin/velto-wallet",
    "lib/velto-wallet/web-extension/libwebshell-payload-sender.so",
    f"share/applications/{APP_ID}.desktop",
    f"share/metainfo/{APP_ID}.metainfo.xml",
    f"share/icons/hicolor/scalable/apps/{APP_ID}.svg",
} | {f"share/icons/hicolor/{n}x{n}/apps/{APP_ID}.png" for n in SIZES}

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what)


def run(argv):
    result = subprocess.run(argv, capture_output=True, text=True)
    return result.returncode, (result.stdout + result.stderr).strip()


def png_header(path):
    """(width, height, bit depth, colour type) from a PNG's IHDR chunk."""
    with open(path, "rb") as f:
        data = f.read(33)
    if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
        return None
    return struct.unpack(">IIBB", data[16:26])


def main():
    build_dir = sys.argv[1]
    for tool, package in (("desktop-file-validate", "desktop-file-utils"), ("appstreamcli", "appstream")):
        if shutil.which(tool) is None:
            print(f"SKIP: {tool} is not installed (Debian package {package})")
            return 77

    destdir = tempfile.mkdtemp(prefix="velto-install-check-")
    try:
        status, output = run(["env", f"DESTDIR={destdir}", "cmake", "--install", build_dir,
                              "--prefix", PREFIX])
        check(status == 0, f"cmake --install failed: {output}")

        # Nothing lands outside DESTDIR + prefix, and nothing but what is expected inside it.
        everything = set()
        for dirpath, _, filenames in os.walk(destdir):
            for name in filenames:
                everything.add(os.path.relpath(os.path.join(dirpath, name), destdir))
        root = os.path.join(destdir, PREFIX.lstrip("/"))
        outside = {p for p in everything if not ("/" + p).startswith(PREFIX + "/")}
        check(not outside, f"installed outside the prefix: {sorted(outside)}")
        installed = {os.path.relpath(os.path.join(destdir, p), root) for p in everything - outside}
        check(installed == EXPECTED, "installed files differ: missing "
              f"{sorted(EXPECTED - installed)}, unexpected {sorted(installed - EXPECTED)}")

        program = os.path.join(root, "bin", "velto-wallet")
        check(os.access(program, os.X_OK), "the program is not executable")

        # desktop-file-validate prints its errors and warnings; it must print nothing at all.
        entry = os.path.join(root, "share", "applications", APP_ID + ".desktop")
        status, output = run(["desktop-file-validate", entry])
        check(status == 0 and output == "", f"desktop-file-validate: {output}")

        metainfo = os.path.join(root, "share", "metainfo", APP_ID + ".metainfo.xml")
        for argv in (["appstreamcli", "validate", "--no-net", "--pedantic", metainfo],
                     ["appstreamcli", "validate-tree", "--no-net", "--pedantic", root]):
            status, output = run(argv)
            print("$", " ".join(argv[:3]), "\n" + output)
            check(status == 0, f"{' '.join(argv[:2])} failed: {output}")
        component = ElementTree.parse(metainfo).getroot()
        check(component.findtext("id") == APP_ID, "the metadata's id is not the application id")
        check(component.findtext("launchable") == APP_ID + ".desktop",
              "the metadata does not launch the installed desktop entry")

        for size in SIZES:
            path = os.path.join(root, "share", "icons", "hicolor", f"{size}x{size}", "apps", APP_ID + ".png")
            if os.path.exists(path):
                header = png_header(path)
                # Colour type 6: RGBA, 8 bits a channel.
                check(header == (size, size, 8, 6), f"{size}x{size} icon is {header}, not {size}x{size} RGBA")
        svg = os.path.join(root, "share", "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")
        if os.path.exists(svg):
            check(ElementTree.parse(svg).getroot().tag == "{http://www.w3.org/2000/svg}svg",
                  "the scalable icon is not an SVG drawing")
    finally:
        shutil.rmtree(destdir, ignore_errors=True)

    print(f"{len(failures)} failure(s)" if failures else "installed tree as expected")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
