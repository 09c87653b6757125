"""The application image on the other desktops people have, entered as in test_fresh_root.py.

Fresh Debian 13 (trixie) and Debian unstable (sid) roots, with what a desktop has without the web
engine and with the engine's sandbox (bubblewrap and its bus proxy): in each, as an ordinary user
on an Xvfb display, the image loads its https panel, whose commands answer, and web content runs
under bwrap; through FUSE and by extraction. In the Debian 13 root also in a session with only a
Wayland socket (a headless weston on this machine, bound into the user's runtime directory), a
session bus and no DISPLAY: the toolkit draws the window's title bar itself there, from PNG icons
that the image must be able to read on a host without a MIME database.

Without starting anything, in each root (Debian 12 too): every library the image leaves to the
host is there, and where the root's graphics drivers link a library that the image bundles (they
get the image's copy, since a library is loaded once by its soname), that copy defines every symbol
they take from it.

And an extracted image (--appimage-extract) whose AppRun is started by itself, in the Debian 12 root
with the sandbox, shows the panel.

Needs what test_fresh_root.py needs, and weston for the Wayland session."""

import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import fresh_root
# The module, not its names: its test classes would run here too.
import test_fresh_root as fresh

sys.path.insert(0, os.path.join(fresh.HERE, "..", "e2e"))
from harness import wayland  # noqa: E402
from harness.waiting import wait_until  # noqa: E402

APP_ID = "io.velto.desktop.wallet"
MULTIARCH = "usr/lib/x86_64-linux-gnu"
# The graphics stack's files in a root: the front ends and the drivers they load.
DRIVER_PATTERNS = ("libEGL*.so.*", "libGL*.so.*", "libgbm.so.*", "libgallium*.so", "dri/*.so",
                   "gbm/*.so", "libvulkan_*.so")
NO_PIXBUF = "Could not load a pixbuf"
NO_BUS = "no session bus"
WAYLAND_DEBUG_LINE = re.compile(r"^\[\s*[\d.:]+\] ")


def image_name():
    return os.path.basename(fresh.IMAGE)


class RunChecks:
    """What the tests here check of one run in a root (with FreshRootCase's helpers). The waits for
    the window and the panel fail as soon as the image has ended, with its output."""

    def enter(self, *args, **kwargs):
        self.running = super().enter(*args, **kwargs)
        return self.running

    def logs(self):
        """The ends of the run's output, without the Wayland client's protocol lines."""
        parts = []
        for name in ("enter.log", "results/app.log"):
            try:
                with open(os.path.join(self.work, name), errors="replace") as f:
                    lines = [line for line in f if not WAYLAND_DEBUG_LINE.match(line)]
            except OSError:
                continue
            parts.append(f"--- {name}\n" + "".join(lines)[-3000:])
        return "\n".join(parts)

    def assert_running(self):
        if self.running.poll() is not None or os.path.exists(os.path.join(self.results, "status")):
            raise AssertionError("the image ended before it showed its panel\n" + self.logs())

    def wait_window(self, proc, known=()):
        def window():
            self.assert_running()
            windows = [w for w in self.display.client_windows() if w not in known]
            return windows[0] if windows else None
        return wait_until(window, timeout=90, what="the image's window\n")

    def wait_panel(self, count=1):
        def shown():
            self.assert_running()
            return len([r for r in self.server.reports if r.name == "panel"]) >= count
        wait_until(shown, timeout=90, what="the panel's report")
        super().wait_panel(count)

    def script(self, name, text):
        """A script in the results directory, which the root sees as /results/NAME."""
        with open(os.path.join(self.results, name), "w") as f:
            f.write("#!/bin/sh\n" + text)
        os.chmod(os.path.join(self.results, name), 0o755)
        return "/results/" + name

    def program_and_web(self, proc):
        """(program pid, [web process pids]) of the run, once both are there."""
        def found():
            f = self.image_processes(proc)
            return f if f["web"] and "program" in f else None
        f = wait_until(found, timeout=60, what="the program's web process\n" + self.logs())
        return f["program"], f["web"]

    def assert_sandboxed(self, program, web):
        for pid in web:
            self.assertNotEqual(os.readlink(f"/proc/{program}/ns/pid"),
                                os.readlink(f"/proc/{pid}/ns/pid"), f"web process {pid}")
            self.assertEqual("/usr/bin/bwrap", fresh.argv0(fresh.parent(pid)), f"web process {pid}")

    def assert_clean_log(self):
        log = self.read("app.log")
        for text in (fresh.NO_SANDBOX, NO_PIXBUF, "Gtk:ERROR", "error while loading shared"):
            self.assertNotIn(text, log)
        return log


class OtherHostCase(RunChecks, fresh.FreshRootCase):
    """Runs the image in the sandbox root of `suite` (a desktop has the engine's sandbox)."""

    suite = fresh_root.SUITE

    @classmethod
    def setUpClass(cls):
        # Not FreshRootCase's: that one makes the Debian 12 roots.
        super(fresh.FreshRootCase, cls).setUpClass()
        cls.root = cls.sandbox_root = fresh_root.make(extra=fresh_root.SANDBOX_PACKAGES,
                                                      suite=cls.suite)
        wrong = fresh_root.check(cls.root)
        if wrong:
            raise AssertionError(f"the fresh {cls.suite} root holds packages it must not: {wrong}")
        fresh.start_display_and_server(cls)


class StartsThere:
    """Through FUSE and by extraction, sandboxed, on the X11 display (start_and_close of the Debian
    12 tests, in this class's root)."""

    def test_starts_through_fuse(self):
        log = fresh.FreshRootTest.start_and_close(self, fuse=True, sandboxed=True)
        self.assertNotIn("FUSE is not usable", log)
        self.assert_clean_log()

    def test_starts_by_extraction_when_fuse_is_unusable(self):
        log = fresh.FreshRootTest.start_and_close(self, fuse=False, sandboxed=True)
        self.assertIn("FUSE is not usable", log)
        self.assert_clean_log()


@unittest.skipIf(fresh.skip_reason(), fresh.skip_reason())
class TrixieTest(StartsThere, OtherHostCase):
    suite = "trixie"


@unittest.skipIf(fresh.skip_reason(), fresh.skip_reason())
class SidTest(StartsThere, OtherHostCase):
    suite = "sid"


def wayland_skip_reason():
    return fresh.skip_reason() or (None if wayland.available() else "weston is missing")


@unittest.skipIf(wayland_skip_reason(), wayland_skip_reason())
class TrixieWaylandTest(OtherHostCase):
    """Only a Wayland compositor, as a GNOME session gives it: no X server, no DISPLAY."""

    suite = "trixie"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.compositor = wayland.Compositor().start()
        cls.addClassCleanup(cls.compositor.stop)
        # The compositor runs as root here; the user in the root must be able to connect.
        os.chmod(cls.compositor.socket_path, 0o666)

    def session_options(self):
        # WAYLAND_DEBUG: the client's requests, which show the window it made.
        return ["--wayland", self.compositor.socket_path, "--env", "WAYLAND_DISPLAY=wayland-0",
                "--env", "WAYLAND_DEBUG=1"]

    def test_shows_the_panel_in_a_wayland_session(self):
        self.serve_panel()
        # A session bus of its own, as a desktop session has one.
        command = self.script("session.sh", f'exec dbus-run-session -- /images/{image_name()}\n')
        proc = self.enter(fuse=True, command=command)
        self.wait_panel()
        program, web = self.program_and_web(proc)
        self.assertNotIn("DISPLAY", fresh.environment_of(program))
        self.assert_sandboxed(program, web)
        # Ended as a desktop ends it at logout; it ends with 0 (an abort at the first drawing of
        # the title bar would not).
        os.kill(program, signal.SIGTERM)
        self.finish(proc)
        log = self.assert_clean_log()
        self.assertNotIn(NO_BUS, log)
        self.assertIn(f'set_app_id("{APP_ID}")', log)


def needed(path):
    out = subprocess.run(["objdump", "-p", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"^\s*NEEDED\s+(\S+)$", out, re.M)


def dynamic_symbols(path):
    """(undefined, defined) dynamic symbols of an ELF file, as (name, version) pairs; the version is
    empty for an unversioned symbol."""
    out = subprocess.run(["objdump", "-T", path], capture_output=True, text=True, check=True).stdout
    undefined, defined = set(), set()
    for line in out.splitlines():
        m = re.match(r"^[0-9a-f]+ .{7} (\S+)\s+[0-9a-f]+\s+(?:\(?([^\s)]*)\)?\s+)?(\S+)$", line)
        if not m:
            continue
        section, version, name = m.groups()
        version = "" if version in (None, "Base") else version
        (undefined if section == "*UND*" else defined).add((name, version))
    return undefined, defined


def defines(symbols, name, version):
    return any(n == name and (not version or v == version) for n, v in symbols)


def host_library(root, soname):
    for directory in (MULTIARCH, "lib/x86_64-linux-gnu", "usr/lib64", "lib64"):
        path = os.path.join(root, directory, soname)
        if os.path.exists(path):
            return os.path.realpath(path)
    return None


def elf_files(tree):
    found = []
    for dirpath, _, filenames in os.walk(tree):
        for name in filenames:
            path = os.path.join(dirpath, name)
            if not os.path.islink(path) and is_elf(path):
                found.append(path)
    return found


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


@unittest.skipIf(fresh.skip_reason(), fresh.skip_reason())
@unittest.skipUnless(shutil.which("objdump") and shutil.which("unsquashfs"),
                     "objdump (binutils) or unsquashfs (squashfs-tools) missing")
class HostLibrariesTest(unittest.TestCase):
    """What the image leaves to each host is there; what it bundles serves the host's drivers."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.roots = {suite: fresh_root.make(extra=fresh_root.SANDBOX_PACKAGES, suite=suite)
                     for suite in ("bookworm", "trixie", "sid")}
        cls.scratch = tempfile.mkdtemp(prefix="velto-other-hosts-")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, True)
        offset = subprocess.run([fresh.IMAGE, "--appimage-offset"], capture_output=True, text=True,
                                check=True, timeout=30).stdout.strip()
        cls.tree = os.path.join(cls.scratch, "tree")
        subprocess.run(["unsquashfs", "-q", "-n", "-o", offset, "-d", cls.tree, fresh.IMAGE],
                       check=True, stdout=subprocess.DEVNULL, timeout=300)
        cls.lib = os.path.join(cls.tree, "usr", "lib")
        cls.bundled = set(os.listdir(cls.lib))

    def test_every_library_left_to_the_host_is_there(self):
        wanted = set()
        for path in elf_files(self.tree):
            wanted.update(needed(path))
        left = sorted(wanted - self.bundled)
        self.assertIn("libc.so.6", left)
        for suite, root in self.roots.items():
            with self.subTest(suite=suite):
                self.assertEqual([], [s for s in left if not host_library(root, s)])

    def test_bundled_libraries_define_what_the_hosts_drivers_take_from_them(self):
        for suite, root in self.roots.items():
            with self.subTest(suite=suite):
                drivers = [path for pattern in DRIVER_PATTERNS
                           for path in glob.glob(os.path.join(root, MULTIARCH, pattern))
                           if not os.path.islink(path)]
                self.assertTrue(drivers, f"no graphics drivers in the {suite} root")
                served, missing, seen = set(), [], set()
                todo = [os.path.realpath(p) for p in drivers]
                # The drivers' closure in the root, down to the libraries the image bundles.
                while todo:
                    path = todo.pop()
                    if path in seen:
                        continue
                    seen.add(path)
                    undefined = None
                    for soname in needed(path):
                        theirs = host_library(root, soname)
                        if soname not in self.bundled:
                            if theirs:
                                todo.append(theirs)
                            continue
                        served.add(soname)
                        if undefined is None:
                            undefined = dynamic_symbols(path)[0]
                        ours = dynamic_symbols(os.path.join(self.lib, soname))[1]
                        host_defined = dynamic_symbols(theirs)[1] if theirs else set()
                        missing += [f"{os.path.basename(path)}: {name}@{version or '-'} of {soname}"
                                    for name, version in sorted(undefined)
                                    if defines(host_defined, name, version)
                                    and not defines(ours, name, version)]
                print(f"\n  {suite}: the drivers get the image's {sorted(served)}", end="",
                      file=sys.stderr)
                self.assertEqual([], missing)


@unittest.skipIf(fresh.skip_reason(), fresh.skip_reason())
class ExtractedAppRunTest(RunChecks, fresh.FreshRootCase):
    """Where FUSE is missing, the user extracts the image and starts its AppRun."""

    def test_apprun_of_an_extracted_image_started_by_itself_shows_the_panel(self):
        self.serve_panel()
        command = self.script("extracted.sh", f"""set -e
cd "$HOME"
/images/{image_name()} --appimage-extract > /dev/null
exec squashfs-root/AppRun
""")
        proc = self.enter(fuse=False, root=self.sandbox_root, command=command)
        window = self.wait_window(proc)
        self.wait_panel()
        program, web = self.program_and_web(proc)
        self.assert_sandboxed(program, web)
        environment = fresh.environment_of(program)
        self.assertEqual("/home/desktop/squashfs-root", environment.get("APPDIR"))
        self.assertEqual("/home/desktop", environment.get("OWD"))
        self.assertNotIn("APPIMAGE", environment)
        window.close()
        self.finish(proc)
        self.assert_clean_log()


if __name__ == "__main__":
    unittest.main()
