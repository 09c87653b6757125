"""A private session bus for one test: `dbus-daemon --session` on a socket of its own.

`env()` gives the variable a start needs to use it; every start handed the same address meets the
others there, as starts of one desktop session do."""

import os
import subprocess
import tempfile

from .processes import stop_process


class SessionBus:
    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="velto-e2e-bus-")
        self.socket = os.path.join(self.directory, "bus")
        self.proc = None
        self.address = None

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        # --print-address writes the address once the bus listens, so reading it is the wait.
        self.proc = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address",
             "--address=unix:path=" + self.socket],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
            start_new_session=True, text=True)
        self.address = self.proc.stdout.readline().strip()
        if not self.address:
            self.stop()
            raise RuntimeError("dbus-daemon printed no address")

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def owner(self, name):
        """The unique name that owns `name` on this bus, or None."""
        res = subprocess.run(
            ["dbus-send", "--bus=" + self.address, "--print-reply", "--dest=org.freedesktop.DBus",
             "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:" + name],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)
        if res.returncode != 0:
            return None
        return res.stdout.split('"')[1]

    def stop(self):
        if self.proc is not None:
            stop_process(self.proc)
            self.proc.stdout.close()
            self.proc = None
        try:
            os.unlink(self.socket)
        except FileNotFoundError:
            pass
        try:
            os.rmdir(self.directory)
        except OSError:
            pass
