"""Stand-ins for the desktop's notification service and the system's location service, on a
private bus.

`DesktopBus` starts a dbus-daemon of its own and, on it, a small service (this file run as a
program with Debian's python3 and its gi) that owns org.freedesktop.Notifications, records each
Notify call (title and body) to a file and answers GetCapabilities and GetServerInformation.
`click(id)` makes it report a click on a shown notification (ActionInvoked with "default"), as a
notification daemon does. `start_location(latitude, longitude)` adds a location service
(org.freedesktop.GeoClue2: a manager, one client, one fixed location) on the same bus. Give the
program `bus.env()`: the bus is its session bus and its system bus alike."""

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


_LOCATION_INTERFACES = """
<node>
  <interface name="org.freedesktop.GeoClue2.Manager">
    <method name="GetClient"><arg type="o" direction="out"/></method>
    <method name="CreateClient"><arg type="o" direction="out"/></method>
    <method name="DeleteClient"><arg type="o" direction="in"/></method>
    <property name="InUse" type="b" access="read"/>
    <property name="AvailableAccuracyLevel" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.GeoClue2.Client">
    <method name="Start"/>
    <method name="Stop"/>
    <property name="Location" type="o" access="read"/>
    <property name="DistanceThreshold" type="u" access="readwrite"/>
    <property name="TimeThreshold" type="u" access="readwrite"/>
    <property name="DesktopId" type="s" access="readwrite"/>
    <property name="RequestedAccuracyLevel" type="u" access="readwrite"/>
    <property name="Active" type="b" access="read"/>
    <signal name="LocationUpdated"><arg type="o"/><arg type="o"/></signal>
  </interface>
  <interface name="org.freedesktop.GeoClue2.Location">
    <property name="Latitude" type="d" access="read"/>
    <property name="Longitude" type="d" access="read"/>
    <property name="Accuracy" type="d" access="read"/>
    <property name="Altitude" type="d" access="read"/>
    <property name="Speed" type="d" access="read"/>
    <property name="Heading" type="d" access="read"/>
    <property name="Description" type="s" access="read"/>
    <property name="Timestamp" type="(tt)" access="read"/>
  </interface>
</node>
"""


def _serve_location(log_path, latitude, longitude):
    import time
    from gi.repository import Gio, GLib

    manager_i, client_i, location_i = Gio.DBusNodeInfo.new_for_xml(_LOCATION_INTERFACES).interfaces
    loop = GLib.MainLoop()
    client_path = "/org/freedesktop/GeoClue2/Client/1"
    location_path = "/org/freedesktop/GeoClue2/Location/1"
    client = {"DistanceThreshold": GLib.Variant("u", 0), "TimeThreshold": GLib.Variant("u", 0),
              "DesktopId": GLib.Variant("s", ""), "RequestedAccuracyLevel": GLib.Variant("u", 0)}
    state = {"active": False}
    now = time.time()
    location = {"Latitude": GLib.Variant("d", latitude), "Longitude": GLib.Variant("d", longitude),
                "Accuracy": GLib.Variant("d", 10.0), "Altitude": GLib.Variant("d", 0.0),
                "Speed": GLib.Variant("d", -1.0), "Heading": GLib.Variant("d", -1.0),
                "Description": GLib.Variant("s", ""),
                "Timestamp": GLib.Variant("(tt)", (int(now), 0))}

    def record(entry):
        with open(log_path, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def manager_call(connection, sender, path, interface, method, params, invocation):
        record({"call": "location:" + method})
        if method in ("GetClient", "CreateClient"):
            invocation.return_value(GLib.Variant("(o)", (client_path,)))
        else:
            invocation.return_value(None)

    def manager_get(connection, sender, path, interface, name):
        return GLib.Variant("b", state["active"]) if name == "InUse" else GLib.Variant("u", 8)

    def client_call(connection, sender, path, interface, method, params, invocation):
        record({"call": "location:" + method})
        state["active"] = method == "Start"
        invocation.return_value(None)
        if method == "Start":
            GLib.idle_add(lambda: connection.emit_signal(
                None, client_path, interface, "LocationUpdated",
                GLib.Variant("(oo)", ("/", location_path))) and False)

    def client_get(connection, sender, path, interface, name):
        if name == "Location":
            return GLib.Variant("o", location_path if state["active"] else "/")
        if name == "Active":
            return GLib.Variant("b", state["active"])
        return client[name]

    def client_set(connection, sender, path, interface, name, value):
        client[name] = value
        return True

    def location_get(connection, sender, path, interface, name):
        return location[name]

    def on_bus(connection, name):
        connection.register_object("/org/freedesktop/GeoClue2/Manager", manager_i, manager_call,
                                   manager_get, None)
        connection.register_object(client_path, client_i, client_call, client_get, client_set)
        connection.register_object(location_path, location_i, None, location_get, None)

    Gio.bus_own_name(Gio.BusType.SESSION, "org.freedesktop.GeoClue2", Gio.BusNameOwnerFlags.NONE,
                     on_bus, lambda *a: record({"call": "location:ready"}), lambda *a: loop.quit())
    loop.run()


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


class DesktopBus:
    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="velto-e2e-bus-")
        self.address = "unix:path=" + os.path.join(self.directory, "bus")
        self.log_path = os.path.join(self.directory, "notifications.jsonl")
        self._daemon = None
        self._service = None
        self._location = None

    def start(self):
        self._daemon = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + self.address],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        wait_until(lambda: os.path.exists(os.path.join(self.directory, "bus")), 15,
                   "the private session bus")
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self._service = subprocess.Popen(
            [_SYSTEM_PYTHON, "-m", "harness.desktop_bus", self.log_path], env=env,
            cwd=_E2E_DIR, stdin=subprocess.DEVNULL, start_new_session=True)
        wait_until(lambda: any(e["call"] == "ready" for e in self._entries()), 15,
                   "the stand-in notification service on the bus")
        return self

    def start_location(self, latitude, longitude):
        env = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=self.address)
        self._location = subprocess.Popen(
            [_SYSTEM_PYTHON, "-m", "harness.desktop_bus", self.log_path, "location",
             repr(latitude), repr(longitude)], env=env, cwd=_E2E_DIR, stdin=subprocess.DEVNULL,
            start_new_session=True)
        wait_until(lambda: any(e["call"] == "location:ready" for e in self._entries()), 15,
                   "the stand-in location service on the bus")

    def location_calls(self):
        return [e["call"].split(":", 1)[1] for e in self._entries()
                if e["call"].startswith("location:") and e["call"] != "location:ready"]

    def stop(self):
        stop_process(self._location)
        stop_process(self._service)
        stop_process(self._daemon)
        shutil.rmtree(self.directory, ignore_errors=True)

    def env(self):
        return {"DBUS_SESSION_BUS_ADDRESS": self.address, "DBUS_SYSTEM_BUS_ADDRESS": self.address}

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
    if len(sys.argv) > 2 and sys.argv[2] == "location":
        _serve_location(sys.argv[1], float(sys.argv[3]), float(sys.argv[4]))
    else:
        _serve(sys.argv[1])
