"""Who may call the shell's commands, end to end: pages of real https origins (served here through
the proxy, with the run's throwaway authority trusted inside the program's mount namespace), the
built-in page, plain http and loopback pages, frames that post to the transport themselves, and
what the events facility delivers to the pages that listen."""

import json
import os
import unittest
import urllib.parse

from harness.pages import Response, page
from harness.testing import ShellTestCase
from harness.variants import APP_HOST, PLATFORM_DOMAIN, START_PATH, START_URL

TITLE = "\u06a9\u06cc\u0641\u200c\u067e\u0648\u0644"
IPC = "shell-ipc://localhost/"

COMMANDS = ["tts_available", "tts_speak", "tts_stop",
            "velto_update_begin", "velto_update_chunk", "velto_update_install"]

# The shell's default permission set, by facility: what every admitted page may call.
GRANTED_OPERATIONS = {
    "app": ["name", "version", "identifier", "packagingType", "shellVersion",
            "supportsMultipleWindows", "registerListener", "removeListener"],
    "event": ["listen", "unlisten", "emit", "emitTo"],
    "window": ["getAllWindows", "scaleFactor", "innerPosition", "outerPosition", "innerSize",
               "outerSize", "isFullscreen", "isMinimized", "isMaximized", "isFocused",
               "isDecorated", "isResizable", "isMaximizable", "isMinimizable", "isClosable",
               "isVisible", "isEnabled", "isAlwaysOnTop", "title", "theme", "currentMonitor",
               "primaryMonitor", "availableMonitors", "monitorFromPoint", "cursorPosition",
               "activityName", "sceneIdentifier", "toggleMaximize"],
    "webview": ["getAllWebviews", "position", "size", "toggleDevtools"],
    "path": ["resolveDirectory", "resolve", "normalize", "join", "dirname", "extname", "basename",
             "isAbsolute"],
    "image": ["new", "fromBytes", "fromPath", "rgba", "size"],
    "resources": ["close"],
    "menu": ["new", "append", "prepend", "insert", "remove", "removeAt", "items", "get", "popup",
             "createDefault", "setAsAppMenu", "setAsWindowMenu", "setAsWindowsMenuForNSApp",
             "setAsHelpMenuForNSApp", "text", "setText", "isEnabled", "setEnabled",
             "setAccelerator", "isChecked", "setChecked", "setIcon"],
    "tray": ["new", "getById", "removeById", "setIcon", "setMenu", "setTooltip", "setTitle",
             "setVisible", "setTempDirPath", "setIconAsTemplate", "setIconWithAsTemplate",
             "setShowMenuOnLeftClick"],
}
GRANTED = COMMANDS + [f"{facility}.{op}" for facility, ops in GRANTED_OPERATIONS.items()
                      for op in ops]

# Names no page may call: operations that change the window or make new ones, and names that only
# look like commands.
OUTSIDE = ["window.setTitle", "window.close", "window.setSize", "window.hide", "window.create",
           "webview.create", "app.exit", "TTS_STOP", "tts_stop ", "tts_", "tts_speek", ""]

# Arguments of the calls that have effects; every other call gets {}. The download is left
# incomplete, so the install is answered with a failure and hands nothing over.
ARGS = {
    "tts_speak": {"text": "probe"},
    "velto_update_begin": {"filename": "probe.AppImage", "total": 8},
    "velto_update_chunk": {"data": "AAECAw=="},
    "window.setTitle": {"title": "retitled"},
}
ROWS = [[name, ARGS.get(name, {})] for name in GRANTED + OUTSIDE]

# Admitted answers that are known in advance; the other granted names must only not be refused.
ADMITTED_ANSWERS = {
    "tts_available": ("ok", True),
    "tts_speak": ("ok", None),
    "tts_stop": ("ok", None),
    "velto_update_chunk": ("ok", 4),
    "velto_update_install": ("err", "size mismatch"),
    "app.name": ("ok", "Velto-wallet"),
    "app.version": ("ok", "1.0.0"),
    "app.identifier": ("ok", "io.velto.desktop.wallet"),
    # No packaging step has marked a test build.
    "app.packagingType": ("ok", None),
    "window.getAllWindows": ("ok", ["main"]),
    "window.title": ("ok", TITLE),
}

# Runs rows of [name, args] through the script API, one after the other, and gives
# [name, "ok" | "err", value] for each.
CALL_ROWS_JS = """
async function callRows(rows) {
  var results = [];
  for (var i = 0; i < rows.length; i++) {
    try {
      results.push([rows[i][0], 'ok', await window.__VELTO_SHELL__.invoke(rows[i][0], rows[i][1])]);
    } catch (error) {
      results.push([rows[i][0], 'err', error]);
    }
  }
  return results;
}
"""

# One stop of a tour through origins: call every row, report, go on to the next address.
TOUR_JS = CALL_ROWS_JS + """
(async function () {
  var tour = %s, rows = %s;
  var step = Number(new URLSearchParams(location.search).get('step') || '0');
  var results = await callRows(rows);
  await __e2eReport('probe', {step: step, origin: window.origin, href: String(location.href),
                              results: results});
  if (step + 1 < tour.length) location.href = tour[step + 1];
})();
"""

# A frame that posts to the transport by itself, as no script API is injected into frames. Each
# row: [kind, name, body]; every body is made on the spot. A refused answer can be read only
# because it names the frame's own origin as allowed.
FRAME_JS = """
var PAYLOAD_TYPES = {json: 'text/plain;charset=UTF-8;shell-payload=json',
                     bytes: 'text/plain;shell-payload=bytes'};
(async function () {
  var params = new URLSearchParams(location.search);
  var bodies = {
    empty: function () { return '{}'; },
    bigSpeech: function () { return JSON.stringify({text: 'x'.repeat(16 << 20)}); },
    bigChunk: function () { return JSON.stringify({data: 'A'.repeat(8 << 20)}); },
    blob: function () { return new Blob(['{"text": "from a blob"}'], {type: 'application/json'}); },
    buffer: function () { return new Uint8Array(4 << 20).buffer; },
  };
  var rows = JSON.parse(params.get('rows'));
  var results = [];
  for (var i = 0; i < rows.length; i++) {
    var row = rows[i];
    try {
      // Typed as the script API types its bodies, so only the origin decides.
      var response = await fetch('%s' + row[0] + '/' + encodeURIComponent(row[1]),
                                 {method: 'POST', body: bodies[row[2]](),
                                  headers: {'Content-Type': PAYLOAD_TYPES[row[0]]}});
      results.push([row[1], row[2], response.status, await response.text()]);
    } catch (error) {
      results.push([row[1], row[2], 'failed', String(error)]);
    }
  }
  await __e2eReport('frame', {name: params.get('name'), origin: window.origin, results: results});
  window.parent.postMessage('frame-done', '*');
})();
""" % IPC


# Waits until an event emitted now has been delivered. Events reach the page in the order they
# were emitted, so anything emitted before it that would have been delivered has been by then.
SETTLE_JS = """
async function settle() {
  var arrived;
  var seen = new Promise(function (resolve) { arrived = resolve; });
  var stop = await window.__VELTO_SHELL__.listen('e2e-sentinel', function () { arrived(); });
  await window.__VELTO_SHELL__.invoke('event.emit', {event: 'e2e-sentinel', payload: null});
  await seen;
  await stop();
}
"""


def refusal(name):
    return "Command " + name + " not allowed by ACL"


def tour_page(tour):
    return page(script=TOUR_JS % (json.dumps(tour), json.dumps(ROWS)))


class AccessTestMixin:
    def assertAdmitted(self, results, what):
        self.assertEqual([name for name, _ in ROWS], [name for name, _, _ in results], what)
        for name, outcome, value in results:
            with self.subTest(what=what, name=name):
                if name in OUTSIDE:
                    self.assertEqual(("err", refusal(name)), (outcome, value))
                elif name in ADMITTED_ANSWERS:
                    self.assertEqual(ADMITTED_ANSWERS[name], (outcome, value))
                else:
                    self.assertNotEqual(("err", refusal(name)), (outcome, value))
        outcome, path = next((o, v) for n, o, v in results if n == "velto_update_begin")
        self.assertEqual("ok", outcome, what)
        self.assertTrue(path.endswith("/velto-update/probe.AppImage"), path)

    def assertRefused(self, results, what):
        self.assertEqual([[name, "err", refusal(name)] for name, _ in ROWS], results, what)


class OriginTest(AccessTestMixin, ShellTestCase):
    def test_origins_on_one_tour_through_the_window(self):
        # One window visits every origin in turn and calls every name at each; the last stop is
        # the application host again, after a refused origin.
        port = self.server.port
        stops = [
            ("the panel address", START_URL, True),
            ("the application host on another port, with path, query and fragment",
             f"https://{APP_HOST}:8443/deep/path/probe?x=1", True),
            ("a subdomain", f"https://x.{PLATFORM_DOMAIN}/probe", True),
            ("a subdomain of a subdomain", f"https://a.b.{PLATFORM_DOMAIN}/probe", True),
            ("the bare platform domain", f"https://{PLATFORM_DOMAIN}/probe", False),
            ("the application host over http", f"http://{APP_HOST}/probe", False),
            ("a subdomain over http", f"http://x.{PLATFORM_DOMAIN}/probe", False),
            ("localhost over http", f"http://localhost:{port}/probe", False),
            ("the loopback address over http", f"http://127.0.0.1:{port}/probe", False),
            ("a look-alike without the dot", f"https://evil{PLATFORM_DOMAIN}/probe", False),
            ("the application host under another domain", f"https://{APP_HOST}.evil.test/probe",
             False),
            ("a foreign host", "https://evil.test/probe", False),
            ("back on the application host", f"https://{APP_HOST}/probe", True),
        ]
        tour = [url if n == 0 else url + ("&" if "?" in url else "?") + f"step={n}"
                for n, (_, url, _) in enumerate(stops)]
        # Fragments are not sent to the server; this one only has to be there for the page.
        tour[1] += "#fragment"
        html = tour_page(tour)
        for path in (START_PATH, "/probe", "/deep/path/probe"):
            self.server.page(path, html)
        speech = self.profile("speech")
        speech.stand_in("spd-say")
        run = self.start("app", speech)
        window = run.wait_window()
        reports = self.server.wait_reports("probe", count=len(stops), timeout=90)
        self.assertEqual(list(range(len(stops))), [r.value["step"] for r in reports])
        for (what, url, admitted), report in zip(stops, reports):
            self.assertEqual(tour[report.value["step"]], report.value["href"], what)
            if admitted:
                self.assertAdmitted(report.value["results"], what)
            else:
                self.assertRefused(report.value["results"], what)
        # Only the admitted stops spoke; the refused retitle and close did nothing.
        # Speech is started without waiting for it, so the last may be recorded after the answer.
        admitted_stops = sum(1 for _, _, admitted in stops if admitted)
        def spoken():
            return [argv for argv in speech.calls("spd-say") if "--" in argv]
        self.assertEventually(lambda: len(spoken()) >= admitted_stops, "a speech per admitted stop")
        self.assertEqual([["-r", "0", "--", "probe"]] * admitted_stops, spoken())
        self.assertEqual(TITLE, window.title())
        self.assertTrue(window.exists() and run.alive())

    def test_the_built_in_page_is_local(self):
        # The built-in page of this variant runs the code that the test server hands it.
        code = CALL_ROWS_JS + (
            "return {href: String(location.href), results: await callRows(%s)};" % json.dumps(ROWS))
        self.server.route("/__step", lambda request: Response(
            (code if request.query == "n=0" else "await new Promise(function () {});").encode(),
            content_type="text/javascript; charset=utf-8",
            headers={"Access-Control-Allow-Origin": "*"}), host=APP_HOST)
        speech = self.profile("speech")
        speech.stand_in("spd-say")
        self.start("builtin-speech", speech)
        outcome = self.server.wait_report("step", timeout=60).value
        self.assertTrue(outcome["ok"], outcome)
        self.assertTrue(outcome["value"]["href"].startswith("shell://localhost/"), outcome)
        self.assertAdmitted(outcome["value"]["results"], "the built-in page")


class FrameTest(ShellTestCase):
    def test_frames_that_post_themselves_are_judged_by_their_own_origin(self):
        # Large bodies and a Blob, which the shell must not read for a refused caller.
        refused_rows = [["json", "tts_available", "empty"], ["json", "tts_speak", "bigSpeech"],
                        ["json", "velto_update_chunk", "bigChunk"], ["bytes", "tts_speak", "blob"],
                        ["bytes", "tts_available", "buffer"]]
        frames = [
            ("foreign", "https://evil.test/frame", "", refused_rows),
            ("sandboxed", "/frame", "allow-scripts", refused_rows),
            ("sandboxed-subdomain", f"https://x.{PLATFORM_DOMAIN}/frame", "allow-scripts",
             refused_rows),
            # A frame of an admitted origin is a caller of that origin, like a page of it.
            ("subdomain", f"https://x.{PLATFORM_DOMAIN}/frame", "",
             [["json", "tts_available", "empty"]]),
        ]
        self.server.page("/frame", page(script=FRAME_JS))
        frame_list = []
        for name, url, sandbox, rows in frames:
            query = urllib.parse.urlencode({"name": name, "rows": json.dumps(rows)})
            frame_list.append([name, url + "?" + query, sandbox])
        self.server.page(START_PATH, page(script="""
          var api = window.__VELTO_SHELL__, done = 0, frames = %s;
          window.addEventListener('message', async function (event) {
            if (event.data !== 'frame-done' || ++done < frames.length) return;
            __e2eReport('after', await api.invoke('tts_available', {}));
          });
          api.invoke('velto_update_begin', {filename: 'frames.AppImage'}).then(function (path) {
            __e2eReport('begun', path);
            frames.forEach(function (frame) {
              var element = document.createElement('iframe');
              if (frame[2]) element.setAttribute('sandbox', frame[2]);
              element.src = frame[1];
              document.body.appendChild(element);
            });
          });
        """ % json.dumps(frame_list)))
        speech = self.profile("speech")
        speech.stand_in("spd-say")
        run = self.start("app", speech)
        path = self.server.wait_report("begun").value
        reports = {r.value["name"]: r.value
                   for r in self.server.wait_reports("frame", count=len(frames), timeout=60)}
        self.assertIs(True, self.server.wait_report("after").value)
        for name, url, sandbox, rows in frames:
            with self.subTest(frame=name):
                report = reports[name]
                self.assertEqual("null" if sandbox else url.rsplit("/", 1)[0], report["origin"])
                if name == "subdomain":
                    expected = [["tts_available", "empty", 200, "true"]]
                else:
                    expected = [[command, body, 403, json.dumps(refusal(command))]
                                for _, command, body in rows]
                self.assertEqual(expected, report["results"])
        # Nothing of the refused calls happened.
        self.assertEqual([], [argv for argv in speech.calls("spd-say") if "--" in argv])
        self.assertTrue(path.startswith(speech.tmpdir), path)
        self.assertEqual(0, os.path.getsize(path))
        self.assertTrue(run.alive())



class TransportTest(ShellTestCase):
    def start_page(self, script, profile=None):
        self.server.page(START_PATH, page(script=SETTLE_JS + CALL_ROWS_JS + script))
        profile = profile or self.profile()
        profile.stand_in("spd-say")
        return self.start("app", profile), profile

    def test_blobs_and_buffers_are_sent_as_bytes(self):
        run, profile = self.start_page("""
          var bytes = new Uint8Array([1, 2, 3, 4, 5]);
          callRows([
            ['tts_available', new Blob(['{}'])],
            ['tts_speak', new Blob(['{"text": "from a blob"}'], {type: 'application/json'})],
            ['velto_update_begin', bytes.subarray(1, 3)],
            ['velto_update_chunk', bytes.buffer],
            ['tts_stop', new Blob([])],
            ['tts_available', {}],
          ]).then(function (results) { __e2eReport('results', results); });
        """)

        def bytes_error(command, key):
            return (f"invalid args `{key}` for command `{command}`: command {command} expected a "
                    f"value for key {key} but the IPC call used a bytes payload")
        self.assertEqual([
            ["tts_available", "ok", True],
            ["tts_speak", "err", bytes_error("tts_speak", "text")],
            ["velto_update_begin", "err", bytes_error("velto_update_begin", "filename")],
            ["velto_update_chunk", "err", bytes_error("velto_update_chunk", "data")],
            ["tts_stop", "ok", None],
            ["tts_available", "ok", True],
        ], self.server.wait_report("results").value)
        self.assertEqual([], [argv for argv in profile.calls("spd-say") if "--" in argv])
        self.assertTrue(run.alive())

    def test_a_body_the_shell_does_not_read_is_answered(self):
        # Pages may post to the transport without the script API. The engine crashes when asked
        # for a Blob body, so the shell reads only bodies typed as the script API types them; any
        # other body, a typeless Blob included, gets an answer and the shell runs on.
        run, _ = self.start_page("""
          (async function () {
            var results = [];
            var typed = {'Content-Type': 'text/plain;shell-payload=bytes'};
            for (var [body, headers] of [[new Uint8Array([1, 2]).buffer, {}], [new Blob(['{}']), {}],
                                         [new Uint8Array([1, 2]).buffer, typed]]) {
              try {
                var response = await fetch('%sbytes/tts_available',
                                           {method: 'POST', body: body, headers: headers});
                results.push([response.status, await response.text()]);
              } catch (error) {
                results.push(['failed', String(error)]);
              }
              await __e2eReport('posted', results.length);
            }
            results.push(await callRows([['tts_available', {}]]));
            __e2eReport('results', results);
          })();
        """ % IPC)
        self.server.wait_report("posted")
        self.assertEventually(lambda: any(r.name == "results" for r in self.server.reports)
                              or not run.alive(), "the calls answered, or the shell ended", timeout=30)
        self.assertTrue(run.alive(), f"the shell ended with status {run.proc.poll()}")
        unread = [400, json.dumps("command calls carry a body of type text/plain;shell-payload=bytes")]
        self.assertEqual([unread, unread, [200, "true"], [["tts_available", "ok", True]]],
                         self.server.wait_report("results").value)

    def test_concurrent_calls_each_get_their_own_answer(self):
        # Each one-byte chunk is answered with the count so far, so every answer is different.
        self.start_page("""
          (async function () {
            await window.__VELTO_SHELL__.invoke('velto_update_begin', {filename: 'many.AppImage'});
            var calls = [];
            for (var i = 0; i < 60; i++) {
              calls.push(window.__VELTO_SHELL__.invoke('velto_update_chunk', {data: 'AA=='}));
              calls.push(window.__VELTO_SHELL__.invoke('app.name'));
            }
            __e2eReport('answers', await Promise.all(calls));
          })();
        """)
        answers = self.server.wait_report("answers").value
        self.assertEqual(list(range(1, 61)), sorted(answers[0::2]))
        self.assertEqual(["Velto-wallet"] * 60, answers[1::2])

    def test_calls_in_flight_when_the_page_goes_away_leave_the_shell_working(self):
        # A speech probe that takes 2 s holds the first call while the page navigates away; the
        # next page starts a large chunk and reloads at once. The last document's calls work.
        profile = self.profile()
        profile.stand_in("which", sleep=2)
        self.server.page("/next", page(script=CALL_ROWS_JS + """
          (async function () {
            if (sessionStorage.getItem('reloaded')) {
              __e2eReport('results', await callRows([['tts_available', {}],
                                                     ['tts_speak', {text: 'after'}],
                                                     ['app.name', {}]]));
              return;
            }
            sessionStorage.setItem('reloaded', '1');
            await window.__VELTO_SHELL__.invoke('velto_update_begin', {filename: 'late.AppImage'});
            window.__VELTO_SHELL__.invoke('velto_update_chunk', {data: 'A'.repeat(32 << 20)});
            location.reload();
          })();
        """), host=f"x.{PLATFORM_DOMAIN}")
        run, _ = self.start_page("""
          window.__VELTO_SHELL__.invoke('tts_speak', {text: 'slow'});
          setTimeout(function () { location.href = 'https://x.%s/next'; }, 100);
        """ % PLATFORM_DOMAIN, profile)
        self.assertEqual([["tts_available", "ok", True], ["tts_speak", "ok", None],
                          ["app.name", "ok", "Velto-wallet"]],
                         self.server.wait_report("results", timeout=60).value)
        # Started without waiting for it, so it may record its call after the answer.
        self.assertEventually(lambda: ["-r", "0", "--", "after"] in profile.calls("spd-say"),
                              "the speech of the last document")
        self.assertTrue(run.alive())
        self.assertNotIn("CRITICAL", run.stderr())


class EventTest(ShellTestCase):
    def start_page(self, script, cacheable=False):
        html = page(script=SETTLE_JS + script).encode()
        # A page that may be kept for going back to: no "no-store".
        headers = {"Cache-Control": "private, max-age=600"} if cacheable else {}
        self.server.route(START_PATH, lambda request: Response(html, headers=headers))
        profile = self.profile()
        profile.stand_in("spd-say")
        return self.start("app", profile)

    def test_listen_emit_unlisten_and_emit_to(self):
        self.start_page("""
          var api = window.__VELTO_SHELL__;
          (async function () {
            var a = [], b = [], progress = [], out = {};
            var stopA = await api.listen('e2e-one', function (event) { a.push(event); });
            var stopB = await api.listen('e2e-one', function (event) { b.push(event.payload); });
            await api.listen('velto://update-progress', function (event) { progress.push(event); });
            await api.invoke('event.emit', {event: 'e2e-one', payload: {n: 1, text: '<\\/script>\\u2028"\\\\'}});
            await api.invoke('event.emit', {event: 'e2e-one'});
            await api.invoke('event.emitTo', {target: 'main', event: 'e2e-one', payload: 2});
            await api.invoke('event.emitTo', {target: 'other', event: 'e2e-one', payload: 3});
            await api.invoke('event.emit', {event: 'e2e-two', payload: 4});
            await settle();
            // One of two handlers gone: the event is still listened for.
            await stopA();
            await api.invoke('event.emit', {event: 'e2e-one', payload: 5});
            await settle();
            // The last one gone: the shell no longer sends it.
            await stopB();
            await api.invoke('event.emit', {event: 'e2e-one', payload: 6});
            // The update download reports its progress to the listening page.
            await api.invoke('velto_update_begin', {filename: 'progress.AppImage', total: 8});
            await api.invoke('velto_update_chunk', {data: 'AAECAw=='});
            await api.invoke('velto_update_chunk', {data: 'BAUGBw=='});
            await settle();
            __e2eReport('events', {a: a, b: b, progress: progress});
          })();
        """)
        events = self.server.wait_report("events").value
        first = {"n": 1, "text": "</script>\u2028\"\\"}
        self.assertEqual([{"event": "e2e-one", "payload": first}, {"event": "e2e-one", "payload": None},
                          {"event": "e2e-one", "payload": 2}], events["a"])
        self.assertEqual([first, None, 2, 5], events["b"])
        progress = "velto://update-progress"
        self.assertEqual([{"event": progress, "payload": {"received": 4, "total": 8, "percent": 50}},
                          {"event": progress, "payload": {"received": 8, "total": 8, "percent": 100}}],
                         events["progress"])

    def test_a_new_document_gets_events_only_once_it_listens(self):
        # The emit is sent before the listen, and the handler is in place before either is
        # answered: had the shell kept the first document's listening, the handler would get it.
        self.start_page("""
          var api = window.__VELTO_SHELL__;
          (async function () {
            var got = [];
            if (!sessionStorage.getItem('reloaded')) {
              await api.listen('e2e-one', function (event) { got.push(event.payload); });
              await api.invoke('event.emit', {event: 'e2e-one', payload: 'first document'});
              await settle();
              __e2eReport('first', got);
              sessionStorage.setItem('reloaded', '1');
              location.reload();
              return;
            }
            var emitted = api.invoke('event.emit', {event: 'e2e-one', payload: 'before listening'});
            await api.listen('e2e-one', function (event) { got.push(event.payload); });
            await emitted;
            await api.invoke('event.emit', {event: 'e2e-one', payload: 'after listening'});
            await settle();
            __e2eReport('second', got);
          })();
        """)
        self.assertEqual(["first document"], self.server.wait_report("first").value)
        self.assertEqual(["after listening"], self.server.wait_report("second").value)

    def test_going_back_restores_access_and_a_kept_page_keeps_its_listeners(self):
        # Going back may bring the earlier document itself back from the back-forward cache, its
        # handlers still in place and no script run again.
        self.server.page("/away", page(script="""
          window.__VELTO_SHELL__.invoke('tts_available', {}).then(
            function (value) { return __e2eReport('away', ['ok', value]); },
            function (error) { return __e2eReport('away', ['err', error]); }
          ).then(function () { setTimeout(function () { history.back(); }, 300); });
        """), host="evil.test")
        self.start_page("""
          var api = window.__VELTO_SHELL__, got = [];
          window.addEventListener('pageshow', async function (event) {
            if (!event.persisted) {
              if (sessionStorage.getItem('went')) __e2eReport('back', {persisted: false});
              return;
            }
            var available = await callRows([['tts_available', {}], ['app.name', {}]]);
            await api.invoke('event.emit', {event: 'e2e-one', payload: 'back'});
            await settle();
            __e2eReport('back', {persisted: true, available: available, got: got});
          });
          (async function () {
            if (sessionStorage.getItem('went')) return;
            await api.listen('e2e-one', function (event) { got.push(event.payload); });
            await api.invoke('event.emit', {event: 'e2e-one', payload: 'first'});
            await settle();
            // Only a page that has finished loading is kept.
            if (document.readyState !== 'complete')
              await new Promise(function (resolve) { window.addEventListener('load', resolve); });
            setTimeout(function () {
              sessionStorage.setItem('went', '1');
              location.href = 'https://evil.test/away';
            }, 200);
          })();
        """ + CALL_ROWS_JS, cacheable=True)
        self.assertEqual(["err", refusal("tts_available")], self.server.wait_report("away").value)
        back = self.server.wait_report("back").value
        self.assertTrue(back["persisted"], "the page came back from the back-forward cache")
        self.assertEqual([["tts_available", "ok", True], ["app.name", "ok", "Velto-wallet"]],
                         back["available"])
        self.assertEqual(["first", "back"], back["got"])


if __name__ == "__main__":
    unittest.main()
