"""The self-update through the real page: a page of the application host streams an installer in
base64 chunks, hears the progress events, and hands the file over; the tests look at the file in
the update directory, the payloads the page heard, the program that was started and the shell's
exit."""

import base64
import json
import math
import os
import random
import signal
import stat
import sys
import threading
import time
import unittest

from harness import variants
from harness.pages import Response, page
from harness.session_bus import SessionBus
from harness.testing import ShellTestCase
from harness.variants import START_PATH

UPDATE_DIR = "velto-update"
EVENT = "velto://update-progress"
# Exit delay bounds. The shell's timer starts before the answer leaves it, so the answer's trip
# to the page and the page's report to the server count against it: the lower bound is measured
# from the page's last request before the install call, the upper one from the answer's report.
EXIT_AT_LEAST = 0.9
EXIT_AT_MOST = 2.0

# Page helpers. Every call resolves to {ok: value} or {error: text}, so a page goes on after a
# refused call and reports both kinds alike.
PAGE_JS = """
var api = window.__VELTO_SHELL__;
var progress = [];
var listening = api.listen('%(event)s', function (event) {
  progress.push(JSON.stringify(event.payload));
});
function call(name, args) {
  return api.invoke(name, args).then(function (value) { return {ok: value}; },
                                     function (error) { return {error: error}; });
}
function sleep(ms) { return new Promise(function (done) { setTimeout(done, ms); }); }
// Events are delivered apart from the answers, so they are waited for, with a bound.
async function progressCount(count) {
  for (var waited = 0; progress.length < count && waited < 10000; waited += 20) await sleep(20);
  return progress.slice();
}
function base64(bytes) {
  var binary = '';
  for (var i = 0; i < bytes.length; i += 0x8000)
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  return btoa(binary);
}
// The test server notes when it answered the request just before the install call, and when the
// install answer arrived.
async function install(args) {
  await fetch('/installing', {cache: 'no-store'});
  return call('velto_update_install', args);
}
function answered(value) {
  return fetch('/answer', {method: 'POST', body: JSON.stringify(value), cache: 'no-store'});
}
async function steps(body) {
  try {
    await listening;
    // A first request opens the connection, so the timed answer does not wait for one.
    await fetch('/warm', {cache: 'no-store'});
    await body();
  } catch (error) {
    __e2eReport('page-error', String(error && error.stack || error));
  }
}
""" % {"event": EVENT}

HANDOVER_SCRIPT = """#!/bin/sh
echo handover-stdout
echo handover-stderr >&2
{ printf '%%s\\n' "$#" "$PWD" "$TMPDIR"; for a in "$@"; do printf '%%s\\n' "$a"; done; } > %(marker)s.part
mv %(marker)s.part %(marker)s
"""

# The next version as an application image: the program itself, started again by the image.
NEXT_PROGRAM_SCRIPT = """#!/bin/sh
echo $$ > %(marker)s.part
mv %(marker)s.part %(marker)s
exec %(program)s
"""


def progress_payload(received, total):
    """The event's payload as the page re-serialises it: members in order, compact."""
    if total == 0:
        percent = -1
    else:
        share = float(received) / float(total) * 100.0
        whole = math.floor(share)
        percent = min(100, int(whole) + (1 if share - whole >= 0.5 else 0))
    return json.dumps({"received": received, "total": total, "percent": percent}, separators=(",", ":"))


class UpdateTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.answers = []  # (arrival on the monotonic clock, value)
        self.installing = []  # when the page was told to go on to the install call
        self.server.route("/answer", self._note_answer)
        self.server.route("/installing", self._note_installing)
        self.server.route("/warm", lambda request: Response(status=204))
        self.user = self.profile("update")

    def _note_answer(self, request):
        arrival = time.monotonic()
        self.answers.append((arrival, json.loads(request.body.decode("utf-8"))))
        return Response(status=204)

    def _note_installing(self, request):
        self.installing.append(time.monotonic())
        return Response(status=204)

    def start_page(self, script, env=None, then=None):
        steps = page(script=PAGE_JS + "steps(async function () {" + script + "});")
        if then is None:
            self.server.page(START_PATH, steps)
        else:
            served = []

            def first_steps_then(request):
                served.append(request)
                return steps if len(served) == 1 else then

            self.server.route(START_PATH, first_steps_then)
        run = self.start("app", self.user, env=env)
        ended = []

        def wait():
            status = run.proc.wait()
            ended.append((time.monotonic(), status))

        threading.Thread(target=wait, name="exit-watch", daemon=True).start()
        return run, ended

    def update_path(self, name=""):
        return os.path.join(self.user.tmpdir, UPDATE_DIR, name)

    def handover_file(self, marker):
        return (HANDOVER_SCRIPT % {"marker": os.path.join(self.user.root, marker)}).encode()

    def wait_answers(self, count=1):
        def answers():
            errors = [r.value for r in self.server.reports if r.name == "page-error"]
            self.assertEqual([], errors, "the page's steps failed")
            return len(self.answers) >= count and self.answers[:]

        return self.assertEventually(answers, f"{count} install answer(s) from the page", timeout=30)

    def assertExitsInTime(self, run, ended, answered_at, what):
        self.assertEventually(lambda: ended, "the shell's exit", timeout=10)
        exit_at, status = ended[0]
        self.assertEqual(0, status, run.stderr())
        since_call = exit_at - self.installing[0]
        since_answer = exit_at - answered_at
        print(f"\n  {what}: exit {since_call:.3f} s after the install call, "
              f"{since_answer:.3f} s after its answer", file=sys.stderr)
        self.assertGreaterEqual(since_call, EXIT_AT_LEAST)
        self.assertLessEqual(since_answer, EXIT_AT_MOST)

    def session_bus(self):
        bus = SessionBus()
        bus.start()
        self.addCleanup(bus.stop)
        return bus

    def end_later(self, pid):
        def end():
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                return
            self.assertEventually(lambda: not os.path.exists(f"/proc/{pid}"), "the next program ended")

        self.addCleanup(end)

    def assertStaysAlive(self, run, seconds):
        # That something does not happen needs a span of time to be watched; it is bounded.
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertTrue(run.alive(), "the shell ended: " + run.stderr())
            time.sleep(0.1)

    def test_streamed_file_arrives_byte_for_byte_with_one_event_per_chunk(self):
        size = 10 * 1024 * 1024
        content = random.Random(20240610).randbytes(size)
        self.server.route("/installer.bin", lambda request: Response(
            content, content_type="application/octet-stream"))
        # Pieces of many sizes, the empty one among them; one is sent wrapped in lines.
        pattern = [262144, 1, 0, 2, 3, 524287, 131077, 1048576]
        sizes = []
        while sum(sizes) < size:
            sizes.append(min(pattern[len(sizes) % len(pattern)], size - sum(sizes)))
        name = "velto-wallet_2.0.0_amd64.deb"
        self.start_page("""
          var bytes = new Uint8Array(await (await fetch('/installer.bin')).arrayBuffer());
          var begin = await call('velto_update_begin', {filename: '%(name)s', total: bytes.length});
          var sizes = %(sizes)s, offset = 0, answers = [];
          for (var i = 0; i < sizes.length; i++) {
            var data = base64(bytes.subarray(offset, offset + sizes[i]));
            if (i === 5) data = data.replace(/.{1,76}/g, '$&\\r\\n');
            offset += sizes[i];
            var answer = await call('velto_update_chunk', {data: data});
            answers.push(answer.ok === undefined ? answer : answer.ok);
          }
          __e2eReport('streamed', {fetched: bytes.length, begin: begin, answers: answers,
                                   events: await progressCount(sizes.length)});
        """ % {"name": name, "sizes": json.dumps(sizes)})
        report = self.server.wait_report("streamed", timeout=120).value
        self.assertEqual(size, report["fetched"])
        self.assertEqual({"ok": self.update_path(name)}, report["begin"])
        received = [sum(sizes[:i + 1]) for i in range(len(sizes))]
        self.assertEqual(received, report["answers"])
        self.assertEqual([progress_payload(r, size) for r in received], report["events"])
        with open(self.update_path(name), "rb") as f:
            written = f.read()
        self.assertEqual(size, len(written))
        self.assertTrue(written == content, "the written file differs from the streamed bytes")
        self.assertEqual(oct(0o700), oct(stat.S_IMODE(os.lstat(self.update_path()).st_mode)))

    def test_application_image_is_made_executable_started_and_the_shell_exits(self):
        script = self.handover_file("image-ran")
        run, ended = self.start_page("""
          await call('velto_update_begin', {filename: 'Setup.AppImage', total: %d});
          await call('velto_update_chunk', {data: '%s'});
          answered(await install());
        """ % (len(script), base64.b64encode(script).decode()))
        path = self.update_path("Setup.AppImage")
        answered_at, answer = self.wait_answers()[0]
        self.assertEqual({"ok": path}, answer)
        marker = os.path.join(self.user.root, "image-ran")
        self.assertEventually(lambda: os.path.exists(marker), "the application image's marker")
        with open(marker) as f:
            # No arguments; the shell's working directory and environment.
            self.assertEqual(["0", self.user.home, self.user.tmpdir], f.read().splitlines())
        self.assertEqual(oct(0o755), oct(stat.S_IMODE(os.stat(path).st_mode)))
        self.assertExitsInTime(run, ended, answered_at, "application image")
        self.assertNotIn("handover-std", run.stderr())

    def test_application_image_that_starts_the_program_runs_it_once_the_shell_has_ended(self):
        # On a session bus, where the running shell is the one instance: the next version must not
        # take the shell for a running instance to hand over to, as the shell ends a moment later.
        bus = self.session_bus()
        marker = os.path.join(self.user.root, "next-pid")
        script = (NEXT_PROGRAM_SCRIPT % {"marker": marker,
                                         "program": os.path.abspath(variants.program("app"))}).encode()
        run, ended = self.start_page("""
          await call('velto_update_begin', {filename: 'Next.AppImage', total: %d});
          await call('velto_update_chunk', {data: '%s'});
          answered(await install());
        """ % (len(script), base64.b64encode(script).decode()), env=bus.env(),
            # The next program gets an ordinary page, so that it does not update again.
            then=page(script="__e2eReport('next-shown', location.href);"))
        first_owner = self.assertEventually(lambda: bus.owner("io.velto.desktop.wallet"),
                                            "the shell as the instance on the bus")
        answered_at, answer = self.wait_answers()[0]
        self.assertEqual({"ok": self.update_path("Next.AppImage")}, answer)
        self.assertEventually(lambda: os.path.exists(marker), "the application image's marker")
        with open(marker) as f:
            pid = int(f.read())
        self.end_later(pid)
        self.assertExitsInTime(run, ended, answered_at, "application image on a session bus")

        def next_window():
            self.assertTrue(os.path.exists(f"/proc/{pid}"), "the next program ended")
            windows = self.display.windows_of(pid)
            # It opens the website data, and so shows its window, only once the shell has ended.
            self.assertTrue(not windows or ended, "the next program's window came while the shell ran")
            return windows

        self.assertEventually(next_window, "the next program's window", timeout=60)
        self.server.wait_report("next-shown")
        owner = bus.owner("io.velto.desktop.wallet")
        self.assertIsNotNone(owner)
        self.assertNotEqual(first_owner, owner)
        # It is the instance now: a start after it hands over to it.
        later = self.start("app", self.profile("later"), env=bus.env())
        self.assertEqual(0, later.wait_exit(30), later.stderr())
        self.assertTrue(os.path.exists(f"/proc/{pid}"), "the next program ended")

    def test_failed_handover_on_a_session_bus_leaves_the_shell_the_instance(self):
        bus = self.session_bus()
        run, ended = self.start_page("""
          await call('velto_update_begin', {filename: 'Setup.exe', total: 3});
          await call('velto_update_chunk', {data: 'QUJD'});
          answered(await install());
        """, env=bus.env())
        self.assertEqual({"error": "Permission denied (os error 13)"}, self.wait_answers()[0][1])
        window = run.wait_window()
        later = self.start("app", self.profile("later"), env=bus.env())
        self.assertEqual(0, later.wait_exit(30), later.stderr())
        self.assertNoWindowOf(later.pid)
        self.assertTrue(run.alive(), run.stderr())
        self.assertEqual([window], self.display.windows_of(run.pid))

    def test_installer_program_without_execute_permission_fails_and_the_shell_keeps_running(self):
        script = self.handover_file("exe-ran")
        run, ended = self.start_page("""
          await call('velto_update_begin', {filename: 'Setup.exe', total: %d});
          await call('velto_update_chunk', {data: '%s'});
          answered(await install());
          await sleep(1500);
          __e2eReport('later', await call('velto_update_chunk', {data: ''}));
        """ % (len(script), base64.b64encode(script).decode()))
        self.assertEqual({"error": "Permission denied (os error 13)"}, self.wait_answers()[0][1])
        self.assertEqual({"ok": len(script)}, self.server.wait_report("later").value)
        self.assertStaysAlive(run, 1.0)
        self.assertFalse(os.path.exists(os.path.join(self.user.root, "exe-ran")))
        mode = stat.S_IMODE(os.stat(self.update_path("Setup.exe")).st_mode)
        self.assertEqual(oct(0), oct(mode & 0o111))

    def test_package_without_announced_size_is_opened_with_the_opener(self):
        # The opener's own failure does not matter to the shell.
        self.user.stand_in("xdg-open", status=3)
        pieces = [b"\x00\x01\x02", b"deb", b"\xff" * 1000]
        run, ended = self.start_page("""
          await call('velto_update_begin', {filename: 'velto_2.0.0_amd64.deb'});
          var pieces = %s;
          for (var i = 0; i < pieces.length; i++) await call('velto_update_chunk', {data: pieces[i]});
          var events = await progressCount(pieces.length);
          await answered(await install());
          __e2eReport('events', events);
        """ % json.dumps([base64.b64encode(p).decode() for p in pieces]))
        path = self.update_path("velto_2.0.0_amd64.deb")
        answered_at, answer = self.wait_answers()[0]
        self.assertEqual({"ok": path}, answer)
        self.assertEqual([progress_payload(n, 0) for n in (3, 6, 1006)],
                         self.server.wait_report("events").value)
        self.assertEqual([[path]], self.user.wait_calls("xdg-open"))
        self.assertExitsInTime(run, ended, answered_at, "package")

    def test_two_installs_in_a_row_open_twice_and_end_the_shell_once(self):
        self.user.stand_in("xdg-open")
        run, ended = self.start_page("""
          await call('velto_update_begin', {filename: 'Twice.deb', total: 3});
          await call('velto_update_chunk', {data: 'QUJD'});
          answered(await install());
          answered(await install());
        """)
        path = self.update_path("Twice.deb")
        answers = self.wait_answers(2)
        self.assertEqual([{"ok": path}, {"ok": path}], [value for _, value in answers])
        self.assertEqual([[path], [path]], self.user.wait_calls("xdg-open", 2))
        self.assertExitsInTime(run, ended, min(at for at, _ in answers), "two installs")
        self.assertEqual(2, len(self.user.calls("xdg-open")))

    def test_bad_input_gets_its_exact_error_and_writes_nothing(self):
        # Where a name joined without cleaning would lead: the update directory's grandparent.
        decoy = os.path.join(self.user.root, "etc", "passwd")
        os.makedirs(os.path.dirname(decoy))
        with open(decoy, "w") as f:
            f.write("root:x:0:0::/root:/bin/sh\n")
        self.start_page("""
          var raw = new TextEncoder().encode('{"filename":"Raw.deb","data":"QUJD"}');
          __e2eReport('refused', [
            await call('velto_update_begin', {filename: '../../etc/passwd'}),
            await call('velto_update_begin', {filename: '%(long)s.deb'}),
            await call('velto_update_begin', {filename: '.exe'}),
            await call('velto_update_begin', {filename: 'Total.deb', total: -1}),
            await call('velto_update_begin', {filename: 'Total.deb', total: 1.5}),
            await call('velto_update_begin', raw),
            await call('velto_update_chunk', raw),
          ]);
          // Go on once the test has looked at the disk.
          while ((await fetch('/checked', {cache: 'no-store'})).status !== 200) await sleep(50);
          var begin = await call('velto_update_begin', {filename: 'Good.deb', total: 6});
          var chunks = [
            await call('velto_update_chunk', {data: 'QU-_'}),
            await call('velto_update_chunk', {data: 'QUJD_'}),
            await call('velto_update_chunk', raw),
          ];
          var good = await call('velto_update_chunk', {data: 'QUJD'});
          __e2eReport('chunks', {begin: begin, chunks: chunks, good: good,
                                 events: await progressCount(1),
                                 install: await call('velto_update_install', raw)});
        """ % {"long": "a" * 130})
        bytes_detail = ("command {0} expected a value for key {1} but the IPC call used a bytes "
                        "payload")
        begin_args = "invalid args `{0}` for command `velto_update_begin`: "
        chunk_data = "invalid args `data` for command `velto_update_chunk`: "
        self.assertEqual([
            {"error": "unsupported installer kind"},
            {"error": "bad installer name"},
            {"error": "unsupported installer kind"},
            {"error": begin_args.format("total") + "invalid value: integer `-1`, expected u64"},
            {"error": begin_args.format("total") + "invalid type: floating point `1.5`, expected u64"},
            {"error": begin_args.format("filename") + bytes_detail.format("velto_update_begin", "filename")},
            {"error": chunk_data + bytes_detail.format("velto_update_chunk", "data")},
        ], self.server.wait_report("refused").value)
        # The names are refused before the update directory is made; argument errors come
        # before the command runs.
        self.assertFalse(os.path.lexists(self.update_path()))
        self.assertEqual([], os.listdir(self.user.tmpdir))
        with open(decoy) as f:
            self.assertEqual("root:x:0:0::/root:/bin/sh\n", f.read())
        self.server.page("/checked", "")

        report = self.server.wait_report("chunks").value
        self.assertEqual({"ok": self.update_path("Good.deb")}, report["begin"])
        self.assertEqual([{"error": "bad base64"}, {"error": "bad base64"},
                          {"error": chunk_data + bytes_detail.format("velto_update_chunk", "data")}],
                         report["chunks"])
        self.assertEqual({"ok": 3}, report["good"])
        # Only the good chunk was heard of and written.
        self.assertEqual([progress_payload(3, 6)], report["events"])
        with open(self.update_path("Good.deb"), "rb") as f:
            self.assertEqual(b"ABC", f.read())
        # Install reads no argument, so raw bytes reach it; 3 bytes of 6 are not enough.
        self.assertEqual({"error": "size mismatch"}, report["install"])
        self.assertEqual(["Good.deb"], os.listdir(self.update_path()))


if __name__ == "__main__":
    unittest.main()
