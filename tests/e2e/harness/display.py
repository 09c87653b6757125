"""A private X server (Xvfb, display number chosen by the server) with Openbox on it, and a view
of top-level windows through the standard X tools."""

import os
import re
import shutil
import subprocess
import tempfile
import time
from dataclasses import dataclass

from . import x11
from .processes import stop_process
from .waiting import wait_until

SCREEN = (1920, 1080)


class Display:
    """Xvfb plus Openbox; a context manager. `env` is what a client needs to reach it."""

    def __init__(self, screen=SCREEN):
        self.screen = screen
        self.name = None
        self._xvfb = None
        self._wm = None
        self._dir = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    @property
    def env(self):
        return {"DISPLAY": self.name}

    def start(self):
        self._dir = tempfile.mkdtemp(prefix="velto-e2e-x-")
        read_fd, write_fd = os.pipe()
        width, height = self.screen
        with open(os.path.join(self._dir, "xvfb.log"), "wb") as log:
            self._xvfb = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", f"{width}x{height}x24",
                 "-nolisten", "tcp", "-noreset"],
                pass_fds=[write_fd], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=log, start_new_session=True)
        os.close(write_fd)
        number = _read_display_number(read_fd, self._xvfb, timeout=30)
        self.name = f":{number}"
        wm_home = os.path.join(self._dir, "wm-home")
        os.makedirs(wm_home)
        with open(os.path.join(self._dir, "openbox.log"), "wb") as log:
            self._wm = subprocess.Popen(
                ["openbox", "--sm-disable"],
                env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": wm_home,
                     "XDG_CONFIG_HOME": os.path.join(wm_home, ".config"), "DISPLAY": self.name},
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
        wait_until(self._wm_ready, timeout=30, what="window manager on " + self.name)

    def stop(self):
        stop_process(self._wm)
        stop_process(self._xvfb)
        self._wm = self._xvfb = None
        if self._dir:
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def _wm_ready(self):
        if self._wm.poll() is not None:
            raise RuntimeError("openbox ended: " + _tail(os.path.join(self._dir, "openbox.log")))
        out = self.run(["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False)
        return "window id #" in out

    def run(self, argv, check=True):
        """Runs an X tool against this display and returns its standard output."""
        res = subprocess.run(argv, env={**os.environ, "DISPLAY": self.name},
                             stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        if check and res.returncode != 0:
            raise RuntimeError(f"{argv} failed ({res.returncode}): {res.stderr.strip()}")
        return res.stdout

    def client_windows(self):
        """Top-level client windows as the window manager lists them (_NET_CLIENT_LIST)."""
        out = self.run(["xprop", "-root", "_NET_CLIENT_LIST"], check=False)
        return [Window(self, int(w, 16)) for w in re.findall(r"0x[0-9a-f]+", out)]

    def windows_of(self, pid):
        return [w for w in self.client_windows() if w.pid() == pid]

    def wait_windows_of(self, pid, count=1, timeout=30, alive=None):
        """Waits until `pid` has `count` managed top-level windows and returns them. `alive` is a
        callable that tells whether the owner still runs, so that a crash ends the wait at once."""
        def found():
            if alive is not None and not alive():
                raise AssertionError(f"process {pid} ended before it showed a window")
            wins = self.windows_of(pid)
            return wins if len(wins) >= count else None
        return wait_until(found, timeout=timeout, what=f"{count} window(s) of process {pid}")

    def screenshot(self, path, window=None):
        """Saves a PNG of the whole screen, or of one window's client area."""
        argv = ["import", "-display", self.name, "-window", "root" if window is None else str(window.id), path]
        self.run(argv)
        return path

    def colours(self, window, path):
        """A screenshot of `window` saved at `path`, summed up as (number of distinct colours,
        (r, g, b) of its top-left pixel). An empty white page gives (1, (255, 255, 255))."""
        self.screenshot(path, window)
        out = self.run(["identify", "-format", "%k %[fx:int(255*p{0,0}.r)] %[fx:int(255*p{0,0}.g)] "
                        "%[fx:int(255*p{0,0}.b)]", path]).split()
        return int(out[0]), tuple(int(v) for v in out[1:4])


@dataclass(frozen=True)
class Geometry:
    x: int
    y: int
    width: int
    height: int


class Window:
    def __init__(self, display: Display, wid: int):
        self.display = display
        self.id = wid

    def __repr__(self):
        return f"Window(0x{self.id:x})"

    def __eq__(self, other):
        return isinstance(other, Window) and other.id == self.id

    def __hash__(self):
        return self.id

    def _prop(self, name):
        return self.display.run(["xprop", "-id", str(self.id), name], check=False)

    def pid(self):
        m = re.search(r"= (\d+)", self._prop("_NET_WM_PID"))
        return int(m.group(1)) if m else None

    def title(self):
        """_NET_WM_NAME decoded from its bytes, so that no locale of the tools plays a part."""
        return self._text_property("_NET_WM_NAME")

    def _text_property(self, name):
        out = self.display.run(["xprop", "-id", str(self.id), "-notype", "-f", name, "8x", name], check=False)
        if "=" not in out:
            return None
        data = bytes(int(v, 16) for v in re.findall(r"0x([0-9a-f]+)", out.split("=", 1)[1]))
        return data.decode("utf-8")

    def wm_class(self):
        return re.findall(r'"([^"]*)"', self._prop("WM_CLASS"))

    def state(self):
        """The _NET_WM_STATE atoms, e.g. {"_NET_WM_STATE_MAXIMIZED_VERT", ...}."""
        out = self._prop("_NET_WM_STATE")
        return set(re.findall(r"_NET_WM_STATE_[A-Z_]+", out.split("=", 1)[-1])) if "=" in out else set()

    def maximized(self):
        return {"_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ"} <= self.state()

    def geometry(self):
        """Position and size of the client area (the window without the frame)."""
        out = self.display.run(["xwininfo", "-id", str(self.id)])
        values = {k: int(v) for k, v in re.findall(
            r"^\s*(Absolute upper-left X|Absolute upper-left Y|Width|Height):\s+(-?\d+)", out, re.M)}
        return Geometry(values["Absolute upper-left X"], values["Absolute upper-left Y"],
                        values["Width"], values["Height"])

    def size(self):
        g = self.geometry()
        return (g.width, g.height)

    def min_size(self):
        """The minimum size the program asks for in WM_NORMAL_HINTS, or None."""
        m = re.search(r"program specified minimum size: (\d+) by (\d+)", self._prop("WM_NORMAL_HINTS"))
        return (int(m.group(1)), int(m.group(2))) if m else None

    def icons(self):
        """The images of _NET_WM_ICON as (width, height, [ARGB value per pixel, rows top down])."""
        out = self.display.run(["xprop", "-id", str(self.id), "-notype", "-f", "_NET_WM_ICON", "32c",
                                "_NET_WM_ICON"], check=False)
        if "=" not in out:
            return []
        values = [int(v) for v in re.findall(r"\d+", out.split("=", 1)[1])]
        images = []
        while len(values) >= 2:
            w, h = values[0], values[1]
            images.append((w, h, values[2:2 + w * h]))
            values = values[2 + w * h:]
        return images

    def icon_sizes(self):
        return [(w, h) for w, h, _ in self.icons()]

    def exists(self):
        res = subprocess.run(["xwininfo", "-id", str(self.id)], env={**os.environ, "DISPLAY": self.display.name},
                             capture_output=True, timeout=30)
        return res.returncode == 0

    # Requests that go through the window manager, as a user's would.
    def maximize(self):
        x11.set_maximized(self.display.name, self.id, True)

    def restore(self):
        x11.set_maximized(self.display.name, self.id, False)

    def close(self):
        x11.request_close(self.display.name, self.id)

    def resize(self, width, height):
        self.display.run(["xdotool", "windowsize", str(self.id), str(width), str(height)])


def _read_display_number(fd, proc, timeout):
    data = b""
    deadline = time.monotonic() + timeout
    os.set_blocking(fd, False)
    try:
        while not data.endswith(b"\n"):
            if proc.poll() is not None:
                raise RuntimeError("Xvfb ended before it chose a display")
            if time.monotonic() > deadline:
                raise TimeoutError("Xvfb did not report its display")
            try:
                chunk = os.read(fd, 64)
            except BlockingIOError:
                time.sleep(0.02)
                continue
            if not chunk:
                raise RuntimeError("Xvfb closed the display pipe")
            data += chunk
    finally:
        os.close(fd)
    return int(data.strip())


def _tail(path, lines=20):
    try:
        with open(path, errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return ""
