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
runtime may not dump core; the program may. The update loop: the running image receives a second
image through the update commands; the new one starts and shows its panel, the old one ends with 0,
and the program that the handover started sees none of the bundle's variables.

Signed updates: an image built with a publisher's key as its trust root (VELTO_APPIMAGE_SIGNED,
made by build_signed.py) hands over to an image that key signed, and refuses, with the publisher
text, an image changed by one byte, unsigned, signed by another key or with a broken signature,
and a changed or unsigned Debian package; it starts none of them, makes none executable and goes
on serving its page. A package the key signed goes to the desktop's opener (a stand-in that notes
its start). gpgv, run here on the digest this test computes, accepts the image's signature.

Needs root (for the namespace), debootstrap and network access to the machine's Debian mirror the
first time (the root is kept under /var/cache), the images (VELTO_APPIMAGE, VELTO_APPIMAGE_SIGNED
and VELTO_APPIMAGE_SIGNING_DIR), Xvfb and Openbox."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

from harness.pages import Response, page  # noqa: E402
from harness.processes import descendants, stop_process  # noqa: E402
from harness.testing import start_display_and_server  # noqa: E402
from harness.waiting import wait_until  # noqa: E402

import fresh_root  # noqa: E402
from test_signing import digest_with_sections_zeroed, section_ranges  # noqa: E402

IMAGE = os.environ.get("VELTO_APPIMAGE", "")
# Signed by a publisher's key made for the tests, which it trusts for its updates (build_signed.py).
SIGNED_IMAGE = os.environ.get("VELTO_APPIMAGE_SIGNED", "")
SIGNING_DIR = os.environ.get("VELTO_APPIMAGE_SIGNING_DIR", "")
SIGN_IMAGE = os.path.join(HERE, "..", "..", "packaging", "appimage", "sign_image.py")
REFUSAL = "the update is not signed by the application's publisher"
NO_SANDBOX = "web content runs without the engine's sandbox: "
# The engine's helper, by the relative path the image's engine library names it with.
WEB_PROCESS = "webkit2gtk-4.1/WebKitWebProcess"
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

# The page reports its panel (PANEL_JS, or what the caller gives), then streams each update of the
# list in turn (fetched from the page server) and reports what the install answered ({ok: path} or
# {error: text}) and, after a refusal, whether the program still answers. `setup` runs first and
# `after_panel` after the panel's report.
PANEL_JS = "{packagingType: await api.invoke('app.packagingType'), name: await api.invoke('app.name')}"
PAGE_TEMPLATE = """
(async function () {
  var api = window.__VELTO_SHELL__;
  function call(name, args) {
    return api.invoke(name, args).then(function (value) { return {ok: value}; },
                                       function (error) { return {error: String(error)}; });
  }
%(setup)s
  try {
    __e2eReport('panel', %(panel)s);
%(after_panel)s
    var updates = %(updates)s;
    for (var u = 0; u < updates.length; u++) {
      var bytes = new Uint8Array(await (await fetch(updates[u].url)).arrayBuffer());
      var answer = await call('velto_update_begin', {filename: updates[u].name, total: bytes.length});
      var step = 3 << 20;
      for (var offset = 0; !answer.error && offset < bytes.length; offset += step) {
        var part = bytes.subarray(offset, offset + step), binary = '';
        for (var i = 0; i < part.length; i += 0x8000)
          binary += String.fromCharCode.apply(null, part.subarray(i, i + 0x8000));
        answer = await call('velto_update_chunk', {data: btoa(binary)});
      }
      if (!answer.error) answer = await call('velto_update_install');
      // After a handover the program ends: only a refusal is followed by another call.
      __e2eReport('outcome', {name: updates[u].name, answer: answer,
                              alive: answer.error ? await call('app.name') : null});
    }
  } catch (error) {
    __e2eReport('page-error', String(error && error.stack || error));
  }
})();
"""


def page_js(updates, panel=PANEL_JS, setup="", after_panel=""):
    """The panel's script, streaming `updates` (a list of {name, url})."""
    return PAGE_TEMPLATE % {"updates": json.dumps(updates), "panel": panel, "setup": setup,
                            "after_panel": after_panel}


def skip_reason():
    if os.geteuid() != 0:
        return "needs root for the mount namespace and the fresh root"
    if not IMAGE or not os.path.exists(IMAGE):
        return "no application image was built (VELTO_APPIMAGE)"
    for tool in ("debootstrap", "unshare", "Xvfb", "openbox"):
        if not shutil.which(tool):
            return f"{tool} is missing"
    return None


def mount_namespace(pid):
    try:
        return os.readlink(f"/proc/{pid}/ns/mnt")
    except OSError:
        return None


def argv0(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0].decode(errors="replace")
    except OSError:
        return ""


def processes_started_as(argv0_suffix, run):
    """Processes of one run in the fresh root (its mount namespace: other checkouts may run the
    same images at the same time) whose argv[0] ends in argv0_suffix."""
    namespace = mount_namespace(run.pid)
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit() and argv0(entry).endswith(argv0_suffix) and \
                mount_namespace(entry) == namespace:
            found.append(int(entry))
    return found


class StartWatch(threading.Thread):
    """Notes every program started as one of the given files while it runs, even for a moment."""

    def __init__(self, argv0_suffixes, run):
        super().__init__(daemon=True)
        self.suffixes = tuple(argv0_suffixes)
        self.namespace = mount_namespace(run.pid)
        self.seen = set()
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                name = argv0(entry)
                matches = {s for s in self.suffixes if name.endswith(s)}
                if matches and mount_namespace(entry) == self.namespace:
                    self.seen.update(matches)
            self.stopping.wait(0.02)

    def stop(self):
        self.stopping.set()
        self.join()
        return self.seen


def parent(pid):
    with open(f"/proc/{pid}/stat") as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def environment_of(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = [e.decode(errors="replace") for e in f.read().split(b"\0") if e]
    return dict(e.split("=", 1) for e in entries if "=" in e)


class FreshRootCase(unittest.TestCase):
    """Enters the fresh root and runs an image there; the tests are in the classes below."""

    image = IMAGE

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
        self.binds = []

    def serve_panel(self, updates=()):
        """Serves the panel; its first start streams the updates, (name, path of the file) each."""
        listed = [{"url": f"/updates/{i}", "name": name} for i, (name, _) in enumerate(updates)]

        def start(request):
            self.starts += 1
            script = page_js(listed if self.starts == 1 else [])
            return page(script=script)

        self.server.route(START_PATH, start, host="app.example.test")
        for i, (_, path) in enumerate(updates):
            with open(path, "rb") as f:
                data = f.read()
            self.server.route(f"/updates/{i}", lambda request, data=data: Response(
                data, content_type="application/octet-stream"), host="app.example.test")

    def session_options(self):
        """enter_root.py's options for the user's session: the X11 display, no session bus."""
        return ["--env", "DISPLAY=" + self.display.name,
                "--env", "DBUS_SESSION_BUS_ADDRESS=disabled:"]

    def enter(self, fuse, root=None, command=None):
        """Runs command (by default the image) as the user in the root, through INNER."""
        image_dir = os.path.dirname(os.path.abspath(self.image))
        argv = ["unshare", "--mount", "--propagation", "private", "--", sys.executable,
                os.path.join(HERE, "enter_root.py"), "--root", root or self.root,
                "--work", os.path.join(self.work, "ns"), "--bind", f"{image_dir}:/images:ro",
                "--bind", f"{self.results}:/results", "--ca", self.server.authority.cert_path,
                "--env", "NO_AT_BRIDGE=1", *self.session_options(),
                # A user's wish for the engine's sandbox must not stop the image from starting.
                "--env", "WEBKIT_FORCE_SANDBOX=1"]
        argv += [f"--bind={binding}" for binding in self.binds]
        argv += [f"--env={k}={v}" for k, v in self.server.env().items()]
        if fuse:
            argv.append("--fuse")
        argv += ["--", "/results/inner.sh", command or "/images/" + os.path.basename(self.image)]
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
        try:
            return wait_until(window, timeout=90, what="the image's window\n")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.logs()}")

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

    def wait_outcome(self, count, proc):
        """The page's count-th outcome; fails at once when the page or the run gives up first."""
        def outcome():
            reports = [r for r in self.server.reports if r.name in ("outcome", "page-error")]
            if any(r.name == "page-error" for r in reports):
                raise AssertionError(f"the page failed: {reports}\n{self.logs()}")
            if len(reports) >= count:
                return reports[count - 1]
            if proc.poll() is not None:
                raise AssertionError(f"the run ended after {len(reports)} outcomes: "
                                     f"{[r.value for r in reports]}\n{self.logs()}")
            return None
        return wait_until(outcome, timeout=180, what=f"outcome {count}\n{self.logs()}").value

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
            if name.endswith("/" + os.path.basename(self.image)):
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

    def check_handover(self, next_image):
        """The running image receives next_image as an update: the new one starts and shows its
        panel, the old one ends with 0, and the program that the handover started sees none of
        the bundle's variables."""
        self.serve_panel([(NEXT_NAME, next_image)])
        proc = self.enter(fuse=True)
        first = self.wait_window(proc)
        self.wait_panel()
        outcome = self.wait_outcome(1, proc)
        self.assertEqual({"ok": "/tmp/velto-update/" + NEXT_NAME}, outcome["answer"], self.logs())
        # The old one ends by itself with 0; the new one shows its panel.
        wait_until(lambda: os.path.exists(os.path.join(self.results, "status")), timeout=30,
                   what="the old image's exit\n" + self.logs())
        self.assertEqual("0", self.read("status").strip(), self.logs())
        second = self.wait_window(proc, known=(first,))
        self.wait_panel(2)
        handed_over = processes_started_as("/velto-update/" + NEXT_NAME, proc)
        self.assertEqual(1, len(handed_over), "the handed-over image is not running")
        environment = environment_of(handed_over[0])
        self.assertEqual(set(), BUNDLE_VARIABLES & set(environment))
        self.assertEqual([], [k for k in environment if k.startswith("ORIGINAL_ENV_")])
        self.assertEqual("/tmp", environment.get("TMPDIR"))
        # What AppRun unset for the bundle, the user's own setting, is back.
        self.assertEqual("1", environment.get("WEBKIT_FORCE_SANDBOX"))
        self.assertEqual("/home/desktop", os.readlink(f"/proc/{handed_over[0]}/cwd"))
        second.close()
        wait_until(lambda: not processes_started_as("/velto-update/" + NEXT_NAME, proc), timeout=30,
                   what="the new image's exit")
        self.finish(proc)
        self.assertEqual(NEXT_NAME + "\n", self.read("downloads"))


@unittest.skipIf(skip_reason(), skip_reason())
class FreshRootTest(FreshRootCase):
    def start_and_close(self, fuse, sandboxed):
        self.serve_panel()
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
        # Built without update signing keys, the image installs an unsigned update unchecked.
        self.check_handover(IMAGE)


def signed_skip_reason():
    if not SIGNED_IMAGE or not os.path.exists(SIGNED_IMAGE):
        return "no signed application image was built (VELTO_APPIMAGE_SIGNED)"
    if not os.path.exists(os.path.join(SIGNING_DIR, "signed.json")):
        return "no signing keys of the tests (VELTO_APPIMAGE_SIGNING_DIR)"
    missing = [tool for tool in ("gpg", "gpgv", "readelf", "ar") if not shutil.which(tool)]
    return f"missing: {missing}" if missing else skip_reason()


def flip_byte(path, at):
    with open(path, "r+b") as f:
        f.seek(at)
        byte = f.read(1)
        f.seek(at)
        f.write(bytes([byte[0] ^ 0x40]))


def member_range(deb, name):
    """Where the bytes of one member lie in the package (found by its contents, as ar gives them)."""
    member = subprocess.run(["ar", "p", deb, name], capture_output=True, check=True).stdout
    with open(deb, "rb") as f:
        at = f.read().find(member)
    assert at > 0 and len(member) > 0
    return at, at + len(member)


@unittest.skipIf(signed_skip_reason(), signed_skip_reason())
class SignedUpdateTest(FreshRootCase):
    """An image built with the publisher's key as its trust root installs what that key signed and
    refuses everything else, with a text the page can show, and stays running."""

    image = SIGNED_IMAGE

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        with open(os.path.join(SIGNING_DIR, "signed.json")) as f:
            signed = json.load(f)
        cls.publisher, cls.other, cls.deb = signed["publisher"], signed["other"], signed["deb"]
        # The test's own copy of the keys, so that its gpg agent is its own.
        cls.files = tempfile.mkdtemp(prefix="velto-signed-updates-")
        cls.addClassCleanup(shutil.rmtree, cls.files, True)
        cls.gnupghome = os.path.join(cls.files, "gnupg")
        shutil.copytree(os.path.join(SIGNING_DIR, "gnupg"), cls.gnupghome,
                        ignore=shutil.ignore_patterns("S.*", "*.lock", ".#*"))
        cls.gpg_env = {**os.environ, "GNUPGHOME": cls.gnupghome}
        cls.addClassCleanup(subprocess.run, ["gpgconf", "--kill", "gpg-agent"], env=cls.gpg_env,
                            capture_output=True)
        offset = int(subprocess.run([SIGNED_IMAGE, "--appimage-offset"], capture_output=True,
                                    text=True, check=True, timeout=30).stdout)
        size = os.path.getsize(SIGNED_IMAGE)

        def image_copy(name, change):
            path = os.path.join(cls.files, name)
            shutil.copyfile(SIGNED_IMAGE, path)
            change(path)
            return path

        def resign(path):
            subprocess.run([sys.executable, SIGN_IMAGE, "--key", cls.other, path], env=cls.gpg_env,
                           check=True, capture_output=True, timeout=120)

        def write_signature(data):
            def change(path):
                at, length, _ = section_ranges(path)[".sha256_sig"]
                with open(path, "r+b") as f:
                    f.seek(at)
                    f.write(data(f, at, length))
            return change

        def cut_in_half(f, at, length):
            f.seek(at)
            signature = f.read(length).rstrip(b"\0")
            f.seek(at)
            return signature[:len(signature) // 2].ljust(length, b"\0")

        # (what, file name, path, why it is refused)
        cls.refused_images = [
            ("one byte changed in the squashfs part", "Velto-wallet-1.0.1-changed-x86_64.AppImage",
             image_copy("changed.AppImage", lambda path: flip_byte(path, offset + (size - offset) // 2))),
            ("an unsigned image", "Velto-wallet-1.0.1-unsigned-x86_64.AppImage", IMAGE),
            ("signed by another key", "Velto-wallet-1.0.1-other-x86_64.AppImage",
             image_copy("other.AppImage", resign)),
            ("the signature cut in half", "Velto-wallet-1.0.1-cut-x86_64.AppImage",
             image_copy("cut.AppImage", write_signature(cut_in_half))),
            ("random bytes for a signature", "Velto-wallet-1.0.1-random-x86_64.AppImage",
             image_copy("random.AppImage", write_signature(lambda f, at, length: os.urandom(length)))),
        ]
        changed_deb = os.path.join(cls.files, "changed.deb")
        shutil.copyfile(cls.deb, changed_deb)
        start, end = member_range(changed_deb, next(
            n for n in subprocess.run(["ar", "t", changed_deb], capture_output=True, text=True,
                                      check=True).stdout.split() if n.startswith("data.tar")))
        flip_byte(changed_deb, (start + end) // 2)
        unsigned_deb = os.path.join(cls.files, "unsigned.deb")
        shutil.copyfile(cls.deb, unsigned_deb)
        subprocess.run(["ar", "d", unsigned_deb, "_gpgorigin"], check=True)
        cls.refused_debs = [
            ("one byte changed in data.tar", "velto-wallet_1.0.1-changed_amd64.deb", changed_deb),
            ("an unsigned package", "velto-wallet_1.0.1-unsigned_amd64.deb", unsigned_deb),
        ]

    def setUp(self):
        super().setUp()
        # A stand-in for the desktop's package opener, first on the user's PATH.
        stand_ins = os.path.join(self.work, "bin")
        os.makedirs(stand_ins)
        with open(os.path.join(stand_ins, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf \'%s\\n\' "$@" >> /results/xdg-open\n')
        os.chmod(os.path.join(stand_ins, "xdg-open"), 0o755)
        os.chmod(stand_ins, 0o755)
        self.binds.append(f"{stand_ins}:/usr/local/bin:ro")

    def opened(self):
        try:
            return self.read("xdg-open").splitlines()
        except FileNotFoundError:
            return []

    def test_the_image_carries_a_signature_that_gpgv_accepts(self):
        keyring = os.path.join(self.work, "publisher.gpg")
        with open(keyring, "wb") as f:
            subprocess.run(["gpg", "--batch", "--export", self.publisher], env=self.gpg_env, stdout=f,
                           check=True)
        digest = os.path.join(self.work, "digest")
        with open(digest, "w") as f:
            f.write(digest_with_sections_zeroed(SIGNED_IMAGE))
        printed = subprocess.run([SIGNED_IMAGE, "--appimage-signature"], capture_output=True,
                                 timeout=30)
        self.assertEqual(0, printed.returncode, printed.stderr)
        signature = os.path.join(self.work, "signature.asc")
        with open(signature, "wb") as f:
            f.write(printed.stdout)
        verdict = subprocess.run(["gpgv", "--keyring", keyring, signature, digest],
                                 capture_output=True, text=True)
        self.assertEqual(0, verdict.returncode, verdict.stderr)
        # The image built without signing carries none.
        unsigned = subprocess.run([IMAGE, "--appimage-signature"], capture_output=True, text=True,
                                  timeout=30)
        self.assertEqual((1, ""), (unsigned.returncode, unsigned.stdout))
        # The package: its three members, then the signature of what they hold.
        members = subprocess.run(["ar", "t", self.deb], capture_output=True, text=True,
                                 check=True).stdout.split()
        self.assertEqual(4, len(members), members)
        self.assertEqual(["debian-binary", "control.tar", "data.tar", "_gpgorigin"],
                         [m if m in ("debian-binary", "_gpgorigin") else m[:m.index(".tar") + 4]
                          for m in members])
        signed_part = os.path.join(self.work, "signed-part")
        with open(signed_part, "wb") as f:
            for name in members[:3]:
                f.write(subprocess.run(["ar", "p", self.deb, name], capture_output=True,
                                       check=True).stdout)
        with open(signature, "wb") as f:
            f.write(subprocess.run(["ar", "p", self.deb, "_gpgorigin"], capture_output=True,
                                   check=True).stdout)
        verdict = subprocess.run(["gpgv", "--keyring", keyring, signature, signed_part],
                                 capture_output=True, text=True)
        self.assertEqual(0, verdict.returncode, verdict.stderr)

    def test_a_signed_image_is_handed_over(self):
        self.check_handover(SIGNED_IMAGE)
        self.assertEqual([], self.opened())

    def test_refuses_what_the_publisher_did_not_sign_and_opens_a_signed_package(self):
        refused = self.refused_images + self.refused_debs
        signed_deb = "velto-wallet_1.0.1_amd64.deb"
        self.serve_panel([(name, path) for _, name, path in refused] + [(signed_deb, self.deb)])
        proc = self.enter(fuse=True)
        watch = StartWatch(("/velto-update/" + name for _, name, _ in self.refused_images), proc)
        watch.start()
        self.addCleanup(watch.stop)
        window = self.wait_window(proc)
        self.wait_panel()
        first = processes_started_as("/images/" + os.path.basename(SIGNED_IMAGE), proc)
        self.assertEqual(1, len(first), "the first image is not running")
        downloads = f"/proc/{first[0]}/root/tmp/velto-update"
        # One after the other in one run: a refusal that let the update through ends the run.
        for number, (what, name, _) in enumerate(refused, 1):
            outcome = self.wait_outcome(number, proc)
            self.assertEqual(name, outcome["name"])
            self.assertIn("error", outcome["answer"], f"{what}: not refused")
            self.assertTrue(outcome["answer"]["error"].startswith(REFUSAL), f"{what}: {outcome}")
            # Still running and serving the page.
            self.assertEqual({"ok": "Velto-wallet"}, outcome["alive"], what)
            self.assertFalse(os.path.exists(os.path.join(self.results, "status")), what)
            # Not made executable, if it is kept at all.
            try:
                mode = os.stat(os.path.join(downloads, name)).st_mode
            except FileNotFoundError:
                mode = 0
            self.assertEqual(0, mode & 0o111, f"{what}: mode {oct(mode)}")
            print(f"\n  {what}: {outcome['answer']['error']}", end="", file=sys.stderr)
        print(file=sys.stderr)
        self.assertEqual([window], self.display.client_windows(), "another window appeared")
        self.assertEqual(set(), watch.stop(), "a refused image was started")
        # The signed package is handed to the desktop's opener, and the program ends.
        outcome = self.wait_outcome(len(refused) + 1, proc)
        self.assertEqual({"ok": "/tmp/velto-update/" + signed_deb}, outcome["answer"], self.logs())
        self.finish(proc)
        wait_until(self.opened, timeout=30, what="the package opener's start")
        self.assertEqual(["/tmp/velto-update/" + signed_deb], self.opened())


if __name__ == "__main__":
    unittest.main()
