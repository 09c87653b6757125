#!/usr/bin/env python3
"""Start-up benchmark: how soon velto-wallet puts its page on screen, and what it costs in memory, measured
against a minimal WebKitGTK window program (minimal-webkit) on the same local page.

One run starts its own X server (Xvfb, display chosen by the server), a window manager (openbox) and a session
bus, serves a page that paints the whole window in one colour, builds a velto-wallet whose panel address is that
page, then launches the two programs in turn. A launch counts as "on screen" when pixels of the page's colour
can be read back from the X server; its time runs from just before the program is started. Once it is on
screen, the proportional set size (PSS) of the program and of every process below it (the web and network
processes of the engine) is summed. Each launch gets a fresh HOME and XDG directories, so each is a first start.

Prints the medians of both programs and their ratio. The target is a ratio of at most 1.05 on time and on
memory. Needs Xvfb, openbox, dbus-daemon, cmake and a C++ tool chain; uses only Python's standard library.

With --appimage it packages that velto-wallet as an application image (tools/package appimage) and compares
instead: the image's AppDir unpacked (AppRun started directly), the image through FUSE, and the image with
APPIMAGE_EXTRACT_AND_RUN=1. The target there is at most 1.10 for FUSE against the unpacked AppDir.
--sandbox-off-too adds each side once more with the engine's web process sandbox off, alternating with the
others, for what the sandbox costs in each.
"""

import argparse
import ctypes
import ctypes.util
import http.server
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PAGE_COLOUR = (0x17, 0xA1, 0x61)
STYLE = "html,body{margin:0;height:100%%;background:#%02x%02x%02x}" % PAGE_COLOUR
# A page without script never starts the JavaScript engine; a real panel always does, and so does an injected
# initialization script. --page-script puts the engine's start on both sides.
SCRIPT = "<script>document.documentElement.dataset.started = String(performance.now());</script>"


def page(with_script):
    return ("<!doctype html><html><head><meta charset='utf-8'><title>startup</title><style>%s</style>%s</head>"
            "<body></body></html>" % (STYLE, SCRIPT if with_script else "")).encode()

SCREEN = (1920, 1080)
# Both must show the page's colour: the middle of the screen and a point towards the lower left, so a window
# that has painted only part of its view does not count.
PROBES = ((SCREEN[0] // 2, SCREEN[1] // 2), (SCREEN[0] // 4, SCREEN[1] * 3 // 4))
POLL_INTERVAL = 0.002
PR_SET_CHILD_SUBREAPER = 36


def fail(message):
    print("bench-startup: " + message, file=sys.stderr)
    sys.exit(1)


class XScreen:
    """Reads single pixels and properties of the root window straight from the X server through libX11."""

    ZPIXMAP = 2
    ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)

    def __init__(self, display_name):
        path = ctypes.util.find_library("X11")
        if not path:
            fail("libX11 not found")
        x = ctypes.CDLL(path)
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XGetImage.restype = ctypes.c_void_p
        x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_uint,
                                ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        x.XGetPixel.restype = ctypes.c_ulong
        x.XGetPixel.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        x.XDestroyImage.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XGetWindowProperty.argtypes = [
            ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
            ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p)]
        x.XFree.argtypes = [ctypes.c_void_p]
        # The default handler ends the process on any protocol error; a failed read is simply "not yet".
        self._handler = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)(lambda d, e: 0)
        x.XSetErrorHandler(self._handler)
        self._x = x
        self._display = x.XOpenDisplay(display_name.encode())
        if not self._display:
            fail("cannot open display " + display_name)
        self._root = x.XDefaultRootWindow(self._display)

    def pixel(self, px, py):
        image = self._x.XGetImage(self._display, self._root, px, py, 1, 1, self.ALL_PLANES, self.ZPIXMAP)
        if not image:
            return None
        value = self._x.XGetPixel(image, 0, 0)
        self._x.XDestroyImage(image)
        return ((value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF)

    def shows_page(self):
        for px, py in PROBES:
            colour = self.pixel(px, py)
            if colour is None or any(abs(a - b) > 2 for a, b in zip(colour, PAGE_COLOUR)):
                return False
        return True

    def window_manager_running(self):
        atom = self._x.XInternAtom(self._display, b"_NET_SUPPORTING_WM_CHECK", 0)
        actual_type, actual_format = ctypes.c_ulong(), ctypes.c_int()
        items, after, data = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
        status = self._x.XGetWindowProperty(self._display, self._root, atom, 0, 1, 0, 0, ctypes.byref(actual_type),
                                            ctypes.byref(actual_format), ctypes.byref(items), ctypes.byref(after),
                                            ctypes.byref(data))
        if data:
            self._x.XFree(data)
        return status == 0 and items.value > 0


class PageHandler(http.server.BaseHTTPRequestHandler):
    body = page(False)

    def do_GET(self):
        body = self.body if self.path == "/" else b""
        self.send_response(200 if body else 404)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def listening_socket():
    """A socket bound to a free loopback port and kept open, so the port stays ours while the build runs."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    sock.listen(64)
    return sock


def serve(sock, with_script):
    handler = type("Handler", (PageHandler,), {"body": page(with_script)})
    server = http.server.ThreadingHTTPServer(sock.getsockname(), handler, bind_and_activate=False)
    server.socket.close()
    server.socket = sock
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


class Session:
    """The X server, window manager and session bus that every launch shares."""

    def __init__(self, root):
        self.processes = []
        try:
            self._open(root)
        except BaseException:
            self.close()
            raise

    def _open(self, root):
        home = os.path.join(root, "session-home")
        os.makedirs(home)
        read_end, write_end = os.pipe()
        self._start(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN, "-nolisten", "tcp",
                     "-noreset"], pass_fds=(write_end,))
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 20
        while not number.endswith(b"\n") and time.monotonic() < deadline:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
        os.close(read_end)
        if not number.strip():
            fail("Xvfb did not report its display")
        self.display = ":" + number.decode().strip()
        self.screen = XScreen(self.display)

        bus = self._start(["dbus-daemon", "--session", "--nofork", "--print-address=1"], stdout=subprocess.PIPE,
                          env=dict(os.environ, HOME=home))
        self.bus_address = bus.stdout.readline().decode().strip()
        if not self.bus_address:
            fail("dbus-daemon did not report its address")

        self._start(["openbox"], env=dict(os.environ, HOME=home, DISPLAY=self.display,
                                          DBUS_SESSION_BUS_ADDRESS=self.bus_address))
        deadline = time.monotonic() + 20
        while not self.screen.window_manager_running():
            if time.monotonic() > deadline:
                fail("openbox did not start")
            time.sleep(0.02)

    def _start(self, argv, **kwargs):
        kwargs.setdefault("stdout", subprocess.DEVNULL)
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True, **kwargs)
        self.processes.append(process)
        return process

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def parent_pids():
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                fields = stat.read().rsplit(b")", 1)[1].split()
        except OSError:
            continue
        parents[int(entry)] = int(fields[1])
    return parents


def process_tree(pid):
    children = {}
    for child, parent in parent_pids().items():
        children.setdefault(parent, []).append(child)
    tree, queue = [], [pid]
    while queue:
        current = queue.pop()
        tree.append(current)
        queue.extend(children.get(current, []))
    return tree


def memory_kib(pid):
    """(PSS, private) of one process in KiB. Private memory does not move when other programs on the machine
    happen to map the same libraries, which PSS does; it is printed beside PSS for that reason."""
    pss = private = 0
    try:
        with open("/proc/%d/smaps_rollup" % pid) as rollup:
            for line in rollup:
                if line.startswith("Pss:"):
                    pss = int(line.split()[1])
                elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                    private += int(line.split()[1])
    except OSError:
        pass
    return pss, private


def command_name(pid):
    try:
        with open("/proc/%d/comm" % pid) as comm:
            return comm.read().strip()
    except OSError:
        return "?"


def process_kind(command):
    # The kernel keeps 15 characters of a command's name.
    if command.startswith("WebKitWebProces"):
        return "web"
    if command.startswith("WebKitNetworkPr"):
        return "network"
    if command.startswith("WebKitGPUProces"):
        return "gpu"
    return "other"


def launch_environment(session, root, index):
    home = os.path.join(root, "launch-%03d" % index)
    env = {key: value for key, value in os.environ.items() if key not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
    env.update(HOME=home, DISPLAY=session.display, DBUS_SESSION_BUS_ADDRESS=session.bus_address,
               XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CACHE_HOME=os.path.join(home, ".cache"),
               XDG_CONFIG_HOME=os.path.join(home, ".config"), XDG_STATE_HOME=os.path.join(home, ".local/state"),
               XDG_RUNTIME_DIR=os.path.join(home, "runtime"), TMPDIR=os.path.join(home, "tmp"),
               # No accessibility bus: it would add a round trip to a service outside the measured processes.
               NO_AT_BRIDGE="1")
    for key in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "TMPDIR"):
        os.makedirs(env[key], mode=0o700)
    return env


def end_tree(process):
    tree = process_tree(process.pid)
    # Asked first: an application image unmounts itself only when it ends in order; killed, it would leave a dead
    # mount behind for every launch.
    process.terminate()
    try:
        process.wait(10)
    except subprocess.TimeoutExpired:
        pass
    for pid in tree:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()
    # The others were re-parented to this process (a sub-reaper) when their parents died; reap them too.
    deadline = time.monotonic() + 10
    pending = set(tree) - {process.pid}
    while pending and time.monotonic() < deadline:
        for pid in list(pending):
            try:
                if os.waitpid(pid, os.WNOHANG)[0] == pid:
                    pending.discard(pid)
            except ChildProcessError:
                if not os.path.exists("/proc/%d" % pid):
                    pending.discard(pid)
        time.sleep(0.01)


def measure(session, argv, env, timeout, settle):
    """Returns (milliseconds to the page on screen, summed PSS and summed private memory in KiB,
    {process kind: PSS KiB}) of one launch."""
    deadline = time.monotonic() + 10
    while session.screen.shows_page():
        if time.monotonic() > deadline:
            fail("the page colour is still on screen from the previous launch")
        time.sleep(0.01)
    start = time.monotonic()
    process = subprocess.Popen(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        while not session.screen.shows_page():
            if process.poll() is not None:
                fail("%s ended with status %d before its page was on screen" % (argv[0], process.returncode))
            if time.monotonic() - start > timeout:
                fail("%s did not put its page on screen within %g s" % (argv[0], timeout))
            time.sleep(POLL_INTERVAL)
        elapsed_ms = (time.monotonic() - start) * 1000
        if settle:
            time.sleep(settle)
        by_kind, private = {}, 0
        for pid in process_tree(process.pid):
            kind = "ui" if pid == process.pid else process_kind(command_name(pid))
            pss, own = memory_kib(pid)
            by_kind[kind] = by_kind.get(kind, 0) + pss
            private += own
        return elapsed_ms, sum(by_kind.values()), private, by_kind
    finally:
        end_tree(process)


def build_variant(source, build_dir, url, jobs):
    os.makedirs(build_dir, exist_ok=True)
    configure = ["cmake", "-S", source, "-B", build_dir, "-DVELTO_PANEL_URL=" + url,
                 # The benchmark needs neither the tests nor their dependencies.
                 "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"]
    build = ["cmake", "--build", build_dir, "--target", "velto-wallet", "minimal-webkit", "-j", str(jobs)]
    for step in (configure, build):
        result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            sys.stderr.write(result.stdout.decode(errors="replace")[-4000:])
            fail("building the benchmark's velto-wallet failed: " + " ".join(step))
    return os.path.join(build_dir, "velto-wallet"), os.path.join(build_dir, "bench", "startup", "minimal-webkit")


def build_image(source, build_dir, url):
    """Packages velto-wallet for the page as an application image; returns the image and its AppDir."""
    image = os.path.join(build_dir, "Velto-wallet-bench.AppImage")
    step = [os.path.join(source, "tools", "package"), "appimage", "--build-dir", build_dir, "--output", image,
            "-DVELTO_PANEL_URL=" + url]
    print("packaging velto-wallet for %s in %s ..." % (url, build_dir), flush=True)
    result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if result.returncode != 0:
        sys.stderr.write(result.stdout.decode(errors="replace")[-4000:])
        fail("packaging the benchmark's image failed")
    return image, os.path.join(build_dir, "AppDir")


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--runs", type=int, default=15, help="measured launches of each program (default 15)")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured launches of each first (default 1)")
    parser.add_argument("--source", default=os.path.normpath(os.path.join(here, "..", "..")),
                        help="source tree to build velto-wallet from")
    parser.add_argument("--build-dir", default=os.path.join(tempfile.gettempdir(), "velto-bench-startup-build"),
                        help="build directory of the benchmark's own velto-wallet (kept between runs)")
    parser.add_argument("--velto", help="use this velto-wallet instead of building one; it must have been built "
                        "with VELTO_PANEL_URL=http://127.0.0.1:PORT/ and --port PORT given")
    parser.add_argument("--port", type=int, help="port of the page, with --velto (or with --appimage, so that the "
                        "images of --image, built for the same page, can be compared)")
    parser.add_argument("--minimal", help="minimal-webkit program (default: the one built beside velto-wallet)")
    parser.add_argument("--minimal-arg", action="append", default=[],
                        help="extra argument for minimal-webkit, e.g. --minimal-arg=--accel=never (repeatable)")
    parser.add_argument("--subject", help="measure this program instead of velto-wallet; it is given the page's "
                        "address as its last argument (e.g. minimal-webkit itself, to check the driver)")
    parser.add_argument("--subject-arg", action="append", default=[], help="extra argument for --subject")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="set in the environment of every launch of both programs (repeatable)")
    parser.add_argument("--page-script", action="store_true",
                        help="the page runs a one-line inline script, so both sides start the JavaScript engine")
    parser.add_argument("--settle", type=float, default=0.0,
                        help="seconds to wait after the page is on screen before reading PSS (default 0)")
    parser.add_argument("--timeout", type=float, default=30.0, help="seconds a launch may take (default 30)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="build jobs")
    parser.add_argument("--verbose", action="store_true", help="print every launch and PSS by process")
    parser.add_argument("--appimage", action="store_true",
                        help="compare the application image (FUSE, extraction) with its AppDir unpacked")
    parser.add_argument("--sandbox-off-too", action="store_true",
                        help="with --appimage: each side also with the engine's sandbox off")
    parser.add_argument("--image", action="append", default=[], metavar="NAME=FILE",
                        help="with --appimage and --port: another image built for that page, through FUSE, "
                        "alternating with the others (repeatable), e.g. one packed otherwise")
    arguments = parser.parse_args()
    if arguments.image and not (arguments.appimage and arguments.port):
        parser.error("--image goes with --appimage and --port")
    if (arguments.velto is None) != (arguments.port is None) and arguments.subject is None \
            and not arguments.appimage:
        parser.error("--velto and --port go together")
    if arguments.runs < 1:
        parser.error("--runs must be at least 1")
    return arguments


def main():
    arguments = parse_arguments()
    for tool in ("Xvfb", "openbox", "dbus-daemon"):
        if not shutil.which(tool):
            fail(tool + " not found")
    ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)

    if arguments.port:
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind(("127.0.0.1", arguments.port))
        sock.listen(64)
    else:
        sock = listening_socket()
    url = "http://127.0.0.1:%d/" % sock.getsockname()[1]

    minimal = arguments.minimal
    if arguments.subject:
        subject_name = os.path.basename(arguments.subject)
        subject = [arguments.subject] + arguments.subject_arg + [url]
        if not minimal:
            fail("--subject needs --minimal")
    else:
        subject_name = "velto-wallet"
        velto = arguments.velto
        if not velto:
            print("building velto-wallet for %s in %s ..." % (url, arguments.build_dir), flush=True)
            velto, built_minimal = build_variant(arguments.source, arguments.build_dir, url, arguments.jobs)
            minimal = minimal or built_minimal
        elif not minimal:
            fail("--velto needs --minimal")
        subject = [velto]
    baseline = [minimal] + arguments.minimal_arg + [url]
    baseline_name = "minimal-webkit" + "".join(" " + a for a in arguments.minimal_arg)
    if subject_name == "minimal-webkit":
        subject_name += "".join(" " + a for a in arguments.subject_arg) + " (subject)"

    side_env = {}
    if arguments.appimage:
        if arguments.velto or arguments.subject:
            fail("--appimage builds its own image; it goes with neither --velto nor --subject")
        image, appdir = build_image(arguments.source, arguments.build_dir + "-appimage", url)
        sides = [("AppDir unpacked", [os.path.join(appdir, "AppRun")]), ("AppImage through FUSE", [image]),
                 ("AppImage extracted", [image]), ("velto-wallet, system libraries", subject)]
        for item in arguments.image:
            name, _, path = item.partition("=")
            if not os.access(path, os.X_OK):
                fail("--image: %s is not an executable file" % path)
            sides.append(("%s through FUSE" % name, [os.path.abspath(path)]))
        side_env = {"AppDir unpacked": {"APPDIR": appdir},
                    "AppImage extracted": {"APPIMAGE_EXTRACT_AND_RUN": "1"}}
        if arguments.sandbox_off_too:
            for name, argv in list(sides):
                off = name + ", sandbox off"
                sides.append((off, argv))
                side_env[off] = dict(side_env.get(name, {}), WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
    else:
        sides = [(subject_name, subject), (baseline_name, baseline)]

    serve(sock, arguments.page_script)
    root = tempfile.mkdtemp(prefix="velto-bench-startup-")
    session = Session(root)
    try:
        extra_env = dict(item.split("=", 1) for item in arguments.env)
        results = {name: ([], [], [], []) for name, _ in sides}
        launches = 0
        for round_index in range(arguments.warmup + arguments.runs):
            measured = round_index >= arguments.warmup
            # Swap the order every round, so neither side always follows the other.
            for name, argv in (sides if round_index % 2 == 0 else sides[::-1]):
                env = launch_environment(session, root, launches)
                env.update(extra_env)
                env.update(side_env.get(name, {}))
                launches += 1
                elapsed, pss, private, by_kind = measure(session, argv, env, arguments.timeout, arguments.settle)
                if measured:
                    results[name][0].append(elapsed)
                    results[name][1].append(pss)
                    results[name][2].append(by_kind)
                    results[name][3].append(private)
                if arguments.verbose:
                    detail = ", ".join("%s %.1f" % (c, k / 1024) for c, k in sorted(by_kind.items()))
                    print("%s %-44s %7.1f ms %7.1f MiB  (%s)" % ("   " if measured else "w/u", name, elapsed,
                                                                  pss / 1024, detail), flush=True)
        report(url, session.display, arguments, sides, results)
    finally:
        session.close()
        shutil.rmtree(root, ignore_errors=True)


def report(url, display, arguments, sides, results):
    print()
    print("start-up to page on screen: %d launches of each, alternating, page %s, display %s %dx%d"
          % (arguments.runs, url, display, SCREEN[0], SCREEN[1]))
    if arguments.page_script:
        print("the page runs an inline script")
    if arguments.env:
        print("environment: " + " ".join(arguments.env))
    print("%-44s %10s %8s %8s %15s %19s" % ("program", "median ms", "min ms", "max ms", "median PSS MiB",
                                            "median private MiB"))
    medians = []
    for name, _ in sides:
        times, pss, _, private = results[name]
        medians.append((statistics.median(times), statistics.median(pss), statistics.median(private)))
        print("%-44s %10.1f %8.1f %8.1f %15.1f %19.1f" % (name, medians[-1][0], min(times), max(times),
                                                          medians[-1][1] / 1024, medians[-1][2] / 1024))
    for name, _ in sides:
        kinds = sorted({kind for launch in results[name][2] for kind in launch})
        parts = ["%s %.1f" % (kind, statistics.median(launch.get(kind, 0) for launch in results[name][2]) / 1024)
                 for kind in kinds]
        print("  %s, median PSS MiB by process: %s" % (name, ", ".join(parts)))
    if arguments.appimage:
        by_name = dict(zip((name for name, _ in sides), medians))
        for name, _ in sides:
            if name + ", sandbox off" in by_name:
                on, off = by_name[name][0], by_name[name + ", sandbox off"][0]
                print("sandbox cost, %s: %+.1f ms (%.3f)" % (name, on - off, on / off))
        for (name, _), median in zip(sides[1:], medians[1:]):
            print("ratio %s / %s: time %.3f, PSS %.3f" % (name, sides[0][0], median[0] / medians[0][0],
                                                         median[1] / medians[0][1]))
        fuse_ratio = medians[1][0] / medians[0][0]
        print("target: through FUSE at most 1.10 times the unpacked start: %s"
              % ("met" if fuse_ratio <= 1.10 else "missed"))
        return
    time_ratio = medians[0][0] / medians[1][0]
    pss_ratio = medians[0][1] / medians[1][1]
    private_ratio = medians[0][2] / medians[1][2]
    verdict = "met" if time_ratio <= 1.05 and pss_ratio <= 1.05 else "missed"
    print("ratio %s / minimal-webkit: time %.3f, PSS %.3f (target at most 1.05 on both: %s); private %.3f"
          % (sides[0][0].split()[0], time_ratio, pss_ratio, verdict, private_ratio))


if __name__ == "__main__":
    main()
