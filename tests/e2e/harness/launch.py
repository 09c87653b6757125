"""Starting the program under test in an environment of its own.

A Profile is the user's side: a fresh HOME, XDG_DATA_HOME, TMPDIR and a directory of recording
stand-ins placed first on PATH. It outlives a run, so a second start can find what the first left.
`launch` starts the program on a Display with that profile, always inside a private mount
namespace that resolves no host name; with a PageServer it also gets the proxy variables and trusts
the run's throwaway authority."""

import json
import os
import resource
import shutil
import stat
import subprocess
import sys
import tempfile
import time

from .processes import descendants, stop_process
from .waiting import wait_until

SYSTEM_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
_NSLAUNCH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "nslaunch.py")

_STANDIN = """#!/usr/bin/python3
import json, os, sys, time
with open({log!r}, "a") as f:
    f.write(json.dumps({{"argv": sys.argv[1:], "time": time.time(), "pid": os.getpid()}}) + "\\n")
sys.stdout.write({stdout!r})
sys.stdout.flush()
time.sleep({sleep!r})
sys.exit({status!r})
"""


class Profile:
    """Fresh user directories under one temporary root; remove() deletes them."""

    def __init__(self, name="profile"):
        self.root = tempfile.mkdtemp(prefix=f"velto-e2e-{name}-")
        self.home = os.path.join(self.root, "home")
        # Not the default place under HOME, so that a program ignoring XDG_DATA_HOME is caught.
        self.data_home = os.path.join(self.root, "data")
        self.tmpdir = os.path.join(self.root, "tmp")
        self.runtime_dir = os.path.join(self.root, "run")
        self.bin = os.path.join(self.root, "bin")
        self._log_dir = os.path.join(self.root, "standin-calls")
        for d in (self.home, self.data_home, self.tmpdir, self.bin, self._log_dir):
            os.makedirs(d, exist_ok=True)
        os.makedirs(self.runtime_dir, mode=0o700, exist_ok=True)
        os.chmod(self.runtime_dir, 0o700)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)

    @property
    def storage_dir(self):
        """Where the web view keeps its website data for the application."""
        return os.path.join(self.data_home, "io.velto.desktop.wallet")

    @property
    def default_storage_dir(self):
        """The same when XDG_DATA_HOME is not set."""
        return os.path.join(self.home, ".local", "share", "io.velto.desktop.wallet")

    # Recording stand-ins on PATH -------------------------------------------------------

    def stand_in(self, name, status=0, stdout="", sleep=0.0):
        """Places an executable `name` first on PATH that records each call (arguments, time)
        and then prints `stdout`, waits `sleep` seconds and exits with `status`."""
        log = os.path.join(self._log_dir, name + ".jsonl")
        path = os.path.join(self.bin, name)
        with open(path, "w") as f:
            f.write(_STANDIN.format(log=log, stdout=stdout, sleep=float(sleep), status=int(status)))
        os.chmod(path, 0o755)
        return path

    def remove_stand_in(self, name):
        try:
            os.unlink(os.path.join(self.bin, name))
        except FileNotFoundError:
            pass

    def calls(self, name):
        """The argument vectors of the calls of stand-in `name` so far, in order."""
        try:
            with open(os.path.join(self._log_dir, name + ".jsonl")) as f:
                return [json.loads(line)["argv"] for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def wait_calls(self, name, count=1, timeout=30):
        return wait_until(lambda: (c := self.calls(name)) and len(c) >= count and c,
                          timeout=timeout, what=f"{count} call(s) of stand-in {name}")


class Run:
    """One running program. `stop()` ends it and every process of its group."""

    def __init__(self, proc, display, log_path):
        self.proc = proc
        self.display = display
        self.log_path = log_path

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def stderr(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def wait_window(self, timeout=60):
        """The program's first top-level window, once the window manager manages it."""
        return self.display.wait_windows_of(self.pid, 1, timeout, alive=self.alive)[0]

    def wait_exit(self, timeout=30):
        """Waits for the program to end by itself and returns its exit status (negative: signal)."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"process {self.pid} still running after {timeout:g} s")

    def web_processes(self):
        """The process ids of the web engine's content processes of this run."""
        # The kernel keeps 15 characters of a command name.
        return [pid for pid, name in descendants(self.pid) if name == "WebKitWebProcess"[:15]]

    def stop(self):
        stop_process(self.proc)


def launch(program, display=None, profile=None, server=None, env=None, path=None, netns=None):
    """Starts `program` without arguments.

    display: a Display, or None for no DISPLAY at all.
    profile: the Profile whose HOME, XDG_DATA_HOME, TMPDIR and stand-ins are used.
    server: a PageServer; its proxy variables are set and the program trusts its authority.
    The program always runs in a private mount namespace (nslaunch.py) that resolves no name.
    env: more variables, overriding the above; a value None removes the variable.
    path: PATH entries after the profile's stand-ins (default: the system's directories).
    netns: a netns.NetworkNamespace to run in, or None for the machine's network."""
    profile = profile or Profile()
    environment = {
        "HOME": profile.home,
        "XDG_DATA_HOME": profile.data_home,
        "TMPDIR": profile.tmpdir,
        "XDG_RUNTIME_DIR": profile.runtime_dir,
        "PATH": os.pathsep.join([profile.bin] + (list(path) if path is not None else [SYSTEM_PATH])),
        "LANG": "C.UTF-8",
        # Keep the toolkit from looking for a session bus of its own making or an
        # accessibility bus: nothing here provides one, and an autolaunched bus would outlive us.
        "DBUS_SESSION_BUS_ADDRESS": "disabled:",
        "NO_AT_BRIDGE": "1",
    }
    if display is not None:
        environment["DISPLAY"] = display.name
    bundle = "-"
    if server is not None:
        environment.update(server.env())
        if server.authority is not None:
            bundle = server.authority.bundle_path
    # Always in a namespace of its own: without a resolver, no name the program meets can lead
    # anywhere but to the test server.
    argv = ["unshare", "--mount", "--propagation", "private", "--",
            sys.executable, _NSLAUNCH, bundle, os.path.abspath(program)]
    if netns is not None:
        argv = ["nsenter", "--net=" + netns.path, "--"] + argv
    for name, value in (env or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    # An abort is an expected outcome of some tests; it should leave no core file behind.
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
    log_path = os.path.join(profile.root, f"run-{time.monotonic_ns()}.stderr")
    with open(log_path, "wb") as log:
        proc = subprocess.Popen(argv, env=environment, cwd=profile.home, stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
    return Run(proc, display, log_path)


def storage_mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)
