#!/usr/bin/env python3
"""Start-up benchmark on a realistic panel: velto-wallet, a minimal WebKitGTK window and Chromium's app
window, each on a first start (fresh home) and on the start after it (the same home again).

The panel (panel_fixture.py) is served over https from this machine by the end-to-end tests' page server,
behind a relay that adds a delay to every round trip (panel_server.py). Every program runs in the end-to-end
harness's private mount namespace (a resolver that names only 127.0.0.1, the throwaway authority in the
system bundle) with the proxy variables pointing at the relay; Chromium gets the same proxy on its command
line and trusts the authority through an NSS database in its home. A launch is "ready" when the panel's
ready strips are on screen; its time runs from just before the program is started. 3 s after that, the
proportional set size (PSS) of every process of the launch's session is summed.

Rounds alternate the order of the contestants; each round measures every contestant cold, then warm.
Prints medians, ratios against Chromium and against the minimal window of the same rendering choice,
and where the time goes: launch to the first connection, and the panel's own account of its load (it posts
its navigation and resource timings well after it is ready): the navigation's start, the document, the
bundle, its run, the API answers, the view built, and the frame on screen. Memory is given as PSS by
process (UI, web, network; Chromium's by --type) and as private memory, which, unlike PSS, does not
move when other programs on the machine map the same libraries; --mappings adds the largest mappings of
each kind of process. Needs what run.py needs, plus chromium and certutil (libnss3-tools) for Chromium.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import panel_fixture
import run

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
E2E_DIR = os.path.join(SOURCE, "tests", "e2e")
NSLAUNCH = os.path.join(E2E_DIR, "harness", "nslaunch.py")
HOST = "app.velto-bench.test"
SCREEN = run.SCREEN
# Inside both ready strips (48 px at the left and right edge of the viewport), high and low.
PROBES = ((24, 540), (SCREEN[0] - 24, 540), (24, 900))
CHROMIUM_FLAGS = ["--no-sandbox", "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--password-store=basic",
                  "--start-maximized"]
FORCED_DEFAULT = "WEBKIT_FORCE_COMPOSITING_MODE=1"


def shows_ready(screen):
    for x, y in PROBES:
        colour = screen.pixel(x, y)
        if colour is None or any(abs(a - b) > 2 for a, b in zip(colour, panel_fixture.READY_COLOUR)):
            return False
    return True


def session_pids(session):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] not in ("Z", "X"):
            found.append(int(entry))
    return found


def end_session(process):
    """SIGTERM to the program, as a desktop's logout would, so caches get written; then whatever of its
    session is left is killed. Every process was started by this benchmark (its own session)."""
    try:
        process.send_signal(signal.SIGTERM)
        process.wait(5)
    except subprocess.TimeoutExpired:
        pass
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        left = session_pids(process.pid)
        if not left:
            break
        time.sleep(0.05)
    for pid in session_pids(process.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if process.poll() is None:
        process.kill()
    process.wait()
    # Orphans of the session were re-parented to this process (a sub-reaper).
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            break
        if pid == 0:
            break


class Server:
    def __init__(self, rtt_ms):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "panel_server.py"), E2E_DIR, HOST,
                                         str(rtt_ms)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        cwd=HERE, text=True)
        line = self.process.stdout.readline()
        if not line:
            run.fail("the panel server did not start")
        info = json.loads(line)
        self.port, self.ca_cert, self.ca_bundle, self.url = info["port"], info["ca_cert"], info["ca_bundle"], info["url"]
        self.proxy = "http://127.0.0.1:%d" % self.port

    def stats(self):
        self.process.stdin.write("stats\n")
        self.process.stdin.flush()
        return json.loads(self.process.stdout.readline())

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)


class Contestant:
    def __init__(self, name, argv, env=None, chromium=False, family=None):
        self.name, self.argv, self.env, self.chromium = name, argv, dict(env or {}), chromium
        self.family = family  # the minimal window with the same rendering choice, for the ratio
        self.drop_cache = False  # the second start finds the home without the caches the first left


def home_environment(session, server, home, fresh):
    env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "XDG_SESSION_TYPE")}
    dirs = dict(HOME=home, XDG_DATA_HOME=os.path.join(home, ".local/share"),
                XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
                XDG_STATE_HOME=os.path.join(home, ".local/state"), XDG_RUNTIME_DIR=os.path.join(home, "runtime"),
                TMPDIR=os.path.join(home, "tmp"))
    env.update(dirs, DISPLAY=session.display, DBUS_SESSION_BUS_ADDRESS=session.bus_address, NO_AT_BRIDGE="1",
               LANG="C.UTF-8", http_proxy=server.proxy, https_proxy=server.proxy, HTTP_PROXY=server.proxy,
               HTTPS_PROXY=server.proxy, no_proxy="", NO_PROXY="")
    if fresh:
        for key in dirs:
            os.makedirs(env[key], mode=0o700, exist_ok=True)
    return env


def trust_for_chromium(home, server):
    nssdb = os.path.join(home, ".pki", "nssdb")
    os.makedirs(nssdb, mode=0o700)
    for argv in (["certutil", "-N", "-d", "sql:" + nssdb, "--empty-password"],
                 ["certutil", "-A", "-d", "sql:" + nssdb, "-n", "velto bench CA", "-t", "C,,", "-i", server.ca_cert]):
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def measure(session, server, contestant, home, fresh, settle, timeout, shot=None, mappings=None):
    deadline = time.monotonic() + 10
    while shows_ready(session.screen):
        if time.monotonic() > deadline:
            run.fail("the ready strips are still on screen from the previous launch")
        time.sleep(0.01)
    env = home_environment(session, server, home, fresh)
    env.update(contestant.env)
    argv = list(contestant.argv)
    if contestant.chromium:
        if fresh:
            trust_for_chromium(home, server)
        argv += ["--user-data-dir=" + os.path.join(home, "chromium"), "--proxy-server=" + server.proxy,
                 "--app=" + server.url]
    server.stats()  # forget what came before
    start, wall_start = time.monotonic(), time.time()
    process = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", sys.executable, NSLAUNCH,
                                server.ca_bundle] + argv, env=env, cwd=home, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        while not shows_ready(session.screen):
            if process.poll() is not None:
                run.fail("%s ended with status %d before the panel was on screen" % (contestant.name,
                                                                                     process.returncode))
            if time.monotonic() - start > timeout:
                run.fail("%s did not put the panel on screen within %g s" % (contestant.name, timeout))
            time.sleep(run.POLL_INTERVAL)
        ready_ms = (time.monotonic() - start) * 1000
        time.sleep(settle)
        if shot:
            subprocess.run(["import", "-display", session.display, "-window", "root", shot], check=False)
        by_kind, mapped, private = {}, {}, 0
        for pid in session_pids(process.pid):
            kind = process_kind(pid)
            pss_kib, private_kib = run.memory_kib(pid)
            by_kind[kind] = by_kind.get(kind, 0) + pss_kib
            private += private_kib
            if mappings is not None:
                for path, kib in mapping_sizes(pid).items():
                    mapped.setdefault(kind, {})[path] = mapped.get(kind, {}).get(path, 0) + kib
        for kind, sizes in mapped.items():
            mappings.setdefault(kind, []).append(sizes)
        pss = sum(by_kind.values())
        stats = server.stats()
    finally:
        end_session(process)
    connections = [t for t in stats["connections"] if t >= start]
    first_connection_ms = (min(connections) - start) * 1000 if connections else float("nan")
    # When each resource was first asked for, from the launch on (the origin's clock, without the relay's delay
    # of the answer).
    asked = {path: (t - start) * 1000 for path, t in stats.get("first", {}).items()}
    return (ready_ms, pss, first_connection_ms, stats["served"], asked, by_kind,
            page_phases(stats.get("timing"), wall_start, ready_ms), private)


# What the panel itself reports (panel_fixture.py), as milliseconds from the launch: the navigation's start,
# the document's request, its first byte and last byte, the bundle's last byte, the bundle starting to run, the
# API answers in (the view is built), the view built, and the frame on screen.
PHASES = ("navigation", "request", "response", "document", "bundle", "run", "data", "ready", "on screen")


def page_phases(timing, wall_start, ready_ms):
    if not timing or not timing.get("origin"):
        return None
    navigation = timing["origin"] - wall_start * 1000
    phases = {"navigation": navigation, "on screen": ready_ms}
    for name in PHASES[1:-1]:
        value = timing.get(name)
        phases[name] = navigation + value if isinstance(value, (int, float)) and value > 0 else float("nan")
    return phases


def process_kind(pid):
    """Which part of a contestant a process of its session is: the engine's web, network and GPU processes,
    Chromium's by their --type, and "ui" for the program itself (what the launcher wrapper became)."""
    command = run.command_name(pid)
    kind = run.process_kind(command)
    if kind != "other":
        return kind
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            # Chromium rewrites its command line into one string, its arguments split by spaces.
            argv = f.read().replace(b"\0", b" ").split()
    except OSError:
        return "other"
    for arg in argv:
        if arg.startswith(b"--type="):
            return arg[len(b"--type="):].decode(errors="replace")
    if command in ("bwrap", "xdg-dbus-proxy"):
        return "sandbox"
    return "ui"


def mapping_sizes(pid):
    """{mapping: PSS KiB} of one process, from smaps; anonymous memory as [anon]."""
    sizes = {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                head = line.split(None, 1)
                if "-" in head[0] and not head[0].endswith(":"):
                    fields = line.split()
                    name = fields[5] if len(fields) > 5 else "[anon]"
                elif head[0] == "Pss:" and name:
                    sizes[name] = sizes.get(name, 0) + int(head[1].split()[0])
    except OSError:
        return {}
    return sizes


def build(arguments):
    build_dir = arguments.build_dir
    os.makedirs(build_dir, exist_ok=True)
    url = "https://%s/app/wallet?standalone=1" % HOST
    steps = [["cmake", "-S", arguments.source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
              "-DVELTO_PANEL_URL=" + url, "-DVELTO_APP_HOST=" + HOST, "-DVELTO_PLATFORM_DOMAIN=velto-bench.test",
              "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON"],
             ["cmake", "--build", build_dir, "--target", "velto-wallet", "minimal-webkit", "-j", str(arguments.jobs)]]
    for step in steps:
        result = subprocess.run(step, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if result.returncode != 0:
            sys.stderr.write(result.stdout.decode(errors="replace")[-4000:])
            run.fail("building failed: " + " ".join(step))
    return os.path.join(build_dir, "velto-wallet"), os.path.join(build_dir, "bench", "startup", "minimal-webkit")


def contestants(arguments, velto, minimal, url):
    chosen = set(arguments.only.split(",")) if arguments.only else None
    found = [
        Contestant("velto-wallet", [velto], family="minimal-webkit --accel=never"),
        Contestant("velto-wallet " + FORCED_DEFAULT, [velto], env=dict([FORCED_DEFAULT.split("=")]),
                   family="minimal-webkit"),
        Contestant("minimal-webkit --accel=never", [minimal, "--accel=never", url]),
        Contestant("minimal-webkit", [minimal, url]),
        Contestant("chromium --app", [shutil.which("chromium") or "chromium"] + CHROMIUM_FLAGS, chromium=True),
        # Software-only like the shell's choice on a machine without a GPU.
        Contestant("chromium --app --disable-gpu", [shutil.which("chromium") or "chromium", "--disable-gpu"]
                   + CHROMIUM_FLAGS, chromium=True),
    ]
    keys = ["velto", "velto-forced", "minimal-never", "minimal", "chromium", "chromium-nogpu"]
    picked = [c for key, c in zip(keys, found) if chosen is None or key in chosen]
    # Other builds of the shell, to compare a change in one run.
    for item in arguments.extra:
        label, path = item.split("=", 1)
        picked.append(Contestant("velto-wallet " + label, [os.path.abspath(path)],
                                 family="minimal-webkit --accel=never"))
    if arguments.warm_without_cache:
        for contestant in list(picked):
            twin = Contestant(contestant.name + " (warm without cache)", contestant.argv, contestant.env,
                              contestant.chromium, contestant.family)
            twin.drop_cache = True
            picked.append(twin)
    return picked


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rounds", type=int, default=9, help="measured rounds (default 9)")
    parser.add_argument("--warmup", type=int, default=1, help="unmeasured rounds first (default 1)")
    parser.add_argument("--rtt", type=float, default=40.0, help="milliseconds added per round trip (default 40)")
    parser.add_argument("--settle", type=float, default=3.0, help="seconds after ready before PSS (default 3)")
    parser.add_argument("--timeout", type=float, default=30.0)
    parser.add_argument("--source", default=SOURCE)
    parser.add_argument("--build-dir", default=os.path.join(tempfile.gettempdir(), "velto-bench-panel-build"))
    parser.add_argument("--velto", help="use this velto-wallet (built for https://%s/app/wallet?standalone=1)" % HOST)
    parser.add_argument("--minimal", help="use this minimal-webkit")
    parser.add_argument("--only", help="comma-separated: velto,velto-forced,minimal-never,minimal,chromium,"
                        "chromium-nogpu (default: all)")
    parser.add_argument("--extra", action="append", default=[], metavar="LABEL=PATH",
                        help="also measure this velto-wallet build, as 'velto-wallet LABEL' (repeatable)")
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--verbose", action="store_true")
    parser.add_argument("--warm-without-cache", action="store_true",
                        help="measure each contestant a second time, its caches removed before the second start "
                        "(what the caches gain)")
    parser.add_argument("--mappings", action="store_true",
                        help="also print the largest mappings (by PSS) of each kind of process")
    parser.add_argument("--shots", help="save a screenshot of every launch (after the settle time) here")
    return parser.parse_args()


def main():
    arguments = parse_arguments()
    for tool in ("Xvfb", "openbox", "dbus-daemon", "unshare", "chromium", "certutil"):
        if not shutil.which(tool):
            run.fail(tool + " not found")
    if os.geteuid() != 0:
        run.fail("run as root: the launches use a private mount namespace")
    import ctypes
    ctypes.CDLL(None).prctl(run.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
    velto, minimal = arguments.velto, arguments.minimal
    if not (velto and minimal):
        print("building into %s ..." % arguments.build_dir, flush=True)
        built_velto, built_minimal = build(arguments)
        velto, minimal = velto or built_velto, minimal or built_minimal
    server = Server(arguments.rtt)
    root = tempfile.mkdtemp(prefix="velto-bench-panel-")
    session = run.Session(root)
    try:
        sides = contestants(arguments, velto, minimal, server.url)
        results = {(c.name, kind): [] for c in sides for kind in ("cold", "warm")}
        mappings = {(c.name, kind): {} for c in sides for kind in ("cold", "warm")} if arguments.mappings else None
        launches = 0
        for round_index in range(arguments.warmup + arguments.rounds):
            measured = round_index >= arguments.warmup
            shift = round_index % len(sides)
            order = sides[shift:] + sides[:shift]
            if round_index % 2:
                order.reverse()
            for contestant in order:
                home = os.path.join(root, "home-%03d" % launches)
                launches += 1
                for kind in ("cold", "warm"):
                    if kind == "warm" and contestant.drop_cache:
                        # What the cache alone is worth: the home as the first start left it, less its caches.
                        shutil.rmtree(os.path.join(home, ".cache"), ignore_errors=True)
                        os.makedirs(os.path.join(home, ".cache"), mode=0o700)
                        for cache in ("Cache", "Code Cache", "GPUCache"):
                            shutil.rmtree(os.path.join(home, "chromium", "Default", cache), ignore_errors=True)
                    shot = None
                    if arguments.shots:
                        os.makedirs(arguments.shots, exist_ok=True)
                        shot = os.path.join(arguments.shots, "%03d-%s-%s.png" % (
                            launches, contestant.name.split()[0], kind))
                    seen = mappings[(contestant.name, kind)] if mappings is not None and measured else None
                    result = measure(session, server, contestant, home, kind == "cold", arguments.settle,
                                     arguments.timeout, shot, seen)
                    if measured:
                        results[(contestant.name, kind)].append(result)
                    if arguments.verbose:
                        ready, pss, connect, served, asked, by_kind, phases, _ = result
                        print("%s %-44s %s %7.1f ms  first connection %6.1f ms  %6.1f MiB (%s)  %s" % (
                            "   " if measured else "w/u", contestant.name, kind, ready, connect, pss / 1024,
                            ", ".join("%s %.1f" % (k, v / 1024) for k, v in sorted(by_kind.items())),
                            " ".join("%s:%d" % (p.split("/")[-1][:24], n) for p, n in sorted(served.items()))),
                            flush=True)
                        if phases:
                            print("      page: " + " ".join("%s %.0f" % (p, phases[p]) for p in PHASES), flush=True)
                        print("      asked at: " + " ".join("%s %.0f" % (p.split("/")[-1].split(".")[0], t)
                                                         for p, t in sorted(asked.items(), key=lambda i: i[1])),
                              flush=True)
                shutil.rmtree(home, ignore_errors=True)
        report(arguments, sides, results, mappings)
    finally:
        session.close()
        server.close()
        shutil.rmtree(root, ignore_errors=True)


def report_phases(sides, results):
    print()
    print("where the time goes, as the panel reports it (medians, ms from the launch):")
    print("%-44s %5s " % ("program", "start") + " ".join("%10s" % p for p in PHASES))
    for contestant in sides:
        for kind in ("cold", "warm"):
            rows = [r[6] for r in results[(contestant.name, kind)] if r[6]]
            if not rows:
                continue
            cells = []
            for phase in PHASES:
                # A revalidated document (304) has no request and response times of its own.
                values = [row[phase] for row in rows if row[phase] == row[phase]]
                cells.append("%10.0f" % statistics.median(values) if values else "%10s" % "-")
            print("%-44s %5s " % (contestant.name, kind) + " ".join(cells))


def report_memory(sides, results, mappings):
    """Median PSS by process of every contestant, and with --mappings the largest mappings of each."""
    print()
    for contestant in sides:
        for kind in ("cold", "warm"):
            rows = [r[5] for r in results[(contestant.name, kind)]]
            parts = sorted({part for row in rows for part in row})
            print("%-44s %s PSS MiB by process: %s" % (contestant.name, kind, ", ".join(
                "%s %.1f" % (part, statistics.median(row.get(part, 0) for row in rows) / 1024) for part in parts)))
            if not mappings:
                continue
            for part, launches in sorted(mappings[(contestant.name, kind)].items()):
                totals = {}
                for launch in launches:
                    for path, kib in launch.items():
                        totals.setdefault(path, []).append(kib)
                top = sorted(((statistics.median(v + [0] * (len(launches) - len(v))), path)
                              for path, v in totals.items()), reverse=True)[:10]
                print("    %-8s %s" % (part, ", ".join("%s %.1f" % (os.path.basename(path), kib / 1024)
                                                      for kib, path in top)))


def report(arguments, sides, results, mappings=None):
    print()
    print("realistic panel, %d rounds (+%d unmeasured), %g ms per round trip, PSS %g s after ready, display %dx%d"
          % (arguments.rounds, arguments.warmup, arguments.rtt, arguments.settle, SCREEN[0], SCREEN[1]))
    print("Chromium flags: " + " ".join(CHROMIUM_FLAGS) + " (and --disable-gpu where named)")
    print("%-44s %5s %10s %8s %8s %12s %12s %14s %14s" % ("program", "start", "median ms", "min", "max",
                                                          "PSS MiB", "private MiB", "to connect ms",
                                                          "connect→ready"))
    medians = {}
    for contestant in sides:
        for kind in ("cold", "warm"):
            rows = results[(contestant.name, kind)]
            times = [r[0] for r in rows]
            pss = statistics.median(r[1] for r in rows)
            connect = statistics.median(r[2] for r in rows)
            private = statistics.median(r[7] for r in rows)
            medians[(contestant.name, kind)] = (statistics.median(times), pss, private)
            print("%-44s %5s %10.1f %8.1f %8.1f %12.1f %12.1f %14.1f %14.1f" % (
                contestant.name, kind, statistics.median(times), min(times), max(times), pss / 1024,
                private / 1024, connect, statistics.median(times) - connect))
    names = [c.name for c in sides]
    print()
    for contestant in sides:
        if contestant.chromium:
            continue
        for kind in ("cold", "warm"):
            time_ms, pss, private = medians[(contestant.name, kind)]
            parts = []
            for other in sides:
                if not other.chromium:
                    continue
                c_time, c_pss, c_private = medians[(other.name, kind)]
                parts.append("vs %s: time %.2f (target <= 0.90), PSS %.2f (target <= 0.60), private %.2f"
                             % (other.name[len("chromium --app"):].strip() or "chromium", time_ms / c_time,
                                pss / c_pss, private / c_private))
            if contestant.family in names:
                f_time, f_pss, _ = medians[(contestant.family, kind)]
                parts.append("vs %s: time %.2f (target <= 1.05), PSS %.2f" % (contestant.family, time_ms / f_time,
                                                                               pss / f_pss))
            if parts:
                print("%-44s %s  %s" % (contestant.name, kind, "; ".join(parts)))
    report_phases(sides, results)
    report_memory(sides, results, mappings)
    for contestant in sides:
        cold, warm = medians[(contestant.name, "cold")], medians[(contestant.name, "warm")]
        print("%-44s warm start gains %.1f ms (%.0f %%)" % (contestant.name, cold[0] - warm[0],
                                                            100 * (cold[0] - warm[0]) / cold[0]))


if __name__ == "__main__":
    main()
