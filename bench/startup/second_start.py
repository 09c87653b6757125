#!/usr/bin/env python3
"""Second-start benchmark: what a start costs that finds velto-wallet running on its session bus and hands over
to it, from the start of the program to its exit.

One run starts its own X server, window manager and session bus (as run.py does), builds a velto-wallet for a
local page, starts it and waits for its page on screen, then starts the same program again and again with the
same environment; each of those hands over and ends. For scale it also times a program that loads the same
shared libraries and ends at once: what no start can save.

Prints the medians. Uses only Python's standard library, and the helpers of run.py.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run  # noqa: E402


def loader_baseline(program, directory):
    """A program that loads `program`'s shared libraries and returns from main."""
    libraries = []
    out = subprocess.run(["ldd", program], capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and parts[1].strip().startswith("/"):
            path = parts[1].split()[0]
            if "/libc.so" not in path:
                libraries.append(path)
    source = os.path.join(directory, "empty.c")
    with open(source, "w") as f:
        f.write("int main(void) { return 0; }\n")
    baseline = os.path.join(directory, "empty")
    subprocess.run(["cc", source, "-o", baseline, "-Wl,--no-as-needed"] + libraries, check=True)
    return baseline


def timed(argv, env):
    started = time.monotonic()
    status = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL).returncode
    return (time.monotonic() - started) * 1000, status


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--runs", type=int, default=30, help="second starts to time (default 30)")
    parser.add_argument("--source", default=os.path.normpath(os.path.join(here, "..", "..")))
    parser.add_argument("--build-dir", default=os.path.join(tempfile.gettempdir(), "velto-bench-startup-build"),
                        help="build directory of the benchmark's own velto-wallet (kept between runs)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 2, help="build jobs")
    arguments = parser.parse_args()

    sock = run.listening_socket()
    url = "http://127.0.0.1:%d/" % sock.getsockname()[1]
    print("building velto-wallet for %s in %s ..." % (url, arguments.build_dir), flush=True)
    velto, _ = run.build_variant(arguments.source, arguments.build_dir, url, arguments.jobs)
    run.serve(sock, False)
    root = tempfile.mkdtemp(prefix="velto-bench-second-start-")
    session = run.Session(root)
    first = None
    try:
        env = run.launch_environment(session, root, 0)
        first = subprocess.Popen([velto], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while not session.screen.shows_page():
            if time.monotonic() > deadline or first.poll() is not None:
                run.fail("the first start did not show its page")
            time.sleep(0.02)
        seconds = []
        for _ in range(arguments.runs):
            elapsed, status = timed([velto], env)
            if status != 0:
                run.fail("a second start ended with status %d" % status)
            seconds.append(elapsed)
        if first.poll() is not None:
            run.fail("the first start ended")
        baseline = loader_baseline(velto, root)
        loading = [timed([baseline], env)[0] for _ in range(arguments.runs)]
        print("second start, from its start to its exit: median %.1f ms (min %.1f, max %.1f), %d starts"
              % (statistics.median(seconds), min(seconds), max(seconds), len(seconds)))
        print("loading the same libraries and ending at once: median %.1f ms (min %.1f)"
              % (statistics.median(loading), min(loading)))
    finally:
        if first is not None:
            run.end_tree(first)
        session.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
