"""The application image on a desktop whose C library is older than the image's program needs.

A minimal Debian 11 (glibc 2.31, fresh_root.py with suite bullseye) is entered as an ordinary user,
as in test_fresh_root. The image must end there within seconds with a non-zero status and say, in
one line of words, which GNU C library release it needs and which the system has; nothing of the
dynamic loader's own ("version `GLIBC_2.34' not found") may reach the user, through FUSE or with
FUSE unusable (where it would otherwise unpack itself first). Started from a desktop (a display and
no terminal), it says the same in a dialog of the host's: a stand-in zenity records it.

Needs root (for the namespace), debootstrap and network access to the machine's Debian mirror the
first time (the root is kept under /var/cache), and the image (VELTO_APPIMAGE)."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness.processes import stop_process  # noqa: E402

import fresh_root  # noqa: E402
from test_fresh_root import IMAGE  # noqa: E402

SUITE = "bullseye"
HOST_GLIBC = "2.31"
# Seconds from the image's start to its end that count as "at once" on a loaded machine.
QUICK = 10

INNER = r"""#!/bin/sh
# As the user in the old root: run the image as a user would, note what it printed and its status.
start=$(date +%s%N)
"$1" > /results/seen 2>&1
status=$?
end=$(date +%s%N)
echo "$status $(( (end - start) / 1000000 ))" > /results/status
"""

# A dialog program's stand-in: records its arguments, one a line.
DIALOG = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > /results/dialog
exit 0
"""


def glibc_needed(image):
    """The C library release the image's runtime was told that the program needs (its
    .glibc_needed section), read from the section headers of the ELF part at its head."""
    with open(image, "rb") as f:
        header = f.read(64)
        shoff, = struct.unpack_from("<Q", header, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", header, 0x3A)
        f.seek(shoff)
        table = f.read(shentsize * shnum)
        headers = [struct.unpack_from("<IIQQQQ", table, i * shentsize) for i in range(shnum)]
        f.seek(headers[shstrndx][4])
        names = f.read(headers[shstrndx][5])
        for name, _, _, _, offset, size in headers:
            if names[name:names.index(b"\0", name)] == b".glibc_needed":
                f.seek(offset)
                return f.read(size).rstrip(b"\0").decode()
    raise AssertionError(f"{image} has no .glibc_needed section")


def skip_reason():
    if os.geteuid() != 0:
        return "needs root for the mount namespace and the fresh root"
    if not IMAGE or not os.path.exists(IMAGE):
        return "no application image was built (VELTO_APPIMAGE)"
    for tool in ("debootstrap", "unshare"):
        if not shutil.which(tool):
            return f"{tool} is missing"
    return None


@unittest.skipIf(skip_reason(), skip_reason())
class OldCLibraryTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        start = time.monotonic()
        cls.root = fresh_root.make(suite=SUITE)
        print(f"\n  fresh {SUITE} root {cls.root} ready in {time.monotonic() - start:.0f} s",
              file=sys.stderr)
        cls.needed = glibc_needed(IMAGE)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velto-old-host-run-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.results = os.path.join(self.work, "results")
        os.makedirs(self.results)
        os.chmod(self.results, 0o777)
        with open(os.path.join(self.results, "inner.sh"), "w") as f:
            f.write(INNER)
        os.chmod(os.path.join(self.results, "inner.sh"), 0o755)

    def run_in_root(self, fuse, env=(), binds=()):
        image_dir = os.path.dirname(os.path.abspath(IMAGE))
        argv = ["unshare", "--mount", "--propagation", "private", "--", sys.executable,
                os.path.join(HERE, "enter_root.py"), "--root", self.root,
                "--work", os.path.join(self.work, "ns"), "--bind", f"{image_dir}:/images:ro",
                "--bind", f"{self.results}:/results"]
        argv += [f"--bind={b}" for b in binds] + [f"--env={e}" for e in env]
        if fuse:
            argv.append("--fuse")
        argv += ["--", "/results/inner.sh", "/images/" + os.path.basename(IMAGE)]
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, start_new_session=True)
        self.addCleanup(stop_process, proc)
        out, _ = proc.communicate(timeout=120)
        self.assertEqual(0, proc.returncode, out.decode(errors="replace"))
        with open(os.path.join(self.results, "status")) as f:
            status, milliseconds = map(int, f.read().split())
        with open(os.path.join(self.results, "seen"), errors="replace") as f:
            seen = f.read()
        return status, milliseconds, seen

    def expected_message(self):
        return (f"This application needs the GNU C library {self.needed} or later; this system has "
                f"{HOST_GLIBC}. Update the system to a newer release to run it.")

    def test_the_root_has_the_old_c_library(self):
        libc = os.path.realpath(os.path.join(self.root, "lib/x86_64-linux-gnu/libc.so.6"))
        self.assertEqual(f"libc-{HOST_GLIBC}.so", os.path.basename(libc))
        # The image needs more than that, or this test would prove nothing.
        self.assertGreater([int(n) for n in self.needed.split(".")], [2, 31])

    def test_says_in_words_which_c_library_it_needs_and_ends(self):
        for fuse in (True, False):
            with self.subTest(fuse=fuse):
                status, milliseconds, seen = self.run_in_root(fuse)
                self.assertNotEqual(0, status, seen)
                self.assertLess(milliseconds, QUICK * 1000, seen)
                self.assertEqual([self.expected_message()], seen.splitlines())
                self.assertNotRegex(seen, re.compile("GLIBC_2\\."))

    def test_a_desktop_start_shows_it_in_a_dialog(self):
        tools = os.path.join(self.work, "tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "zenity"), "w") as f:
            f.write(DIALOG)
        os.chmod(os.path.join(tools, "zenity"), 0o755)
        status, _, seen = self.run_in_root(True, env=["DISPLAY=:97"],
                                           binds=[f"{tools}:/usr/local/bin:ro"])
        self.assertNotEqual(0, status, seen)
        self.assertEqual([self.expected_message()], seen.splitlines())
        with open(os.path.join(self.results, "dialog")) as f:
            self.assertEqual(["--error", "--no-markup", "--title", os.path.basename(IMAGE), "--text",
                              self.expected_message()], f.read().splitlines())


if __name__ == "__main__":
    unittest.main()
