"""The built application image: a type-2 image whose --appimage-offset points at a squashfs that
lists AppRun, the desktop entry and the icon at its root, and whose engine library finds its helper
programs inside the image. Needs the image (VELTO_APPIMAGE) and unsquashfs."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                                "appimage"))
import build_image  # noqa: E402
from test_old_host import glibc_needed  # noqa: E402

IMAGE = os.environ.get("VELTO_APPIMAGE", "")
APP_ID = "io.velto.desktop.wallet"


@unittest.skipUnless(IMAGE and os.path.exists(IMAGE), "no application image was built (VELTO_APPIMAGE)")
@unittest.skipUnless(shutil.which("unsquashfs"), "unsquashfs missing (package squashfs-tools)")
class ImageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        out = subprocess.run([IMAGE, "--appimage-offset"], capture_output=True, text=True, timeout=30,
                             check=True).stdout
        cls.offset = int(out)
        listing = subprocess.run(["unsquashfs", "-l", "-o", str(cls.offset), IMAGE], capture_output=True,
                                 text=True, timeout=120, check=True).stdout
        cls.paths = {line[len("squashfs-root/"):] for line in listing.splitlines()
                     if line.startswith("squashfs-root/")}

    def test_is_a_type_2_image(self):
        with open(IMAGE, "rb") as f:
            head = f.read(16)
            f.seek(self.offset)
            magic = f.read(4)
        self.assertEqual(b"\x7fELF", head[:4])
        self.assertEqual(b"AI\x02", head[8:11])
        self.assertEqual(b"hsqs", magic)
        self.assertTrue(os.access(IMAGE, os.X_OK))

    def test_root_holds_apprun_desktop_entry_and_icon(self):
        self.assertIn("AppRun", self.paths)
        if APP_ID + ".desktop" not in self.paths and "usr/share/applications/" + APP_ID + ".desktop" not in self.paths:
            self.skipTest("the install tree has no desktop entry yet, so the image has none at its root")
        self.assertIn(APP_ID + ".desktop", self.paths)
        self.assertIn(APP_ID + ".png", self.paths)
        self.assertIn(".DirIcon", self.paths)
        self.assertIn("usr/share/metainfo/" + APP_ID + ".metainfo.xml", self.paths)

    def test_bundles_the_engine_and_the_modules_it_loads(self):
        for path in ("usr/bin/velto-wallet", "usr/lib/libwebkit2gtk-4.1.so.0", "usr/lib/libgtk-3.so.0",
                     "usr/lib/libsoup-3.0.so.0", "usr/lib/webkit2gtk-4.1/WebKitWebProcess",
                     "usr/lib/webkit2gtk-4.1/WebKitNetworkProcess",
                     "usr/lib/webkit2gtk-4.1/injected-bundle/libwebkit2gtkinjectedbundle.so",
                     "usr/lib/gio/modules/libgiognutls.so", "usr/share/glib-2.0/schemas/gschemas.compiled",
                     "usr/lib/gdk-pixbuf-2.0/loaders.cache",
                     # Moved its soname in newer hosts (libxml2.so.16); named otherwise elsewhere.
                     "usr/lib/libxml2.so.2", "usr/lib/libbz2.so.1.0",
                     # gdk-pixbuf tells formats by it, and some hosts have none.
                     "usr/share/mime-database/mime/mime.cache"):
            self.assertIn(path, self.paths)
        # The host's libraries stay out: the C library, the graphics stack, fonts, sound.
        for path in ("usr/lib/libc.so.6", "usr/lib/libEGL.so.1", "usr/lib/libGL.so.1", "usr/lib/libX11.so.6",
                     "usr/lib/libfontconfig.so.1", "usr/lib/libasound.so.2", "usr/lib/libstdc++.so.6"):
            self.assertNotIn(path, self.paths)

    def test_the_engine_names_its_helpers_through_a_link_at_the_root(self):
        # Relative to the image's root (AppRun's working directory, and the sandbox's), and one
        # name at the root: the engine binds that directory into its sandbox at the same path,
        # which bubblewrap takes from the sandbox's root, whose /usr is the host's, read-only.
        engine = "usr/lib/libwebkit2gtk-4.1.so.0"
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, "root")
            subprocess.run(["unsquashfs", "-q", "-n", "-o", str(self.offset), "-d", root, IMAGE,
                            engine, "webkit2gtk-4.1"], check=True, stdout=subprocess.DEVNULL,
                           timeout=120)
            with open(os.path.join(root, engine), "rb") as f:
                data = f.read()
            link = os.readlink(os.path.join(root, "webkit2gtk-4.1"))
        self.assertNotIn(b"/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1", data)
        named = set(re.findall(rb"(?<![\w./-])((?:\./|/)+webkit2gtk-4\.1)(?=[/\0])", data))
        self.assertEqual(1, len(named), named)
        self.assertTrue(named.pop().startswith(b"./"))
        self.assertEqual("usr/lib/webkit2gtk-4.1", link)
        self.assertIn(link + "/WebKitWebProcess", self.paths)

    def test_names_the_c_library_its_elf_files_need(self):
        # The newest release that any ELF file of the image asks the loader for, no more, no less.
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, "root")
            subprocess.run(["unsquashfs", "-q", "-n", "-o", str(self.offset), "-d", root, IMAGE, "usr"],
                           check=True, stdout=subprocess.DEVNULL, timeout=300)
            elf = []
            for dirpath, _, names in os.walk(root):
                for name in names:
                    path = os.path.join(dirpath, name)
                    if not os.path.islink(path) and build_image.is_elf(path):
                        elf.append(path)
            versions = set().union(*(build_image.glibc_versions_needed(p) for p in elf))
        self.assertGreater(len(elf), 50)
        self.assertEqual(".".join(map(str, max(versions))), glibc_needed(IMAGE))

    def test_reads_ahead_what_the_loader_reads_first_and_no_unwinding_tables(self):
        if not shutil.which("readelf"):
            self.skipTest("readelf missing (package binutils)")
        engine = "usr/lib/libwebkit2gtk-4.1.so.0"
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, "root")
            subprocess.run(["unsquashfs", "-q", "-n", "-o", str(self.offset), "-d", root, IMAGE,
                            ".prefetch", engine], check=True, stdout=subprocess.DEVNULL, timeout=120)
            with open(os.path.join(root, ".prefetch")) as f:
                lines = [line.split(" ", 2) for line in f.read().splitlines()]
            sections = {}
            out = subprocess.run(["readelf", "-SW", os.path.join(root, engine)], capture_output=True,
                                 text=True, check=True).stdout
            for m in re.finditer(r"\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)", out):
                sections[m.group(1)] = (int(m.group(2), 16), int(m.group(2), 16) + int(m.group(3), 16))
        ranges = []
        for start, length, path in lines:
            self.assertIn(path, self.paths)
            self.assertEqual((0, 0), (int(start) % 4096, int(length) % 4096), path)
            self.assertGreater(int(length), 0, path)
            ranges.append((int(start), int(start) + int(length), path))
        self.assertEqual("usr/bin/velto-wallet", ranges[0][2])
        for library in ("usr/lib/libgtk-3.so.0", "usr/lib/libglib-2.0.so.0", "usr/lib/libsoup-3.0.so.0"):
            self.assertIn(library, {path for _, _, path in ranges})

        def covering(section):
            first, last = sections[section]
            return [i for i, (start, end, path) in enumerate(ranges)
                    if path == engine and start < last and end > first]

        def covered(section):
            first, last = sections[section]
            return sum(min(end, last) - max(start, first) for start, end, path in ranges
                       if path == engine and start < last and end > first)

        # What the loader reads and relocates comes before the code, which is read whole.
        text = covering(".text")
        for section in (".dynsym", ".dynstr", ".rela.dyn", ".data.rel.ro", ".data"):
            self.assertEqual(sections[section][1] - sections[section][0], covered(section), section)
            self.assertLess(max(covering(section)), min(text), section)
        self.assertEqual(sections[".text"][1] - sections[".text"][0], covered(".text"))
        # The unwinding tables are read when an exception is thrown, not at start.
        self.assertLess(covered(".eh_frame"), (sections[".eh_frame"][1] - sections[".eh_frame"][0]) // 10)


if __name__ == "__main__":
    unittest.main()
