"""A stand-in for the desktop's notification service on a private session bus.

`NotificationBus` starts a dbus-daemon of its own and, on it, a small service (this file run as a
program with Debian's python3 and its gi) that owns org.freedesktop.Notifications, records each
Notify call (title and body) to a file and answers GetCapabilities and GetServerInformation.
`click(id)` makes it report a click on a shown notification (ActionInvoked with "default"), as a
notification daemon does. Give the program `bus.env()`."""

import json
import os
import shutil
import subprocess
import sys
import tempfile

from .processes import stop_process
from .waiting import wait_until

_SYSTEM_PYTHON = "/usr/bin/python3"
_E2E_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

_INTERFACE = """
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="Click"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>
"""


def _serve(log_path):
    from gi.repository import Gio, GLib

    node = Gio.DBusNodeInfo.new_for_xml(_INTERFACE)
    loop = GLib.MainLoop()
    state = {"next": 1}

    def record(entry):
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def on_call(connection, sender, path, interface, method, params, invocation):
        if method == "Notify":
            app, replaces, icon, summary, body, actions, hints, timeout = params.unpack()
            nid = replaces or state["next"]
            state["next"] += 1
            record({"call": "Notify", "id": nid, "app": app, "title": summary, "body": body,
                    "actions": list(actions)})
            invocation.return_value(GLib.Variant("(u)", (nid,)))
        elif method == "CloseNotification":
            record({"call": "CloseNotification", "id": params.unpack()[0]})
            invocation.return_value(None)
        elif method == "GetCapabilities":
            invocation.return_value(GLib.Variant("(as)", (["actions", "body"],)))
        elif method == "GetServerInformation":
            invocation.return_value(GLib.Variant("(ssss)", ("stand-in", "e2e", "1", "1.2")))
        elif method == "Click":
            nid = params.unpack()[0]
            connection.emit_signal(None, path, interface, "ActionInvoked",
                                   GLib.Variant("(us)", (nid, "default")))
            invocation.return_value(None)

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call,
                                   None, None)

    def on_name(connection, name):
        record({"call": "ready"})

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.Notifications",
                     Gio.BusNameOwnerFlags.NONE, on_bus, on_name, lambda *a: loop.quit())
    loop.run()


class NotificationBus:
    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="velto-e2e-bus-")
        self.address = "unix:path=" + os.path.join(self.directory, "bus")
        self.log_path = os.path.join(self.directory, "notifications.jsonl")
        self._daemon = None
        self._service = None

    def start(self):
        self._daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.address],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        wait_until(lambda: os.path.exists(os.path.join(self.directory, "bus")), 15,
                   "the private session bus")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self._service = subprocess.Popen(
            [_SYSTEM_PYTHON, "-m", "harness.notification_service", self.log_path], env=env,
            cwd=_E2E_DIR, stdin=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: any(e["call"] == "ready" for e in self._entries()), 15,
                   "the stand-in notification service on the bus")
        return self

    def stop(self):
        stop_process(self._service)
        stop_process(self._daemon)
        shutil.rmtree(self.directory, ignore_errors=True)

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address}

    def _entries(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    def shown(self):
        """The notifications shown so far: dicts with id, title, body, actions."""
        return [e for e in self._entries() if e["call"] == "Notify"]

    def wait_shown(self, count=1, timeout=20):
        return wait_until(lambda: (s := self.shown()) and len(s) >= count and s, timeout,
                          f"{count} notification(s) on the desktop")

    def click(self, nid):
        subprocess.run(["gdbus", "call", "--address", self.address, "--dest",
                        "org.freedesktop.Notifications", "--object-path",
                        "/org/freedesktop/Notifications", "--method",
                        "org.freedesktop.Notifications.Click", str(nid)],
                       check=True, stdout=subprocess.DEVNULL)


if __name__ == "__main__":
    _serve(sys.argv[1])
