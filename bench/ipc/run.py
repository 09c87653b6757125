#!/usr/bin/env python3
"""IPC benchmark: what the shell's command call costs beside the engine's own transport.

Two programs load the same https page of the application host, served on this machine through the
end-to-end harness (Xvfb with Openbox, the page server with its TLS-terminating proxy, the program
in a private mount namespace that trusts the run's throwaway authority):

- velto-wallet, built as a variant whose panel address is that page (application host
  app.bench.test, platform domain bench.test). The page calls `invoke`: 10,000 tiny calls of a
  facility operation (app.name) and of an application command (tts_available, cached after its
  first call), then streams chunks of 256 KiB, 1 MiB and 4 MiB through velto_update_begin and
  velto_update_chunk (base64 text in JSON; decoded, appended to the file, a progress event each),
  waiting for the last progress event.
- ipc-floor (bench/ipc/ipc_floor.c): the same engine with a bare custom scheme that answers at
  once. The page fetch()es it: 10,000 tiny POSTs, then the same chunks as raw bytes, each read to
  the end by the handler.

The two run in turn, several rounds, in one run of this script. Printed: the median round trip of
the tiny calls and its ratio to the floor (target: at most 1.20), MiB/s of decoded chunk bytes
through invoke against the floor's raw bytes, and their ratio (target: at least 0.6 at 1 MiB), and
the main process's resident memory at the start and at the peak of a last stream of --rss-stream-mib
MiB in 1 MiB chunks (sampled from /proc every 10 ms; target: within a few chunk sizes).
Round trips are timed per call and in batches of --batch calls, since the engine may coarsen
performance.now() (to 1 ms here); the clock's step is printed, and the ratio is that of the batch
medians. Every stream runs once in full, largest chunks first, before any is timed: a first pass
is up to half as fast, and small chunks go faster after large ones.

--diagnose adds a breakdown: fetch() straight to the shell's scheme without the script API (tiny
calls), raw bytes through invoke (carried to the shell, then refused by the command's argument
reader), and the chunks' JSON text posted to the floor as a request body.

Needs Xvfb, openbox, unshare (run as root), cmake and a C/C++ tool chain, and Python's
cryptography package (Debian's python3-cryptography).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

APP_HOST = "app.bench.test"
PLATFORM_DOMAIN = "bench.test"
PAGE_PATH = "/ipc"
PAGE_URL = f"https://{APP_HOST}{PAGE_PATH}"
VARIANT = {"VELTO_PANEL_URL": PAGE_URL, "VELTO_APP_HOST": APP_HOST,
           "VELTO_PLATFORM_DOMAIN": PLATFORM_DOMAIN}
HERE = os.path.dirname(os.path.abspath(__file__))
TINY_TARGET = 1.20
STREAM_TARGET = 0.6
STREAM_TARGET_CHUNK = 1 << 20


def fail(message):
    print("bench-ipc: " + message, file=sys.stderr)
    sys.exit(1)


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source", default=os.path.abspath(os.path.join(HERE, "..", "..")),
                        help="source tree to build velto-wallet from (default: this checkout)")
    parser.add_argument("--cache-dir", default="/tmp/velto-bench-ipc",
                        help="where the variant is built and kept (default: %(default)s)")
    parser.add_argument("--floor", help="the ipc-floor program (default: built beside the variant)")
    parser.add_argument("--rounds", type=int, default=3, help="runs of each program (default: 3)")
    parser.add_argument("--calls", type=int, default=10000, help="tiny calls a run (default: 10000)")
    parser.add_argument("--batch", type=int, default=200, help="calls a timed batch (default: 200)")
    parser.add_argument("--chunk-kib", default="256,1024,4096",
                        help="chunk sizes in KiB (default: %(default)s)")
    parser.add_argument("--stream-mib", type=int, default=64,
                        help="MiB streamed a chunk size (default: %(default)s)")
    parser.add_argument("--rss-stream-mib", type=int, default=200,
                        help="MiB of a last stream in 1 MiB chunks during which the main process's "
                             "resident memory is sampled; 0 leaves it out (default: %(default)s)")
    parser.add_argument("--timeout", type=float, default=600, help="seconds a run may take")
    parser.add_argument("--json", help="also write every run's results to this file")
    parser.add_argument("--only", choices=("tiny", "stream"),
                        help="run one part alone on each side and print the raw results, e.g. with "
                             "a large --stream-mib while a profiler is attached to the processes")
    parser.add_argument("--diagnose", action="store_true",
                        help="add breakdown rows: the shell's scheme without the script API, raw bytes "
                             "into the shell, the chunks' JSON text through the floor")
    return parser.parse_args()


def build_floor(harness_shell):
    """ipc-floor from the variant's workbench: same tool chain and flags as the shell side."""
    workbench = os.path.join(harness_shell.cache_dir(), "workbench")
    result = subprocess.run(["cmake", "--build", workbench, "--target", "ipc-floor"],
                            stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        fail("building ipc-floor failed:\n" + result.stdout[-4000:] + result.stderr[-4000:])
    path = os.path.join(workbench, "bench", "ipc", "ipc-floor")
    if not os.path.exists(path):
        fail(f"ipc-floor not found at {path}")
    return path


def page_html(harness_pages, settings):
    with open(os.path.join(HERE, "bench_page.js")) as f:
        script = f.read()
    config = "window.__IPC_BENCH__ = " + json.dumps(settings) + ";\n"
    return harness_pages.page("<p>IPC benchmark</p>", config + script)


def wait_result(server, run, run_id, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        for report in list(server.reports):
            value = report.value if isinstance(report.value, dict) else {}
            if value.get("run") != run_id:
                continue
            if report.name == "ipc-error":
                fail(f"{run_id}: the page failed: {value.get('error')}\n{run.stderr()[-3000:]}")
            if report.name == "ipc-result":
                return value
        if not run.alive():
            fail(f"{run_id}: the program ended early with status {run.proc.returncode}:\n"
                 f"{run.stderr()[-3000:]}")
        time.sleep(0.1)
    fail(f"{run_id}: no result within {timeout:g} s; reports: "
         f"{[(r.name, r.value) for r in server.reports]}\n{run.stderr()[-3000:]}")


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class RssSampler(threading.Thread):
    """Samples the program's resident memory between the page's two marks: the value at the
    first mark and the peak until the second."""

    def __init__(self, server, pid, run_id):
        super().__init__(daemon=True)
        self.server, self.pid, self.run_id = server, pid, run_id
        self.start_kib = self.peak_kib = None
        self.done = threading.Event()

    def marked(self, name):
        return any(r.name == name and isinstance(r.value, dict) and r.value.get("run") == self.run_id
                   for r in list(self.server.reports))

    def run(self):
        while not self.done.is_set() and not self.marked("ipc-rss-start"):
            time.sleep(0.05)
        self.start_kib = self.peak_kib = rss_kib(self.pid)
        while not self.done.is_set() and not self.marked("ipc-rss-end"):
            value = rss_kib(self.pid)
            if value is not None and self.peak_kib is not None:
                self.peak_kib = max(self.peak_kib, value)
            time.sleep(0.01)


def med(values):
    return statistics.median(values) if values else float("nan")


def report(results, chunk_sizes, args):
    floor = [r for r in results if r["side"] == "floor"]
    shell = [r for r in results if r["side"] == "shell"]
    rounds = len(floor)
    print()
    print(f"IPC round trips: {args.calls} tiny calls a run, median of {rounds} runs each "
          f"(clock step {med([r['clock_step_us'] for r in results]):.0f} µs)")
    # A clock of 50 µs steps or more cannot time one call: only the batches count then.
    fine_clock = med([r["clock_step_us"] for r in results]) < 50
    print(f"  {'':34}{'per call':>12}{'batch of ' + str(args.batch):>14}{'mean':>10}{'ratio':>8}")

    def row(label, runs, key, base=None):
        per_call = med([r[key]["median_us"] for r in runs])
        batch = med([r[key]["batch_median_us"] for r in runs])
        mean = med([r[key]["mean_us"] for r in runs])
        ratio = "" if base is None else f"{batch / base:.3f}"
        per_call = f"{per_call:10.1f}µs" if fine_clock else f"{'-':>12}"
        print(f"  {label:34}{per_call}{batch:12.1f}µs{mean:8.1f}µs{ratio:>8}")
        return batch

    base = row("floor: fetch to a bare scheme", floor, "tiny")
    facility = row("shell: invoke app.name", shell, "tiny", base)
    command = row("shell: invoke tts_available", shell, "tiny_command", base)
    if args.diagnose:
        row("shell: fetch app.name, no script API", shell, "tiny_direct", base)
    print(f"  target: shell at most {TINY_TARGET:.2f}x the floor (ratios of the batch medians): "
          f"app.name {'met' if facility / base <= TINY_TARGET else 'NOT met'}, "
          f"tts_available {'met' if command / base <= TINY_TARGET else 'NOT met'}")
    print()
    print(f"Chunk streaming: {args.stream_mib} MiB a chunk size, MiB/s of decoded bytes, median of "
          f"{rounds} runs each")
    print(f"  {'chunk':>8}{'floor raw bytes':>18}{'shell invoke base64':>22}{'ratio':>8}")
    verdict = None
    for size in chunk_sizes:
        f = med([s["mib_per_s"] for r in floor for s in r["stream"] if s["chunk_bytes"] == size])
        s = med([s["mib_per_s"] for r in shell for s in r["stream"] if s["chunk_bytes"] == size])
        label = f"{size >> 10} KiB" if size < (1 << 20) else f"{size >> 20} MiB"
        print(f"  {label:>8}{f:14.1f} MiB/s{s:16.1f} MiB/s{s / f:8.3f}")
        if size == STREAM_TARGET_CHUNK:
            verdict = s / f >= STREAM_TARGET
    if args.diagnose:
        print("  breakdown, MiB/s of decoded bytes (ratio to the floor's raw bytes):")
        for label, side, key in (("floor: the chunks' JSON text", floor, "stream_text"),
                                 ("shell: invoke raw bytes, refused on arrival", shell, "stream_bytes")):
            cells = []
            for size in chunk_sizes:
                f = med([s["mib_per_s"] for r in floor for s in r["stream"] if s["chunk_bytes"] == size])
                v = med([s["mib_per_s"] for r in side for s in r[key] if s["chunk_bytes"] == size])
                cells.append(f"{v:7.1f} ({v / f:.2f})")
            print(f"    {label:48}" + "  ".join(cells))
    if verdict is not None:
        print(f"  target: at least {STREAM_TARGET}x the floor at 1 MiB: {'met' if verdict else 'NOT met'}")
    if args.rss_stream_mib:
        print()
        print(f"A {args.rss_stream_mib} MiB stream in 1 MiB chunks: the main process's resident memory "
              f"(MiB), median of {rounds} runs each")
        print(f"  {'':34}{'at start':>10}{'peak':>10}{'growth':>10}{'MiB/s':>10}")
        for label, runs in (("floor: raw bytes", floor), ("shell: invoke base64", shell)):
            cells = [r for r in runs if r.get("rss_start_kib")]
            if not cells:
                continue
            start = med([r["rss_start_kib"] for r in cells]) / 1024
            peak = med([r["rss_peak_kib"] for r in cells]) / 1024
            growth = med([(r["rss_peak_kib"] - r["rss_start_kib"]) for r in cells]) / 1024
            speed = med([r["rss_stream"]["mib_per_s"] for r in cells])
            print(f"  {label:34}{start:10.1f}{peak:10.1f}{growth:10.1f}{speed:10.1f}")


def main():
    args = parse_args()
    chunk_sizes = [int(k) * 1024 for k in args.chunk_kib.split(",") if k.strip()]
    os.environ["VELTO_E2E_SOURCE_DIR"] = args.source
    os.environ["VELTO_E2E_CACHE_DIR"] = args.cache_dir
    sys.path.insert(0, os.path.join(args.source, "tests", "e2e"))
    from harness import pages, shell
    from harness.display import Display
    from harness.launch import Profile, launch

    print(f"building velto-wallet with {VARIANT} ...", flush=True)
    program = shell.build_variant(VARIANT)
    floor_program = args.floor or build_floor(shell)

    settings = {"run": None, "calls": args.calls, "batch": args.batch, "warmup": 200,
                "chunk_sizes": chunk_sizes, "stream_bytes": args.stream_mib << 20, "min_chunks": 4,
                "settle_ms": 500, "diagnose": args.diagnose, "only": args.only,
                "rss_stream_mib": 0 if args.only else args.rss_stream_mib}
    results = []
    with Display() as display, pages.PageServer() as server:
        server.route(PAGE_PATH, lambda request: page_html(pages, settings), host=APP_HOST)
        for round_number in range(args.rounds):
            # Alternate which side goes first, so a drift of the machine falls on both.
            sides = [("shell", program), ("floor", floor_program)]
            if round_number % 2:
                sides.reverse()
            for side, path in sides:
                run_id = f"{side}-{round_number}"
                settings["run"] = run_id
                profile = Profile("bench-ipc")
                try:
                    run = launch(path, display, profile, server, env={"IPC_FLOOR_URL": PAGE_URL})
                    sampler = RssSampler(server, run.pid, run_id)
                    sampler.start()
                    try:
                        started = time.monotonic()
                        result = wait_result(server, run, run_id, args.timeout)
                        sampler.done.set()
                        sampler.join()
                        result["rss_start_kib"] = sampler.start_kib
                        result["rss_peak_kib"] = sampler.peak_kib
                        print(f"  {run_id}: {time.monotonic() - started:.1f} s", flush=True)
                        results.append(result)
                    finally:
                        run.stop()
                finally:
                    profile.remove()
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=1)
    if args.only:
        print(json.dumps(results, indent=1))
    else:
        report(results, chunk_sizes, args)
    return 0


if __name__ == "__main__":
    sys.exit(main())
