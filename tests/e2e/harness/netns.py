"""A network namespace of a test's own, for a program that should see a machine without network.

Inside there is only the loopback device and, at first, no default route, so the system's network
monitor reports no network. The test server stays reachable: connections to 127.0.0.1:PORT inside
are carried to the server's port outside. `add_default_route()` is the network coming back.

Needs root (as the mount namespace of every launch does)."""

import ctypes
import os
import socket
import subprocess
import threading

from .processes import stop_process
from .waiting import wait_until

_CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)


def _setns(fd):
    if _libc.setns(fd, _CLONE_NEWNET) != 0:
        errno = ctypes.get_errno()
        raise OSError(errno, os.strerror(errno))


class Unavailable(RuntimeError):
    pass


class NetworkNamespace:
    """A context manager; `path` is what `nsenter --net=` takes."""

    def __init__(self):
        # The namespace lives as long as this process that holds it.
        self._holder = subprocess.Popen(
            ["unshare", "--net", "--", "sh", "-c", "ip link set lo up && exec sleep infinity"],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.path = f"/proc/{self._holder.pid}/ns/net"
        self._listeners = []

        def ready():
            if self._holder.poll() is not None:
                raise Unavailable("cannot make a network namespace here (unshare --net and "
                                  "ip link need root and iproute2)")
            return "UP" in self._run(["ip", "-o", "link", "show", "lo"], check=False)
        wait_until(ready, timeout=10, what="the loopback device up in the network namespace")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        for listener in self._listeners:
            listener.close()
        self._listeners.clear()
        stop_process(self._holder)

    def _run(self, argv, check=True):
        res = subprocess.run(["nsenter", "--net=" + self.path, "--"] + argv, capture_output=True,
                             text=True, timeout=30)
        if check and res.returncode != 0:
            raise RuntimeError(f"{argv} in the namespace failed: {res.stderr.strip()}")
        return res.stdout

    def add_default_route(self):
        self._run(["ip", "route", "add", "default", "dev", "lo"])

    def forward(self, port):
        """Carries connections to 127.0.0.1:`port` inside to the same port outside."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY | os.O_CLOEXEC)
        inside = os.open(self.path, os.O_RDONLY | os.O_CLOEXEC)
        # A namespace switch holds for the calling thread only; switch back at once.
        try:
            _setns(inside)
            try:
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind(("127.0.0.1", port))
                listener.listen(64)
            finally:
                _setns(own)
        finally:
            os.close(inside)
            os.close(own)
        self._listeners.append(listener)
        threading.Thread(target=self._accept, args=(listener, port), daemon=True).start()

    def _accept(self, listener, port):
        while True:
            try:
                client, _ = listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(("127.0.0.1", port))
            except OSError:
                client.close()
                continue
            done = threading.Barrier(2, action=lambda c=client, s=server: (c.close(), s.close()))
            for source, target in ((client, server), (server, client)):
                threading.Thread(target=_pump, args=(source, target, done), daemon=True).start()


def _pump(source, target, done):
    """Copies one direction; the pair is closed once both directions have ended."""
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            target.sendall(data)
    except OSError:
        pass
    try:
        target.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    done.wait()
