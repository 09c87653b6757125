"""A private Wayland compositor: Debian's weston with its headless back end, listening on a socket
of its own name in a runtime directory of its own. A client reaches it by giving the socket's full
path as WAYLAND_DISPLAY; with WAYLAND_DEBUG=1 the client writes every protocol request it makes to
its standard error, which `requests` reads back."""

import os
import re
import shutil
import socket
import subprocess
import tempfile

from .processes import stop_process
from .waiting import wait_until


def available():
    return shutil.which("weston") is not None


class Compositor:
    def __init__(self, width=1920, height=1080):
        self.size = (width, height)
        self.socket_path = None
        self._proc = None
        self._dir = None

    def start(self):
        self._dir = tempfile.mkdtemp(prefix="velto-e2e-wayland-")
        os.chmod(self._dir, 0o700)
        name = f"velto-e2e-wayland-{os.getpid()}"
        self.socket_path = os.path.join(self._dir, name)
        width, height = self.size
        with open(os.path.join(self._dir, "weston.log"), "wb") as log:
            self._proc = subprocess.Popen(
                ["weston", "--backend=headless-backend.so", f"--socket={name}", f"--width={width}",
                 f"--height={height}", "--idle-time=0"],
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": self._dir,
                     "HOME": self._dir},
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        wait_until(self._ready, timeout=30, what="weston on " + self.socket_path)
        return self

    def stop(self):
        stop_process(self._proc)
        self._proc = None
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def env(self):
        """What a GTK client needs to show its windows here and print its requests."""
        return {"WAYLAND_DISPLAY": self.socket_path, "GDK_BACKEND": "wayland", "WAYLAND_DEBUG": "1",
                "DISPLAY": None}

    def _ready(self):
        if self._proc.poll() is not None:
            with open(os.path.join(self._dir, "weston.log"), errors="replace") as f:
                raise RuntimeError("weston ended: " + f.read()[-2000:])
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(self.socket_path)
            except OSError:
                return False
        return True


_REQUEST = re.compile(r"^\[\s*[\d.]+\]\s+->\s+(\w+)@\d+\.(\w+)\((.*)\)\s*$")


def requests(log, interface):
    """The requests to objects of `interface` in a WAYLAND_DEBUG log, as (name, arguments text)."""
    found = []
    for line in log.splitlines():
        m = _REQUEST.match(line)
        if m and m.group(1) == interface:
            found.append((m.group(2), m.group(3)))
    return found
