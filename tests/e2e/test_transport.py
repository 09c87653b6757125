"""The command transport end to end, from an admitted https page: bodies posted to the command
scheme are never read, whatever they are, and the payload channel, which every frame of the page
can reach, hands nothing of a foreign frame to a command and keeps what it holds bounded."""

import json
import os
import shutil
import tempfile

from harness import variants
from harness.launch import launch

from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

IPC = "shell-ipc://localhost/"
TYPES = {"json": "text/plain;charset=UTF-8;shell-payload=json",
         "bytes": "text/plain;shell-payload=bytes"}


def bytes_error(command, key):
    return (f"invalid args `{key}` for command `{command}`: command {command} expected a "
            f"value for key {key} but the IPC call used a bytes payload")


# What tts_speak answers to a call without a payload: the body, whatever it is, is not read.
UNREAD = {"json": "invalid args `text` for command `tts_speak`: command tts_speak missing "
                  "required key text",
          "bytes": bytes_error("tts_speak", "text")}


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError(f"no VmRSS for process {pid}")


class BodyTest(ShellTestCase):
    def test_bodies_posted_to_the_command_scheme_are_answered_unread(self):
        # Blob bodies once ended the shell: the engine cannot hand them over. Each body goes with
        # each type the script API uses, to each kind of call; tts_speak needs a text it never gets.
        self.server.page(START_PATH, page(script="""
          (async function () {
            var types = %s;
            var big = new Uint8Array(64 << 20);
            big.fill(123);
            var bodies = {
              blob: function () { return new Blob(['{"text": "from a blob"}']); },
              typedBlob: function (type) { return new Blob(['{"text": "from a blob"}'], {type: type}); },
              file: function (type) { return new File(['{"text": "from a file"}'], 'a.json', {type: type}); },
              formData: function () {
                var form = new FormData();
                form.append('part', new Blob(['{"text": "from a form"}']));
                return form;
              },
              stream: function () {
                return new ReadableStream({start: function (controller) {
                  controller.enqueue(new TextEncoder().encode('{"text": "from a stream"}'));
                  controller.close();
                }});
              },
              big: function () { return big; },
            };
            var results = [];
            for (var kind of ['json', 'bytes']) {
              for (var typeKind of ['json', 'bytes']) {
                for (var name of Object.keys(bodies)) {
                  var row = [kind, typeKind, name];
                  try {
                    var init = {method: 'POST', body: bodies[name](types[typeKind]),
                                headers: {'Content-Type': types[typeKind]}};
                    if (name === 'stream') init.duplex = 'half';
                    var response = await fetch('%s' + kind + '/tts_speak', init);
                    row.push(response.status, await response.text());
                  } catch (error) {
                    // The engine may refuse to send a stream body at all.
                    row.push('failed', String(error));
                  }
                  results.push(row);
                  await __e2eReport('posted', row.slice(0, 3));
                }
              }
            }
            var after = [];
            for (var call of [['tts_speak', {text: 'after'}], ['app.name', undefined]]) {
              try { after.push(['ok', await window.__VELTO_SHELL__.invoke(call[0], call[1])]); }
              catch (error) { after.push(['err', error]); }
            }
            __e2eReport('results', {results: results, after: after});
          })();
        """ % (json.dumps(TYPES), IPC)))
        profile = self.profile()
        profile.stand_in("spd-say")
        run = self.start("app", profile)
        self.assertEventually(lambda: any(r.name == "results" for r in self.server.reports)
                              or not run.alive(), "the bodies answered, or the shell ended",
                              timeout=120)
        self.assertTrue(run.alive(), f"the shell ended with status {run.proc.poll()}; last body: "
                        f"{[r.value for r in self.server.reports if r.name == 'posted'][-1:]}")
        report = self.server.wait_report("results").value
        self.assertEqual(2 * 2 * 6, len(report["results"]))
        for kind, type_kind, name, status, text in report["results"]:
            with self.subTest(kind=kind, type=type_kind, body=name):
                if name == "stream" and status == "failed":
                    continue
                if kind == type_kind:
                    self.assertEqual([400, json.dumps(UNREAD[kind])], [status, text])
                else:
                    # A request typed for the other kind of call is turned away as before.
                    self.assertEqual([400, json.dumps("command calls carry a body of type " +
                                                      TYPES[kind])], [status, text])
        self.assertEqual([["ok", None], ["ok", "Velto-wallet"]], report["after"])
        # The stand-in writes its record after the call has been answered: wait for it; a body
        # that had spoken was answered before it, so its record would be there too.
        spoken = lambda: [argv[-1] for argv in profile.calls("spd-say") if "--" in argv]
        self.assertEventually(lambda: "after" in spoken(), "the call after the bodies spoke")
        self.assertEqual(["after"], spoken())


class ClaimTest(ShellTestCase):
    def test_a_payload_reaches_its_call_and_a_request_naming_another_id_fails_clearly(self):
        # A text too long for the address goes by the payload path; a request of the page itself
        # naming an id finds nothing under it, as the page has no way to post a payload.
        self.server.page(START_PATH, page(script="""
          (async function () {
            var answers = [];
            try { answers.push(['ok', await __VELTO_SHELL__.invoke('tts_speak', {text: 'once' + ' '.repeat(4096)})]); }
            catch (error) { answers.push(['err', error]); }
            var id = Array.from(crypto.getRandomValues(new Uint8Array(16)),
                                function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
            var response = await fetch('%sjson/tts_speak?id=' + id,
                                       {method: 'POST', headers: {'Content-Type': '%s'}});
            answers.push([response.status, await response.text()]);
            __e2eReport('answers', answers);
          })();
        """ % (IPC, TYPES["json"])))
        profile = self.profile()
        profile.stand_in("spd-say")
        self.start("app", profile)
        missing = [400, json.dumps("the call's payload did not reach the shell")]
        self.assertEqual([["ok", None], missing],
                         self.server.wait_report("answers", timeout=60).value)
        self.assertEventually(
            lambda: [argv[-1].strip() for argv in profile.calls("spd-say") if "--" in argv] == ["once"],
            "the text spoken once")

    def test_without_its_web_process_extension_a_payload_call_fails_clearly(self):
        # The program alone, without the extension it finds beside itself: calls whose payload
        # travels in the address still work, the others fail with a plain text.
        alone = tempfile.mkdtemp(prefix="velto-alone-")
        self.addCleanup(shutil.rmtree, alone, ignore_errors=True)
        program = os.path.join(alone, os.path.basename(variants.program("app")))
        shutil.copy2(variants.program("app"), program)
        self.server.page(START_PATH, page(script="""
          (async function () {
            var answers = [];
            for (var call of [['app.name', undefined], ['tts_speak', {text: 'short'}],
                              ['tts_speak', {text: 'long' + ' '.repeat(4096)}],
                              ['velto_update_chunk', new Uint8Array(8)]]) {
              try { answers.push(['ok', await __VELTO_SHELL__.invoke(call[0], call[1])]); }
              catch (error) { answers.push(['err', error]); }
            }
            __e2eReport('answers', answers);
          })();
        """))
        profile = self.profile()
        profile.stand_in("spd-say")
        run = launch(program, self.display, profile, self.server)
        self.addCleanup(run.stop)
        missing = ["err", "the shell's payload channel is missing"]
        self.assertEqual([["ok", "Velto-wallet"], ["ok", None], missing, missing],
                         self.server.wait_report("answers", timeout=60).value)


# What a script finds of the payload path: the engine's script message channel the shell once
# used, and any global whose name is the shell's, or a function that a fresh blank frame lacks.
FIND_JS = """
function payloadPathFound() {
  var found = [];
  if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.shellPayload)
    found.push('shellPayload');
  var blank = document.createElement('iframe');
  document.documentElement.appendChild(blank);
  var plain = blank.contentWindow;
  for (var name of Object.getOwnPropertyNames(window)) {
    if (/webshell|payload/i.test(name) || (typeof window[name] === 'function' && !(name in plain)))
      found.push(name);
  }
  blank.remove();
  return found.filter(function (name) { return PAGE_OWN.indexOf(name) < 0; });
}
var PAGE_OWN = ['__e2eReport', 'payloadPathFound'];
"""

# A frame of another site that looks for the payload path, floods whatever it finds, and guesses
# ids in command requests. Each request's answer is reported.
FLOOD_JS = FIND_JS + """
(async function () {
  var found = payloadPathFound();
  var large = 'x'.repeat(2 << 20);
  var guessed = ['0'.repeat(32), 'f'.repeat(32), '0123456789abcdef0123456789abcdef'];
  for (var i = 0; i < 1000 && found.length; i++) {
    for (var name of found) {
      var id = '0'.repeat(24) + ('00000000' + i.toString(16)).slice(-8);
      try {
        if (name === 'shellPayload') window.webkit.messageHandlers.shellPayload.postMessage([id, large]);
        else window[name](id, large);
      } catch (error) {}
    }
  }
  var answers = [];
  for (var id of guessed) {
    try {
      var response = await fetch('%sjson/tts_speak?id=' + id,
                                 {method: 'POST', headers: {'Content-Type': '%s'}});
      answers.push([response.status, await response.text()]);
    } catch (error) {
      answers.push(['failed', String(error)]);
    }
  }
  await __e2eReport('flood', {found: found, answers: answers});
  window.parent.postMessage('flood-done', '*');
})();
""" % (IPC, TYPES["json"])


class ChannelTest(ShellTestCase):
    def test_page_scripts_of_the_main_frame_find_no_payload_function(self):
        # The extension's function is taken by the script API before the page's first script;
        # the page's calls with payloads work all the same.
        self.server.page(START_PATH, page(script=FIND_JS + """
          var found = payloadPathFound();
          (async function () {
            var answer;
            try { answer = ['ok', await __VELTO_SHELL__.invoke('tts_speak', {text: 'y'.repeat(4096)})]; }
            catch (error) { answer = ['err', error]; }
            __e2eReport('found', {found: found, answer: answer});
          })();
        """))
        profile = self.profile()
        profile.stand_in("spd-say")
        self.start("app", profile)
        self.assertEqual({"found": [], "answer": ["ok", None]},
                         self.server.wait_report("found", timeout=60).value)

    def test_a_foreign_frame_finds_no_payload_path_and_reaches_nothing(self):
        self.server.page("/flood", page(script=FLOOD_JS))
        self.server.page(START_PATH, page(script="""
          var api = window.__VELTO_SHELL__;
          var chunk = btoa('\\u00ff'.repeat(1 << 20));
          async function calls(label) {
            var answers = [];
            for (var call of [['tts_speak', {text: label + ' ' + 'y'.repeat(4096)}],
                              ['velto_update_chunk', {data: chunk}],
                              ['velto_update_chunk', new Uint8Array(8)]]) {
              try { answers.push(['ok', await api.invoke(call[0], call[1])]); }
              catch (error) { answers.push(['err', error]); }
            }
            return answers;
          }
          window.addEventListener('message', async function (event) {
            if (event.data !== 'flood-done') return;
            __e2eReport('after', await calls('after'));
          });
          (async function () {
            await api.invoke('velto_update_begin', {filename: 'flood.AppImage'});
            await __e2eReport('before', await calls('before'));
            var frame = document.createElement('iframe');
            frame.src = 'https://evil.test/flood';
            document.body.appendChild(frame);
          })();
        """))
        profile = self.profile()
        profile.stand_in("spd-say")
        run = self.start("app", profile)
        before = self.server.wait_report("before", timeout=60).value
        start_kib = rss_kib(run.pid)
        flood = self.server.wait_report("flood", timeout=240).value
        after = self.server.wait_report("after", timeout=60).value
        self.assertTrue(run.alive())

        chunk_error = bytes_error("velto_update_chunk", "data")
        long_text = " " + "y" * 4096
        self.assertEqual([["ok", None], ["ok", 1 << 20], ["err", chunk_error]], before)
        self.assertEqual([["ok", None], ["ok", 2 << 20], ["err", chunk_error]], after)
        # The frame is judged by its own origin before anything else.
        refused = [403, json.dumps("Command tts_speak not allowed by ACL")]
        self.assertEqual({"found": [], "answers": [refused] * 3}, flood)
        # Cut to 400 characters by the speech command. The stand-in may record its call just
        # after the command has answered.
        expected = [("before" + long_text)[:400], ("after" + long_text)[:400]]
        self.assertEventually(
            lambda: [argv[-1] for argv in profile.calls("spd-say") if "--" in argv] == expected,
            "both texts spoken")
        # Had the frame found a way to post, 2 GiB would have gone through it: the shell keeps no
        # more than its bound (64 calls, 256 MiB) and gives that back when they expire.
        self.assertEventually(lambda: rss_kib(run.pid) - start_kib < 256 << 10,
                              "the resident memory back within the bound of what it was",
                              timeout=30)
