"""The image runtime on a small image of its own: an AppRun script that reports what it was given.

Through FUSE (when this machine has a usable /dev/fuse) and through extraction: the variables the
runtime sets, the records of the user's values, the arguments, the working directory, the exit
status, and that nothing stays mounted or in the temporary directory afterwards. Also its options.
Needs the runtime (VELTO_APPIMAGE_RUNTIME) and mksquashfs."""

import os
import resource
import struct
import sys
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

RUNTIME = os.environ.get("VELTO_APPIMAGE_RUNTIME", "")
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "packaging",
                                "appimage"))
import build_image  # noqa: E402

# A dialog program's stand-in: records its arguments, one a line.
DIALOG = """#!/bin/sh
for a in "$@"; do printf '%s\\n' "$a"; done > "$DIALOG_RECORD"
exit 0
"""

APPRUN = r"""#!/bin/sh
out="$OWD/report"
{
  printf 'APPDIR=%s\n' "$APPDIR"
  printf 'APPIMAGE=%s\n' "$APPIMAGE"
  printf 'ARGV0=%s\n' "$ARGV0"
  printf 'OWD=%s\n' "$OWD"
  printf 'PWD=%s\n' "$(pwd)"
  printf 'NAMES=%s\n' "$ORIGINAL_ENV_NAMES"
  printf 'SAVED_APPDIR=%s\n' "${ORIGINAL_ENV_APPDIR-unset}"
  printf 'SAVED_OWD=%s\n' "${ORIGINAL_ENV_OWD-unset}"
  printf 'PAYLOAD=%s\n' "$(cat "$APPDIR/payload/data.txt")"
  printf 'LINK=%s\n' "$(cat "$APPDIR/link")"
  printf 'MODE=%s\n' "$(stat -c %a "$APPDIR/payload/tool")"
  printf 'IMAGE_FDS=%s\n' "$(ls -l /proc/$$/fd | grep -c 'image.AppImage')"
  printf 'RUNTIME_FUSE_FDS=%s\n' "$(ls -l /proc/$PPID/fd | grep -c '/dev/fuse')"
  printf 'PID=%s\n' "$$"
  for a in "$@"; do printf 'ARG=%s\n' "$a"; done
} > "$out.part"
mv "$out.part" "$out"
if [ "$1" = wait ]; then
  while [ ! -e "$OWD/go" ]; do sleep 0.05; done
  cat "$APPDIR/payload/data.txt" > /dev/null 2> "$OWD/read-after.err"
  echo $? > "$OWD/read-after"
fi
# This very process, as the program that AppRun hands over to is: may it dump core?
if [ "$1" = dumpable ]; then
  exec python3 -c 'import ctypes, sys; print(ctypes.CDLL(None).prctl(3, 0, 0, 0, 0))' > "$OWD/dumpable"
fi
exit "${EXIT_WITH:-0}"
"""


def fuse_usable():
    return os.path.exists("/dev/fuse") and os.access("/dev/fuse", os.R_OK | os.W_OK)


def process_state(pid):
    """The state letter of a process (R, S, D, Z...), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return None


def wait_for(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what}: not within {seconds} s")
        time.sleep(0.05)


def fuse_mounts():
    with open("/proc/self/mountinfo") as f:
        return [line for line in f if line.split(" - ")[-1].startswith("fuse")]


@unittest.skipUnless(RUNTIME and os.path.exists(RUNTIME), "the image runtime was not built "
                     "(libsquashfuse-dev, libfuse3-dev and the static decompressors are missing)")
@unittest.skipUnless(shutil.which("mksquashfs"), "mksquashfs missing (package squashfs-tools)")
class RuntimeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = tempfile.mkdtemp(prefix="velto-runtime-test-")
        appdir = os.path.join(cls.root, "AppDir")
        os.makedirs(os.path.join(appdir, "payload"))
        with open(os.path.join(appdir, "AppRun"), "w") as f:
            f.write(APPRUN)
        os.chmod(os.path.join(appdir, "AppRun"), 0o755)
        with open(os.path.join(appdir, "payload", "data.txt"), "w") as f:
            f.write("x" * 300000 + "end")
        with open(os.path.join(appdir, "payload", "tool"), "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(os.path.join(appdir, "payload", "tool"), 0o750)
        os.symlink("payload/data.txt", os.path.join(appdir, "link"))
        # Read ahead while AppRun runs; the lines that name no plain range of a file inside the
        # image are passed over.
        with open(os.path.join(appdir, ".prefetch"), "w") as f:
            f.write("0 300003 payload/data.txt\n"
                    "4096 8192 payload/data.txt\n"
                    "0 4096 ../../../../../../etc/passwd\n"
                    "0 4096 /etc/passwd\n"
                    "0 -1 payload/data.txt\n"
                    "-4096 4096 payload/data.txt\n"
                    "zero 4096 payload/data.txt\n"
                    "0 4096 payload/missing\n"
                    "0 4096\n"
                    "\n")
        squashfs = os.path.join(cls.root, "image.squashfs")
        subprocess.run(["mksquashfs", appdir, squashfs, "-root-owned", "-noappend", "-quiet",
                        "-no-progress", "-comp", "zstd"], check=True, stdout=subprocess.DEVNULL)
        cls.image = os.path.join(cls.root, "Test, image.AppImage")
        with open(cls.image, "wb") as out:
            for part in (RUNTIME, squashfs):
                with open(part, "rb") as f:
                    out.write(f.read())
        os.chmod(cls.image, 0o755)
        cls.runtime_size = os.path.getsize(RUNTIME)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="run-", dir=self.root)
        self.tmp = os.path.join(self.work, "tmp")
        self.owd = os.path.join(self.work, "started here")
        os.makedirs(self.tmp)
        os.makedirs(self.owd)

    def run_image(self, args=(), env=None, wait=None):
        environment = {"PATH": os.environ["PATH"], "TMPDIR": self.tmp, "APPDIR": "/user/value"}
        environment.update(env or {})
        proc = subprocess.Popen([self.image, *args], cwd=self.owd, env=environment,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if wait:
            wait(proc)
        out, err = proc.communicate(timeout=60)
        return proc.returncode, out, err

    def report(self):
        with open(os.path.join(self.owd, "report")) as f:
            lines = f.read().splitlines()
        values = {}
        for line in lines:
            name, _, value = line.partition("=")
            values.setdefault(name, []).append(value)
        return {k: v if k == "ARG" else v[0] for k, v in values.items()}

    def check_run(self, env, where):
        status, _, err = self.run_image(["one", "two words", ""], env=dict(env, EXIT_WITH="7"))
        self.assertEqual(7, status, err)
        report = self.report()
        self.assertTrue(report["APPDIR"].startswith(os.path.join(self.tmp, where)), report)
        self.assertEqual(self.image, report["APPIMAGE"])
        self.assertEqual(self.image, report["ARGV0"])
        self.assertEqual(self.owd, report["OWD"])
        self.assertEqual(self.owd, report["PWD"])
        self.assertEqual(["one", "two words", ""], report["ARG"])
        self.assertEqual("x" * 300000 + "end", report["PAYLOAD"])
        self.assertEqual(report["PAYLOAD"], report["LINK"])
        self.assertEqual("750", report["MODE"])
        # The runtime's own descriptors of the image stay with it.
        self.assertEqual("0", report["IMAGE_FDS"])
        # The user's values are recorded before the runtime sets its own; unset ones are listed.
        self.assertEqual("APPIMAGE:APPDIR:ARGV0:OWD", report["NAMES"])
        self.assertEqual("/user/value", report["SAVED_APPDIR"])
        self.assertEqual("unset", report["SAVED_OWD"])
        self.assertEqual([], os.listdir(self.tmp))
        self.assertEqual([], [m for m in fuse_mounts() if self.tmp in m])
        return err

    def test_runs_through_fuse(self):
        if not fuse_usable():
            self.skipTest("no usable /dev/fuse on this machine")
        err = self.check_run({}, ".mount_Test__image")
        # Nothing of the mount's normal end (libfuse reports the connection's end as an error).
        self.assertEqual("", err)
        # One connection to the kernel, served by threads that stay: a descriptor of its own for
        # every request's thread meant a thread made for every request.
        self.assertEqual("1", self.report()["RUNTIME_FUSE_FDS"])

    def test_counts_what_the_mount_answers_when_asked(self):
        if not fuse_usable():
            self.skipTest("no usable /dev/fuse on this machine")
        err = self.check_run({"APPIMAGE_FUSE_STATS": "1"}, ".mount_Test__image")
        rows = {line.split()[0]: line.split()[1:] for line in err.splitlines() if line.strip()}
        self.assertIn("FUSE", rows, err)
        for operation in ("lookup", "open", "read"):
            self.assertGreater(int(rows[operation][0]), 0, err)
        # AppRun, the payload, the link's target and the read-ahead's file are opened, and more
        # than once, but only the first opens reach the mount: then the kernel opens on its own,
        # and sends no closes. Opens made at the same moment, before the kernel has the first
        # answer, all reach it, so a few may.
        self.assertLessEqual(int(rows["open"][0]), 4, err)
        self.assertNotIn("release", rows, err)
        # AppRun and the read-ahead together read the payload and AppRun at least.
        self.assertRegex(err, r"read: \d+\.\d MB asked")

    def test_runs_from_a_temporary_copy_when_asked(self):
        err = self.check_run({"APPIMAGE_EXTRACT_AND_RUN": "1"}, ".run_Test__image")
        self.assertNotIn("FUSE", err)
        self.assertEqual("0", self.report()["RUNTIME_FUSE_FDS"])

    def test_signal_reaches_the_program_and_the_mount_goes(self):
        if not fuse_usable():
            self.skipTest("no usable /dev/fuse on this machine")
        seen = {}

        def interrupt(proc):
            deadline = time.monotonic() + 20
            while not os.path.exists(os.path.join(self.owd, "report")):
                self.assertLess(time.monotonic(), deadline, "AppRun did not start")
                time.sleep(0.02)
            seen["mounts"] = [m for m in fuse_mounts() if self.tmp in m]
            proc.send_signal(signal.SIGTERM)

        status, _, err = self.run_image(["wait"], wait=interrupt)
        self.assertEqual(1, len(seen["mounts"]), "the image was not mounted while AppRun ran")
        self.assertEqual(128 + signal.SIGTERM, status, err)
        self.assertEqual([], os.listdir(self.tmp))
        self.assertEqual([], [m for m in fuse_mounts() if self.tmp in m])

    def test_the_program_may_dump_core(self):
        # The runtime itself dumps no core (below); what it starts is dumpable as ever.
        cases = [("from a temporary copy", {"APPIMAGE_EXTRACT_AND_RUN": "1"})]
        if fuse_usable():
            cases.append(("through FUSE", {}))
        for name, env in cases:
            with self.subTest(name):
                status, _, err = self.run_image(["dumpable"], env=env)
                self.assertEqual(0, status, err)
                with open(os.path.join(self.owd, "dumpable")) as f:
                    self.assertEqual("1", f.read().strip())

    def test_a_crash_of_the_runtime_leaves_no_mount_and_no_program_waiting_on_it(self):
        if not fuse_usable():
            self.skipTest("no usable /dev/fuse on this machine")
        # With no limit on core files, a runtime that may dump core does (into its working
        # directory, with this machine's pattern, or to the pattern's handler).
        proc = subprocess.Popen(
            [self.image, "wait"], cwd=self.owd, stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={"PATH": os.environ["PATH"], "TMPDIR": self.tmp},
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY,
                                                                         resource.RLIM_INFINITY)))
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        report = os.path.join(self.owd, "report")
        wait_for(lambda: os.path.exists(report), 20, "AppRun's start")
        program = int(self.report()["PID"])
        self.addCleanup(lambda: process_state(program) and os.kill(program, signal.SIGKILL))
        self.assertEqual(1, len([m for m in fuse_mounts() if self.tmp in m]))

        os.kill(proc.pid, signal.SIGSEGV)
        def ended():
            pid, status = os.waitpid(proc.pid, os.WNOHANG)
            return (status,) if pid else None

        status, = wait_for(ended, 20, "the crashed runtime's end")
        self.assertTrue(os.WIFSIGNALED(status))
        self.assertEqual(signal.SIGSEGV, os.WTERMSIG(status))
        self.assertFalse(os.WCOREDUMP(status), "the runtime dumped core")
        self.assertFalse([n for n in os.listdir(self.owd) if n.startswith("core")])
        wait_for(lambda: not [m for m in fuse_mounts() if self.tmp in m], 20,
                 "the crashed runtime's mount going away")

        # The program is still there, waits on nothing of the image, and learns that it is gone.
        self.assertIn(process_state(program), ("S", "R"))
        with open(os.path.join(self.owd, "go"), "w"):
            pass
        after = os.path.join(self.owd, "read-after")
        wait_for(lambda: os.path.exists(after) and os.path.getsize(after), 20,
                 "the program's read of the image after the crash")
        with open(after) as f:
            self.assertNotEqual("0", f.read().strip())
        wait_for(lambda: process_state(program) in (None, "Z"), 20, "the program's end")

    def test_options(self):
        status, out, _ = self.run_image(["--appimage-offset"])
        self.assertEqual((0, f"{self.runtime_size}\n"), (status, out))
        status, out, _ = self.run_image(["--appimage-help"])
        self.assertEqual(0, status)
        self.assertIn("--appimage-extract", out)
        status, _, err = self.run_image(["--appimage-frobnicate"])
        self.assertEqual(2, status)
        self.assertIn("unknown option --appimage-frobnicate", err)
        self.assertFalse(os.path.exists(os.path.join(self.owd, "report")))
        status, out, err = self.run_image(["--appimage-extract"])
        self.assertEqual(0, status, err)
        extracted = os.path.join(self.owd, "squashfs-root")
        self.assertIn(os.path.join("squashfs-root", "AppRun"), out)
        self.assertTrue(os.access(os.path.join(extracted, "AppRun"), os.X_OK))
        self.assertEqual("payload/data.txt", os.readlink(os.path.join(extracted, "link")))
        self.assertEqual(0o750, stat.S_IMODE(os.stat(os.path.join(extracted, "payload", "tool")).st_mode))

    def test_the_runtime_loads_without_a_loader(self):
        # It must start on a C library older than its own, to say that the program cannot.
        with open(RUNTIME, "rb") as f:
            data = f.read()
        phoff, = struct.unpack_from("<Q", data, 0x20)
        phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
        PT_INTERP, PT_DYNAMIC, DT_NEEDED = 3, 2, 1
        headers = [struct.unpack_from("<IIQQQQ", data, phoff + i * phentsize) for i in range(phnum)]
        self.assertNotIn(PT_INTERP, [h[0] for h in headers])
        # A static position-independent program has a dynamic section for its own relocations,
        # but needs no library.
        needed = 0
        for kind, _, offset, _, _, size in headers:
            if kind == PT_DYNAMIC:
                tags = [struct.unpack_from("<q", data, offset + i)[0] for i in range(0, size, 16)]
                needed += tags.count(DT_NEEDED)
        self.assertEqual(0, needed)

    def image_needing(self, version):
        """A copy of the image whose runtime is told that the program needs glibc `version`."""
        path = os.path.join(self.work, f"needs {version}.AppImage")
        shutil.copy(self.image, path)
        build_image.write_glibc_needed(path, RUNTIME, version)
        return path

    def test_an_older_c_library_than_the_program_needs_is_named_and_nothing_starts(self):
        host = os.confstr("CS_GNU_LIBC_VERSION").split()[1]
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        with open(os.path.join(bin_dir, "zenity"), "w") as f:
            f.write(DIALOG)
        os.chmod(os.path.join(bin_dir, "zenity"), 0o755)
        record = os.path.join(self.work, "dialog")
        path = f"{bin_dir}:{os.environ['PATH']}"
        message = (f"This application needs the GNU C library 99.1 or later; this system has {host}."
                   " Update the system to a newer release to run it.\n")
        # (needed, environment, refused, dialog shown)
        cases = [
            ("99.1", {}, True, False),
            ("99.1", {"APPIMAGE_EXTRACT_AND_RUN": "1"}, True, False),
            # Started from a desktop (standard error is no terminal here): a dialog says it too.
            ("99.1", {"DISPLAY": ":99", "PATH": path, "DIALOG_RECORD": record}, True, True),
            (host, {}, False, False),
            ("2.2.5", {"DISPLAY": ":99", "PATH": path, "DIALOG_RECORD": record}, False, False),
        ]
        for needed, env, refused, dialog in cases:
            with self.subTest(needed=needed, env=env):
                image = self.image_needing(needed)
                for name in ("report", "dialog"):
                    if os.path.exists(os.path.join(self.owd, name)):
                        os.unlink(os.path.join(self.owd, name))
                if os.path.exists(record):
                    os.unlink(record)
                proc = subprocess.run([image], cwd=self.owd, capture_output=True, text=True,
                                      timeout=30, env={"PATH": os.environ["PATH"],
                                                       "TMPDIR": self.tmp, **env})
                if refused:
                    self.assertEqual((127, "", message), (proc.returncode, proc.stdout, proc.stderr))
                    self.assertFalse(os.path.exists(os.path.join(self.owd, "report")))
                else:
                    self.assertEqual(0, proc.returncode, proc.stderr)
                    self.assertTrue(os.path.exists(os.path.join(self.owd, "report")))
                if dialog:
                    with open(record) as f:
                        self.assertEqual(["--error", "--no-markup", "--title", os.path.basename(image),
                                          "--text", message.rstrip("\n")], f.read().splitlines())
                else:
                    self.assertFalse(os.path.exists(record))
                self.assertEqual([], os.listdir(self.tmp))

    def test_a_file_that_is_not_an_image_is_refused(self):
        broken = os.path.join(self.work, "broken.AppImage")
        with open(self.image, "rb") as f:
            data = f.read()
        with open(broken, "wb") as f:
            f.write(data[:self.runtime_size] + b"\0" * 4096)
        os.chmod(broken, 0o755)
        proc = subprocess.run([broken], cwd=self.owd, capture_output=True, text=True, timeout=30,
                              env={"PATH": os.environ["PATH"], "TMPDIR": self.tmp})
        self.assertEqual(127, proc.returncode)
        self.assertIn("no file system image", proc.stderr)
        self.assertEqual([], os.listdir(self.tmp))


if __name__ == "__main__":
    unittest.main()
