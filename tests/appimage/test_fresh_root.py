"""The application image on a desktop that has never seen the toolkit or the web engine.

A minimal Debian 12 with what a desktop has without the web engine (fresh_root.py) is entered with
a mount namespace and pivot_root, as an ordinary user, on an Xvfb display of the host. The image
starts there, loads its https panel page (served from this machine through the proxy, trusted
through the fresh root's own certificate store), and answers "appimage" and "Velto-wallet" for its
packaging type and name; once through FUSE and once with FUSE unusable (extraction). Closing the
window ends it with status 0 and leaves nothing mounted and nothing in the temporary directory.
The user's WEBKIT_FORCE_SANDBOX=1 is set throughout. That root has no bubblewrap, so web content
runs without the engine's sandbox and the program says so in one line; in a second root with
bubblewrap and its bus proxy, web content runs in the sandbox, through FUSE and by extraction. The
runtime may not dump core; the program may. The update loop: the running image receives
a second image through the update commands; the new one starts and shows its panel, the old one ends with 0, and the program that the handover
started sees none of the bundle's variables.

Needs root (for the namespace), debootstrap and network access to the machine's Debian mirror the
first time (the root is kept under /var/cache), the image (VELTO_APPIMAGE), Xvfb and Openbox."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness.pages import Response, page  # noqa: E402
from harness.processes import descendants, stop_process  # noqa: E402
from harness.testing import start_display_and_server  # noqa: E402
from harness.waiting import wait_until  # noqa: E402

import fresh_root  # noqa: E402

IMAGE = os.environ.get("VELTO_APPIMAGE", "")
START_PATH = "/start"
NEXT_NAME = "Velto-wallet-1.0.1-x86_64.AppImage"
# What AppRun and the runtime set for the bundle; none of it may reach a host program.
BUNDLE_VARIABLES = {"APPDIR", "APPIMAGE", "ARGV0", "OWD", "GIO_MODULE_DIR", "GSETTINGS_SCHEMA_DIR",
                    "GSETTINGS_BACKEND", "GDK_PIXBUF_MODULE_FILE", "GTK_IM_MODULE_FILE",
                    "GST_PLUGIN_SYSTEM_PATH_1_0", "GST_REGISTRY_1_0", "ORIGINAL_ENV_NAMES"}

INNER = r"""#!/bin/sh
# As the user in the fresh root: run the image, note its status, wait for the test's word, then
# note what is mounted and what is left in the temporary directory.
"$1" > /results/app.log 2>&1
echo $? > /results/status.part
mv /results/status.part /results/status
n=0
while [ ! -e /results/finish ] && [ $n -lt 3000 ]; do sleep 0.1; n=$((n + 1)); done
# FUSE file systems only: desktops mount the FUSE control file system (fusectl) too.
grep -E ' - fuse(\.[^ ]+)? ' /proc/self/mountinfo > /results/mounts
ls -A /tmp | grep -vx -e .X11-unix -e velto-update > /results/tmp
ls -A /tmp/velto-update > /results/downloads 2>/dev/null
true
"""

PAGE_JS = """
(async function () {
  var api = window.__VELTO_SHELL__;
  try {
    __e2eReport('panel', {packagingType: await api.invoke('app.packagingType'),
                          name: await api.invoke('app.name')});
    if (!%(update)s) return;
    var bytes = new Uint8Array(await (await fetch('/next.AppImage')).arrayBuffer());
    await api.invoke('velto_update_begin', {filename: '%(name)s', total: bytes.length});
    var step = 3 << 20;
    for (var offset = 0; offset < bytes.length; offset += step) {
      var part = bytes.subarray(offset, offset + step), binary = '';
      for (var i = 0; i < part.length; i += 0x8000)
        binary += String.fromCharCode.apply(null, part.subarray(i, i + 0x8000));
      await api.invoke('velto_update_chunk', {data: btoa(binary)});
    }
    __e2eReport('installed', await api.invoke('velto_update_install'));
  } catch (error) {
    __e2eReport('page-error', String(error && error.stack || error));
  }
})();
"""


NO_SANDBOX = "web content runs without the engine's sandbox: "
# The engine's helper, by the relative path the image's engine library names it with.
WEB_PROCESS = "webkit2gtk-4.1/WebKitWebProcess"


def skip_reason():
    if os.geteuid() != 0:
        return "needs root for the mount namespace and the fresh root"
    if not IMAGE or not os.path.exists(IMAGE):
        return "no application image was built (VELTO_APPIMAGE)"
    for tool in ("debootstrap", "unshare", "Xvfb", "openbox"):
        if not shutil.which(tool):
            return f"{tool} is missing"
    return None


def processes_started_as(argv0_suffix):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        if argv0.endswith(argv0_suffix):
            found.append(int(entry))
    return found


def argv0(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = [e.decode(errors="replace") for e in f.read().split(b"\0") if e]
    return dict(e.split("=", 1) for e in entries if "=" in e)


@unittest.skipIf(skip_reason(), skip_reason())
class FreshRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        start = time.monotonic()
        cls.root = fresh_root.make()
        cls.sandbox_root = fresh_root.make(extra=fresh_root.SANDBOX_PACKAGES)
        print(f"\n  fresh roots {cls.root}, {cls.sandbox_root} ready in "
              f"{time.monotonic() - start:.0f} s", file=sys.stderr)
        for root in (cls.root, cls.sandbox_root):
            wrong = fresh_root.check(root)
            if wrong:
                raise AssertionError(f"the fresh root holds packages it must not: {wrong}")
        start_display_and_server(cls)

    def setUp(self):
        self.prepare()

    def prepare(self):
        """A fresh page server state and a fresh place for one entry into a root."""
        self.server.reset()
        self.work = tempfile.mkdtemp(prefix="velto-fresh-root-run-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.results = os.path.join(self.work, "results")
        os.makedirs(self.results)
        os.chmod(self.results, 0o777)
        with open(os.path.join(self.results, "inner.sh"), "w") as f:
            f.write(INNER)
        os.chmod(os.path.join(self.results, "inner.sh"), 0o755)
        self.starts = 0

    def serve_panel(self, update):
        def start(request):
            self.starts += 1
            script = PAGE_JS % {"update": "true" if update and self.starts == 1 else "false",
                                "name": NEXT_NAME}
            return page(script=script)

        self.server.route(START_PATH, start, host="app.example.test")
        if update:
            with open(IMAGE, "rb") as f:
                image = f.read()
            self.server.route("/next.AppImage", lambda request: Response(
                image, content_type="application/octet-stream"), host="app.example.test")

    def enter(self, fuse, root=None):
        image_dir = os.path.dirname(os.path.abspath(IMAGE))
        argv = ["unshare", "--mount", "--propagation", "private", "--", sys.executable,
                os.path.join(HERE, "enter_root.py"), "--root", root or self.root,
                "--work", os.path.join(self.work, "ns"), "--bind", f"{image_dir}:/images:ro",
                "--bind", f"{self.results}:/results", "--ca", self.server.authority.cert_path,
                "--env", "DISPLAY=" + self.display.name, "--env", "NO_AT_BRIDGE=1",
                "--env", "DBUS_SESSION_BUS_ADDRESS=disabled:",
                # A user's wish for the engine's sandbox must not stop the image from starting.
                "--env", "WEBKIT_FORCE_SANDBOX=1"]
        argv += [f"--env={k}={v}" for k, v in self.server.env().items()]
        if fuse:
            argv.append("--fuse")
        argv += ["--", "/results/inner.sh", "/images/" + os.path.basename(IMAGE)]
        log = open(os.path.join(self.work, "enter.log"), "wb")
        self.addCleanup(log.close)
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        self.addCleanup(stop_process, proc)
        return proc

    def read(self, name):
        with open(os.path.join(self.results, name), errors="replace") as f:
            return f.read()

    def logs(self):
        parts = []
        for name in ("enter.log", "results/app.log"):
            try:
                with open(os.path.join(self.work, name), errors="replace") as f:
                    parts.append(f"--- {name}\n" + f.read()[-3000:])
            except OSError:
                pass
        return "\n".join(parts)

    def wait_window(self, proc, known=()):
        def window():
            if proc.poll() is not None:
                raise AssertionError("the fresh root's run ended early\n" + self.logs())
            windows = [w for w in self.display.client_windows() if w not in known]
            return windows[0] if windows else None
        return wait_until(window, timeout=90, what="the image's window\n")

    def wait_panel(self, count=1):
        try:
            reports = self.server.wait_reports("panel", count, timeout=90)
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.logs()}")
        errors = [r.value for r in self.server.reports if r.name == "page-error"]
        self.assertEqual([], errors)
        for report in reports:
            self.assertEqual({"packagingType": "appimage", "name": "Velto-wallet"}, report.value)
            self.assertEqual("https", report.request.scheme)

    def finish(self, proc):
        wait_until(lambda: os.path.exists(os.path.join(self.results, "status")), timeout=60,
                   what="the image's exit\n" + self.logs())
        with open(os.path.join(self.results, "finish"), "w"):
            pass
        self.assertEqual(0, proc.wait(60), self.logs())
        self.assertEqual("0", self.read("status").strip(), self.logs())
        self.assertEqual("", self.read("mounts"), "still mounted after the end")
        self.assertEqual("", self.read("tmp"), "left in the temporary directory")

    def image_processes(self, proc):
        """{"runtime": pid, "program": pid, "web": [pid...]} of the image that `proc` entered."""
        found = {"web": []}
        for pid, _ in descendants(proc.pid):
            name = argv0(pid)
            if name.endswith("/" + os.path.basename(IMAGE)):
                found["runtime"] = pid
            elif name.endswith("/usr/bin/velto-wallet"):
                found["program"] = pid
            elif name.endswith(WEB_PROCESS):
                found["web"].append(pid)
        return found

    def check_processes(self, proc, sandboxed):
        found = wait_until(lambda: (lambda f: f if f["web"] and "program" in f else None)(
            self.image_processes(proc)), timeout=30, what="the image's web process")
        program = found["program"]
        for web in found["web"]:
            inside = os.readlink(f"/proc/{web}/ns/pid") != os.readlink(f"/proc/{program}/ns/pid")
            self.assertEqual(sandboxed, inside, f"web process {web} in its own pid namespace")
            self.assertEqual(sandboxed, argv0(parent(web)) == "/usr/bin/bwrap", f"web process {web}")
        # The runtime, which serves the image, may not dump core (its /proc files then belong to
        # root); the program it started, as the user it runs as, may.
        self.assertEqual(0, os.stat(f"/proc/{found['runtime']}/status").st_uid)
        self.assertEqual(1000, os.stat(f"/proc/{program}/status").st_uid)

    def start_and_close(self, fuse, sandboxed):
        self.serve_panel(update=False)
        proc = self.enter(fuse, self.sandbox_root if sandboxed else self.root)
        window = self.wait_window(proc)
        self.wait_panel()
        self.check_processes(proc, sandboxed)
        window.close()
        self.finish(proc)
        log = self.read("app.log")
        lines = [line for line in log.splitlines() if NO_SANDBOX in line]
        if sandboxed:
            self.assertEqual([], lines, log)
        else:
            self.assertEqual([NO_SANDBOX + "bubblewrap cannot be started (/usr/bin/bwrap): No such "
                              "file or directory (os error 2)"], lines, log)
        return log

    def test_starts_through_fuse(self):
        for sandboxed in (False, True):
            with self.subTest(sandboxed=sandboxed):
                self.prepare()
                log = self.start_and_close(fuse=True, sandboxed=sandboxed)
                self.assertNotIn("FUSE is not usable", log)

    def test_starts_by_extraction_when_fuse_is_unusable(self):
        for sandboxed in (False, True):
            with self.subTest(sandboxed=sandboxed):
                self.prepare()
                log = self.start_and_close(fuse=False, sandboxed=sandboxed)
                self.assertIn("FUSE is not usable", log)

    def test_update_hands_over_to_the_new_image(self):
        self.serve_panel(update=True)
        proc = self.enter(fuse=True)
        first = self.wait_window(proc)
        self.wait_panel()
        installed = self.server.wait_report("installed", timeout=180).value
        self.assertEqual("/tmp/velto-update/" + NEXT_NAME, installed)
        # The old one ends by itself with 0; the new one shows its panel.
        wait_until(lambda: os.path.exists(os.path.join(self.results, "status")), timeout=30,
                   what="the old image's exit\n" + self.logs())
        self.assertEqual("0", self.read("status").strip(), self.logs())
        second = self.wait_window(proc, known=(first,))
        self.wait_panel(2)
        handed_over = processes_started_as("/velto-update/" + NEXT_NAME)
        self.assertEqual(1, len(handed_over), "the handed-over image is not running")
        environment = environment_of(handed_over[0])
        self.assertEqual(set(), BUNDLE_VARIABLES & set(environment))
        self.assertEqual([], [k for k in environment if k.startswith("ORIGINAL_ENV_")])
        self.assertEqual("/tmp", environment.get("TMPDIR"))
        # What AppRun unset for the bundle, the user's own setting, is back.
        self.assertEqual("1", environment.get("WEBKIT_FORCE_SANDBOX"))
        self.assertEqual("/home/desktop", os.readlink(f"/proc/{handed_over[0]}/cwd"))
        second.close()
        wait_until(lambda: not processes_started_as("/velto-update/" + NEXT_NAME), timeout=30,
                   what="the new image's exit")
        self.finish(proc)
        self.assertEqual(NEXT_NAME + "\n", self.read("downloads"))


if __name__ == "__main__":
    unittest.main()
