"""An update that sticks, and never goes back: the application image in a folder of the user's own,
in the fresh Debian root as an ordinary user (test_fresh_root.py's way of entering it).

The image of 1.0.0, built with the publisher's key as its trust root (build_signed.py), is started
from ~/Applications. An older image and an older package, signed by the same key
(build_versions.py), are refused with both versions named and nothing started; a newer image is
handed over, and once it runs the user's file is the new image (same path, same owner, executable),
nothing else is left in that folder, and the next start from that path shows the new version. A
signed newer image that cannot start (an invalid panel address) is handed over and ends, and the
user's file still starts the old version. From a folder the user cannot write, the handover goes
on: the new version runs, says in a bar of its window why it could not take the file's place (a
screenshot is kept in VELTO_E2E_OUTPUT_DIR), and the file is untouched.

Needs what test_fresh_root.py's signed tests need, and the images of build_versions.py
(VELTO_APPIMAGE_SIGNING_DIR/versions)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness.pages import Response, page  # noqa: E402
from harness.processes import stop_process  # noqa: E402
from harness.waiting import wait_until  # noqa: E402

import test_fresh_root as fresh  # noqa: E402

VERSIONS_DIR = os.path.join(fresh.SIGNING_DIR, "versions")
USER = 1000
HOME = "/home/desktop"
IMAGE_NAME = "Velto-wallet-1.0.0-x86_64.AppImage"
OLDER = "the update is older than this version (1.0.0): 0.9.0"
NOT_REPLACED = "could not take the place"

# The page reports its panel and the program's version, its height whenever it changes (a bar
# above the page takes room from it), then streams the updates as test_fresh_root.py's page does.
PANEL_JS = ("{packagingType: await api.invoke('app.packagingType'), name: await api.invoke('app.name'), "
            "version: await api.invoke('app.version')}")
HEIGHT_JS = """
  var height = 0;
  function reportHeight() {
    if (window.innerHeight !== height) {
      height = window.innerHeight;
      __e2eReport('height', height);
    }
  }
  window.addEventListener('resize', reportHeight);
"""


def versions_skip_reason():
    if os.geteuid() != 0:
        return "needs root for the mount namespace and the fresh root"
    missing = [tool for tool in ("debootstrap", "unshare", "Xvfb", "openbox", "gpgv")
               if not shutil.which(tool)]
    if missing:
        return f"missing: {missing}"
    if not fresh.SIGNED_IMAGE or not os.path.exists(fresh.SIGNED_IMAGE):
        return "no signed application image was built (VELTO_APPIMAGE_SIGNED)"
    if not os.path.exists(os.path.join(VERSIONS_DIR, "versions.json")):
        return "no images of other versions were built (build_versions.py)"
    return None


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


@unittest.skipIf(versions_skip_reason(), versions_skip_reason())
class UpdateReplaceTest(fresh.FreshRootCase):
    image = fresh.SIGNED_IMAGE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(VERSIONS_DIR, "versions.json")) as f:
            cls.versions = json.load(f)
        cls.original = read_bytes(fresh.SIGNED_IMAGE)

    def setUp(self):
        super().setUp()
        # The user's folders, kept across the runs of one test (each run is a fresh overlay).
        self.folders = tempfile.mkdtemp(prefix="velto-user-folders-")
        self.addCleanup(shutil.rmtree, self.folders, True)
        os.chmod(self.folders, 0o755)
        # A stand-in for the desktop's package opener, first on the user's PATH.
        stand_ins = os.path.join(self.folders, "bin")
        os.makedirs(stand_ins)
        with open(os.path.join(stand_ins, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$@" >> /results/xdg-open\n')
        os.chmod(stand_ins, 0o755)
        os.chmod(os.path.join(stand_ins, "xdg-open"), 0o755)
        self.stand_ins = stand_ins

    def user_folder(self, name, writable=True):
        """A folder at ~/NAME holding the user's copy of the 1.0.0 image; the user's own, or
        root's (which the user cannot write)."""
        folder = os.path.join(self.folders, name)
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        if writable:
            os.chown(folder, USER, USER)
        path = os.path.join(folder, IMAGE_NAME)
        shutil.copyfile(fresh.SIGNED_IMAGE, path)
        os.chown(path, USER, USER)
        os.chmod(path, 0o755)
        return folder, path, f"{HOME}/{name}/{IMAGE_NAME}"

    def serve(self, updates=()):
        listed = [{"url": f"/updates/{i}", "name": name} for i, (name, _) in enumerate(updates)]

        def start(request):
            self.starts += 1
            return page(script=fresh.page_js(listed if self.starts == 1 else [], panel=PANEL_JS,
                                             setup=HEIGHT_JS, after_panel="    reportHeight();"))

        self.server.route(fresh.START_PATH, start, host="app.example.test")
        for i, (_, path) in enumerate(updates):
            data = read_bytes(path)
            self.server.route(f"/updates/{i}", lambda request, data=data: Response(
                data, content_type="application/octet-stream"), host="app.example.test")

    def enter_at(self, start, binds, env=None):
        """Enters the fresh root (FUSE usable) and starts the image at `start`, inside, with
        `env` added to the user's environment."""
        argv = ["unshare", "--mount", "--propagation", "private", "--", sys.executable,
                os.path.join(HERE, "enter_root.py"), "--root", self.root,
                "--work", os.path.join(self.work, "ns"),
                "--bind", f"{self.results}:/results", "--bind", f"{self.stand_ins}:/usr/local/bin:ro",
                "--ca", self.server.authority.cert_path,
                "--env", "DISPLAY=" + self.display.name, "--env", "NO_AT_BRIDGE=1",
                "--env", "DBUS_SESSION_BUS_ADDRESS=disabled:", "--fuse"]
        argv += [f"--bind={host}:{inside}" for host, inside in binds]
        argv += [f"--env={k}={v}" for k, v in {**self.server.env(), **(env or {})}.items()]
        argv += ["--", "/results/inner.sh", start]
        log = open(os.path.join(self.work, "enter.log"), "ab")
        self.addCleanup(log.close)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.addCleanup(stop_process, proc)
        return proc

    def new_run(self):
        """A fresh place for the next entry into the root; the user's folders stay."""
        self.prepare()

    def panels(self, count):
        try:
            reports = self.server.wait_reports("panel", count, timeout=90)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.logs()}")
        self.assertEqual([], [r.value for r in self.server.reports if r.name == "page-error"])
        return [r.value for r in reports]

    def start_and_check_version(self, start, binds, version):
        """A start from the user's path shows `version`; then its window is closed."""
        self.new_run()
        self.serve()
        proc = self.enter_at(start, binds)
        window = self.wait_window(proc)
        panel = self.panels(1)[0]
        self.assertEqual({"packagingType": "appimage", "name": "Velto-wallet", "version": version},
                         panel)
        window.close()
        self.finish(proc)

    def handed_over_running(self, proc, name):
        return fresh.processes_started_as("/velto-update/" + name, proc)

    def test_older_updates_are_refused_and_a_newer_image_takes_the_users_file(self):
        folder, host_path, start = self.user_folder("Applications")
        binds = [(folder, f"{HOME}/Applications")]
        older_image = os.path.basename(self.versions["older"])
        older_deb = os.path.basename(self.versions["older deb"])
        newer = os.path.basename(self.versions["newer"])
        self.serve([(older_image, self.versions["older"]), (older_deb, self.versions["older deb"]),
                    (newer, self.versions["newer"])])
        proc = self.enter_at(start, binds)
        watch = fresh.StartWatch(["/velto-update/" + older_image], proc)
        watch.start()
        self.addCleanup(watch.stop)
        first = self.wait_window(proc)
        self.assertEqual("1.0.0", self.panels(1)[0]["version"])
        for number, name in enumerate((older_image, older_deb), 1):
            outcome = self.wait_outcome(number, proc)
            self.assertEqual(name, outcome["name"])
            self.assertEqual({"error": OLDER}, outcome["answer"], name)
            self.assertEqual({"ok": "Velto-wallet"}, outcome["alive"], name)
            print(f"\n  {name}: {outcome['answer']['error']}", end="", file=sys.stderr)
        print(file=sys.stderr)
        self.assertEqual(set(), watch.stop(), "the older image was started")
        self.assertFalse(os.path.exists(os.path.join(self.results, "xdg-open")),
                         "the older package was opened")
        # The newer one is handed over, as before.
        outcome = self.wait_outcome(3, proc)
        self.assertEqual({"ok": "/tmp/velto-update/" + newer}, outcome["answer"], self.logs())
        wait_until(lambda: os.path.exists(os.path.join(self.results, "status")), timeout=30,
                   what="the old image's exit\n" + self.logs())
        self.assertEqual("0", self.read("status").strip(), self.logs())
        second = self.wait_window(proc, known=(first,))
        self.assertEqual("1.1.0", self.panels(2)[1]["version"])
        # Once it runs, the user's file is the new image, in its place.
        newer_bytes = read_bytes(self.versions["newer"])
        wait_until(lambda: read_bytes(host_path) == newer_bytes, timeout=60,
                   what="the user's file to become the new image")
        status = os.stat(host_path)
        self.assertEqual(USER, status.st_uid)
        self.assertEqual(0o755, status.st_mode & 0o7777)
        self.assertEqual([IMAGE_NAME], os.listdir(folder))
        second.close()
        wait_until(lambda: not self.handed_over_running(proc, newer), timeout=30,
                   what="the new image's exit")
        self.finish(proc)
        # The downloads stay where they are.
        self.assertEqual(sorted([older_image, older_deb, newer]), sorted(self.read("downloads").split()))
        # The next start from the menu's path is the new version.
        self.start_and_check_version(start, binds, "1.1.0")

    def test_a_newer_image_that_cannot_start_leaves_the_users_file(self):
        folder, host_path, start = self.user_folder("Applications")
        binds = [(folder, f"{HOME}/Applications")]
        broken = os.path.basename(self.versions["broken"])
        self.serve([(broken, self.versions["broken"])])
        proc = self.enter_at(start, binds)
        self.wait_window(proc)
        self.panels(1)
        outcome = self.wait_outcome(1, proc)
        self.assertEqual({"ok": "/tmp/velto-update/" + broken}, outcome["answer"], self.logs())
        wait_until(lambda: os.path.exists(os.path.join(self.results, "status")), timeout=30,
                   what="the old image's exit\n" + self.logs())
        # The new one ends at once, with no window.
        wait_until(lambda: not self.handed_over_running(proc, broken), timeout=60,
                   what="the broken image's end")
        self.assertEqual([], self.display.client_windows())
        self.finish(proc)
        self.assertEqual(self.original, read_bytes(host_path))
        self.assertEqual([IMAGE_NAME], os.listdir(folder))
        self.start_and_check_version(start, binds, "1.0.0")

    def test_from_a_folder_the_user_cannot_write_the_new_version_runs_and_says_why(self):
        folder, host_path, start = self.user_folder("Locked", writable=False)
        binds = [(folder, f"{HOME}/Locked")]
        newer = os.path.basename(self.versions["newer"])
        # The bar in the shell's two languages; a screenshot of each is kept.
        for language, shot_name in (("", "update-not-replaced-bar.png"),
                                    ("fa", "update-not-replaced-bar-persian.png")):
            with self.subTest(language=language or "en"):
                self.new_run()
                self.serve([(newer, self.versions["newer"])])
                env = {"LANGUAGE": language} if language else {}
                proc = self.enter_at(start, binds, env)
                first = self.wait_window(proc)
                self.panels(1)
                outcome = self.wait_outcome(1, proc)
                self.assertEqual({"ok": "/tmp/velto-update/" + newer}, outcome["answer"],
                                 self.logs())
                second = self.wait_window(proc, known=(first,))
                self.assertEqual("1.1.0", self.panels(2)[1]["version"])
                shot = self.output_path(shot_name)
                heights = self.wait_bar(second, shot)
                print(f"\n  the bar: {shot} (page height {heights[0]} -> {heights[1]})",
                      file=sys.stderr)
                if not language and shutil.which("tesseract") and shutil.which("convert"):
                    # OCR reads the bar's strip, enlarged: the start of its text names the file.
                    strip = os.path.join(self.work, "bar-strip.png")
                    subprocess.run(["convert", shot, "-crop",
                                    f"1000x{heights[0] - heights[1]}+0+0", "-resize", "300%",
                                    "-colorspace", "Gray", strip], check=True)
                    text = " ".join(subprocess.run(["tesseract", strip, "-"], capture_output=True,
                                                   text=True, timeout=120).stdout.split())
                    self.assertIn(f"{NOT_REPLACED} of {HOME}/Locked/", text)
                self.assertEqual(self.original, read_bytes(host_path))
                self.assertEqual([IMAGE_NAME], os.listdir(folder))
                second.close()
                wait_until(lambda: not self.handed_over_running(proc, newer), timeout=30,
                           what="the new image's exit")
                self.finish(proc)

    def wait_bar(self, window, shot):
        """(the old page's height, the new one's) once the new version's page has less height
        than the old one's had in the same maximized window: the bar above it takes the
        difference (it may come before the page's first report). The window's screenshot is kept
        at `shot`."""
        def heights():
            reports = list(self.server.reports)
            # The old page's reports end with the handover's outcome.
            handed = max(i for i, r in enumerate(reports) if r.name == "outcome")
            old = [r.value for r in reports[:handed] if r.name == "height"]
            new = [r.value for r in reports[handed:] if r.name == "height"]
            return (old[0], new[-1]) if old and new and new[-1] < old[0] else None
        try:
            return wait_until(heights, timeout=60, what="the bar in the new version's window")
        except AssertionError as e:
            raise AssertionError(f"{e}: {[(r.name, r.value) for r in self.server.reports]}\n"
                                 f"{self.logs()}")
        finally:
            self.display.screenshot(shot, window)

    def output_path(self, name):
        directory = os.environ.get("VELTO_E2E_OUTPUT_DIR") or "/tmp/velto-e2e-output"
        os.makedirs(directory, exist_ok=True)
        return os.path.join(directory, name)


if __name__ == "__main__":
    unittest.main()
