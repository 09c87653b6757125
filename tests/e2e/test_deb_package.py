"""The Debian package end to end: built by tools/package, free of lintian errors, installed with
apt-get, started the way the desktop starts it (the Exec line of the installed desktop entry), and
removed without leaving a file behind.

Installing is system-wide, so the test runs only as root, holds a machine-wide lock while the
package is installed (two checkouts may run their suites at once), and removes the package even
when a step fails. A stamp file marks an install of this test, so that a package left behind by a
killed run is removed by the next one, while a package installed by anyone else is never touched."""

import contextlib
import fcntl
import os
import shutil
import subprocess
import time
import unittest

from harness import desktop_entry, shell
from harness.launch import SYSTEM_PATH, launch
from harness.pages import page
from harness.testing import ShellTestCase

APP_ID = "io.velto.desktop.wallet"
PACKAGE = "velto-wallet"
ENTRY = f"/usr/share/applications/{APP_ID}.desktop"
LOCK = os.path.join("/run/lock" if os.path.isdir("/run/lock") else "/tmp", "velto-e2e-deb-package.lock")
STAMP = "/var/lib/velto-e2e-deb-package.installed"
APT = ["apt-get", "-y", "-o", "DPkg::Lock::Timeout=600"]
TOOLS = ("apt-get", "dpkg", "dpkg-deb", "dpkg-shlibdeps", "lintian", "strip")

WALLET = page(script="""
window.__VELTO_SHELL__.invoke('app.packagingType', {}).then(
    function (value) { __e2eReport('packaging', ['ok', value]); },
    function (error) { __e2eReport('packaging', ['err', String(error)]); });
""")


def _missing():
    if os.geteuid() != 0:
        return "installing a package needs root"
    absent = [tool for tool in TOOLS if shutil.which(tool) is None]
    return f"not installed: {', '.join(absent)} (Debian packages apt, dpkg-dev, lintian, binutils)" if absent else None


def _installed():
    result = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return result.returncode == 0 and "installed" in result.stdout.split()


def _apt(*args):
    result = subprocess.run(APT + list(args), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})
    if result.returncode != 0:
        raise AssertionError(f"apt-get {' '.join(args)} failed ({result.returncode}):\n"
                             + result.stdout[-3000:] + result.stderr[-3000:])


def _purge():
    if _installed() or subprocess.run(["dpkg-query", "-W", PACKAGE], capture_output=True).returncode == 0:
        _apt("purge", PACKAGE)
    with contextlib.suppress(FileNotFoundError):
        os.unlink(STAMP)


@contextlib.contextmanager
def _machine_lock(timeout=1200):
    with open(LOCK, "w") as lock:
        deadline = time.monotonic() + timeout
        while True:
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"{LOCK} still held by another run after {timeout} s")
                time.sleep(0.5)
        yield


def _package_paths(deb):
    listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", deb], capture_output=True, check=True).stdout
    names = subprocess.run(["tar", "-t"], input=listing, capture_output=True, check=True).stdout.decode()
    return sorted({os.path.normpath("/" + name) for name in names.splitlines()} - {"/"})


@unittest.skipIf(_missing(), _missing())
class DebPackageTest(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        work = os.path.join(shell.cache_dir(), "deb-package")
        result = subprocess.run(
            [os.path.join(shell.source_dir(), "tools", "package"), "deb", "--build-dir",
             os.path.join(work, "build"), "--output-dir", os.path.join(work, "dist")],
            stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError("tools/package deb failed:\n" + result.stdout[-4000:] + result.stderr[-4000:])
        cls.deb = result.stdout.strip().splitlines()[-1]

    def test_lintian_finds_no_error(self):
        result = subprocess.run(["lintian", "--fail-on", "error", self.deb], capture_output=True, text=True)
        print(result.stdout + result.stderr)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)
        self.assertNotIn("E: ", result.stdout)

    def test_control_fields(self):
        fields = subprocess.run(["dpkg-deb", "-f", self.deb], capture_output=True, text=True,
                                check=True).stdout
        control = dict(line.split(": ", 1) for line in fields.splitlines() if ": " in line)
        self.assertEqual(PACKAGE, control["Package"])
        self.assertEqual("1.0.0", control["Version"])
        self.assertIn("xdg-utils", [d.strip().split(" ")[0] for d in control["Depends"].split(",")])
        self.assertIn("libwebkit2gtk-4.1-0", control["Depends"])
        self.assertEqual("speech-dispatcher", control["Recommends"])
        for name in ("Architecture", "Maintainer", "Section", "Description"):
            self.assertTrue(control.get(name), name)

    def test_install_start_from_the_desktop_entry_and_remove(self):
        # Cleanups run last first: the program is stopped, the package removed, then the lock freed.
        self.enterContext(_machine_lock())
        # Left behind by a run of this test that was killed: remove it first.
        if os.path.exists(STAMP):
            _purge()
        if _installed():
            self.skipTest(f"a {PACKAGE} package is installed on this machine; the test would replace it")
        paths = _package_paths(self.deb)
        existed = {path for path in paths if os.path.lexists(path)}
        with open(STAMP, "w") as f:
            f.write(self.deb + "\n")
        self.addCleanup(_purge)
        _apt("install", "--no-install-recommends", os.path.abspath(self.deb))
        self.assertTrue(_installed())

        entry = desktop_entry.read(ENTRY)
        argv = desktop_entry.exec_argv(entry["Exec"])
        self.assertEqual(1, len(argv), entry["Exec"])
        program = shutil.which(argv[0], path=SYSTEM_PATH)
        self.assertEqual(f"/usr/bin/{PACKAGE}", program)

        self.server.page("/app/wallet", WALLET)
        run = launch(program, self.display, self.profile(), self.server)
        self.addCleanup(run.stop)
        self.assertEqual(["ok", "deb"], self.server.wait_report("packaging", timeout=60).value)
        window = run.wait_window()
        self.assertEqual([entry["StartupWMClass"]] * 2, window.wm_class())
        self.assertEqual(APP_ID + ".desktop", os.path.basename(ENTRY))
        window.close()
        self.assertEqual(0, run.wait_exit(30), run.stderr())

        _purge()
        self.assertFalse(_installed())
        left = [path for path in paths if path not in existed and os.path.lexists(path)]
        self.assertEqual([], left, "left behind after removal")


if __name__ == "__main__":
    unittest.main()
