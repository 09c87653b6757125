"""The desktop bridge in the real page: the panels' window-message speech protocol answered with
the speech commands, which run the recording spd-say stand-in."""

import os
import time
import unittest
import urllib.parse

from harness import shell
from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import PLATFORM_DOMAIN, START_PATH

# Page helpers, kept out of the page's globals. The panel posts to its parent, which for the
# top-level document is its own window; pongs are counted and reported.
PANEL_JS = """
var panel = (function () {
  var pongs = 0, waiting = [];
  window.addEventListener('message', function (event) {
    if (!event.data || event.data.type !== 'velto.tts.pong') return;
    pongs++;
    __e2eReport('pong', {count: pongs, origin: event.origin});
    var run = waiting.splice(0, waiting.length);
    run.forEach(function (step) { step(pongs); });
  });
  return {
    post: function (data) { window.parent.postMessage(data, '*'); },
    onPong: function (step) { waiting.push(step); },
  };
})();
"""

# A frame that asks the top window for speech and reports what came back.
FRAME_JS = """
(function () {
  var name = new URLSearchParams(location.search).get('name');
  window.addEventListener('message', function (event) {
    if (event.data && event.data.type === 'velto.tts.pong')
      __e2eReport('frame-pong', {name: name, origin: event.origin});
  });
  window.parent.postMessage({type: 'velto.tts.ping'}, '*');
  window.parent.postMessage({type: 'velto.tts.speak', text: 'from ' + name}, '*');
  __e2eReport('frame-sent', name);
})();
"""

BRIDGE_PATH = "/bridge.js"


def bridge_source():
    """The script as the build makes it for the test variant's platform domain."""
    with open(os.path.join(shell.source_dir(), "bridge", "desktop-bridge.js"), encoding="utf-8") as f:
        return f.read().replace("@VELTO_PLATFORM_DOMAIN@", PLATFORM_DOMAIN)


def speak_calls(calls):
    return [argv for argv in calls if "--" in argv]


def cancel_calls(calls):
    return [argv for argv in calls if argv == ["-C"]]


class BridgeTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.speech = self.profile("speech")
        self.speech.stand_in("spd-say")

    def start_panel(self, script, head="", body="", profile=None):
        self.server.page(START_PATH, page(body, PANEL_JS + script, head))
        return self.start("app", profile or self.speech)

    def serve_bridge_copy(self):
        self.server.page(BRIDGE_PATH, bridge_source(), content_type="text/javascript; charset=utf-8")

    def assertStaysFor(self, seconds, condition, what):
        # Something that must not happen needs a span of time to be watched; it is bounded.
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertTrue(condition(), what)
            time.sleep(0.1)

    def pong_count(self):
        return len([r for r in self.server.reports if r.name == "pong"])

    def test_marks_the_page_before_its_scripts_and_adds_no_other_global(self):
        # A same-origin frame has no bridge; what the top window has beyond it is ours.
        self.server.page("/plain", page())
        self.start_panel("""
          __e2eReport('marks', [window.__VELTO_DESKTOP_BRIDGE_INSTALLED__, window.__VELTO_DESKTOP__]);
          window.addEventListener('load', function () {
            var frameNames = Object.getOwnPropertyNames(frames[0]);
            __e2eReport('extra', Object.getOwnPropertyNames(window).filter(function (name) {
              return frameNames.indexOf(name) < 0 && !/^[0-9]+$/.test(name) && name !== 'panel';
            }).sort());
            __e2eReport('frame-marks', [frames[0].__VELTO_DESKTOP_BRIDGE_INSTALLED__,
                                        frames[0].__VELTO_DESKTOP__]);
          });
        """, body='<iframe src="/plain"></iframe>')
        self.assertEqual([True, True], self.server.wait_report("marks").value)
        self.assertEqual(["__VELTO_DESKTOP_BRIDGE_INSTALLED__", "__VELTO_DESKTOP__", "__VELTO_SHELL__"],
                         self.server.wait_report("extra").value)
        self.assertEqual([None, None], self.server.wait_report("frame-marks").value)

    def test_script_run_twice_in_one_document_installs_once(self):
        # A second copy as a page script: had it installed a second listener, each ping would be
        # answered twice and each speak spoken twice.
        self.serve_bridge_copy()
        self.start_panel("""
          panel.onPong(function () {
            panel.onPong(function () { panel.post({type: 'velto.tts.speak', text: 'once'}); });
            panel.post({type: 'velto.tts.ping'});
          });
          panel.post({type: 'velto.tts.ping'});
        """, head=f'<script src="{BRIDGE_PATH}"></script>')
        self.server.wait_reports("pong", count=2)
        calls = self.speech.wait_calls("spd-say", count=2)
        self.assertEqual([["-C"], ["-r", "0", "-l", "fa", "--", "once"]], calls)
        self.assertStaysFor(1.5, lambda: self.pong_count() == 2 and len(self.speech.calls("spd-say")) == 2,
                            "one answer per ping and one speech per speak")

    def test_ping_then_speak_on_a_fresh_document_answers_the_ping_and_drops_the_speak(self):
        # The first stop comes before anything is known and does nothing; the speak arrives while
        # the probe is pending and is dropped; after the answer, speak and stop go through.
        self.start_panel("""
          panel.onPong(function () {
            panel.post({type: 'velto.tts.speak', text: 'after the answer'});
            panel.post({type: 'velto.tts.stop'});
          });
          panel.post({type: 'velto.tts.stop'});
          panel.post({type: 'velto.tts.ping'});
          panel.post({type: 'velto.tts.speak', text: 'while probing'});
        """)
        pong = self.server.wait_report("pong")
        self.assertEqual("https://app.example.test", pong.value["origin"])
        calls = self.speech.wait_calls("spd-say", count=3)
        self.assertEqual([["-r", "0", "-l", "fa", "--", "after the answer"]], speak_calls(calls))
        self.assertEqual(2, len(cancel_calls(calls)), calls)
        self.assertStaysFor(1.5, lambda: self.pong_count() == 1 and len(self.speech.calls("spd-say")) == 3,
                            "one pong, and no speech of the dropped text")

    def test_speak_cuts_then_trims_and_defaults_language_and_rate(self):
        # Each row's text is unique, so rows are matched by text whatever order the calls run in.
        rows = [
            ({"text": "rate two", "rate": 2}, ["-r", "100", "-l", "fa"]),
            ({"text": "rate one and a half", "rate": 1.5}, ["-r", "50", "-l", "fa"]),
            ({"text": "rate just above two", "rate": 2.01}, ["-r", "0", "-l", "fa"]),
            ({"text": "rate zero", "rate": 0}, ["-r", "0", "-l", "fa"]),
            ({"text": "rate negative", "rate": -1}, ["-r", "0", "-l", "fa"]),
            ({"text": "rate not a number", "rate": "NaN"}, ["-r", "0", "-l", "fa"]),
            ({"text": "rate in quotes", "rate": "'1.5'"}, ["-r", "0", "-l", "fa"]),
            # Sent as 0.05; the speech command bounds it to 0.1.
            ({"text": "rate tiny", "rate": 0.05}, ["-r", "-90", "-l", "fa"]),
            ({"text": "lang empty", "lang": "''"}, ["-r", "0", "-l", ""]),
            ({"text": "lang given", "lang": "'en_US'"}, ["-r", "0", "-l", "en"]),
            ({"text": "lang a number", "lang": 5}, ["-r", "0", "-l", "fa"]),
            ({"text": "lang null", "lang": "null"}, ["-r", "0", "-l", "fa"]),
        ]
        texts = [
            # (text as a script expression, what is spoken)
            ("'A' + 'a'.repeat(499)", "A" + "a" * 399),
            ("' '.repeat(10) + 'B'.repeat(500)", "B" * 390),
            ("'\\n\\t  padded \\u3000'", "padded"),
            # Cut before the trim: the white space that the cut leaves at the end is trimmed too.
            ("'C'.repeat(397) + ' \\t D'", "C" * 397),
            # The emoji is two code units, 399 and 400; the x after it is cut.
            ("'E'.repeat(398) + '\\u{1F600}x'", "E" * 398 + "\U0001F600"),
        ]
        messages = []
        expected = {}
        for fields, arguments in rows:
            members = ", ".join(f"{k}: {v if k != 'text' else repr(v)}" for k, v in fields.items())
            messages.append("{type: 'velto.tts.speak', " + members + "}")
            expected[fields["text"]] = arguments + ["--", fields["text"]]
        for expression, spoken in texts:
            messages.append("{type: 'velto.tts.speak', text: " + expression + "}")
            expected[spoken] = ["-r", "0", "-l", "fa", "--", spoken]
        # Dropped without a call: blank, missing or non-text texts.
        messages += ["{type: 'velto.tts.speak', text: ' \\n\\t\\u3000 '}",
                     "{type: 'velto.tts.speak'}", "{type: 'velto.tts.speak', text: 42}"]
        self.start_panel("""
          panel.onPong(function () { [%s].forEach(panel.post); });
          panel.post({type: 'velto.tts.ping'});
        """ % ",\n".join(messages))
        calls = self.speech.wait_calls("spd-say", count=2 * len(expected))
        spoken = {argv[-1]: argv for argv in speak_calls(calls)}
        for text, arguments in expected.items():
            with self.subTest(text=text[:40]):
                self.assertEqual(arguments, spoken.get(text))
        self.assertEqual(len(expected), len(cancel_calls(calls)))
        self.assertStaysFor(1.5, lambda: len(self.speech.calls("spd-say")) == 2 * len(expected),
                            "no call for blank or non-text texts")

    def test_frames_are_trusted_by_host(self):
        trusted = {
            "sub": f"https://panel.{PLATFORM_DOMAIN}/frame",
            "deep": f"https://a.b.{PLATFORM_DOMAIN}/frame",
            "domain-with-port": f"https://{PLATFORM_DOMAIN}:8443/frame",
            "localhost": "https://localhost:8443/frame",
            "loopback": "https://127.0.0.1/frame",
        }
        untrusted = {
            "lookalike": f"https://evil{PLATFORM_DOMAIN}/frame",
            "suffix-elsewhere": f"https://{PLATFORM_DOMAIN}.elsewhere.test/frame",
            "cross-site": "https://other-site.test/frame",
            # The top page has a normal origin, so a frame of opaque origin ("null") is not trusted.
            "sandboxed": "/frame",
        }
        self.server.page("/frame", page(script=FRAME_JS))
        frames = [(name, url, "") for name, url in trusted.items()]
        frames += [(name, url, "" if name != "sandboxed" else "allow-scripts")
                   for name, url in untrusted.items()]
        frame_js = ",\n".join(
            "[%r, %r]" % (url + "?name=" + urllib.parse.quote(name), sandbox)
            for name, url, sandbox in frames)
        # Frames are made once speech is known to be there, so each of their pings is answered
        # at once if it is trusted.
        self.start_panel("""
          panel.onPong(function () {
            [%s].forEach(function (frame) {
              var element = document.createElement('iframe');
              if (frame[1]) element.setAttribute('sandbox', frame[1]);
              element.src = frame[0];
              document.body.appendChild(element);
            });
          });
          panel.post({type: 'velto.tts.ping'});
        """ % frame_js)
        sent = self.server.wait_reports("frame-sent", count=len(frames))
        self.assertEqual(sorted(name for name, _, _ in frames), sorted(r.value for r in sent))
        pongs = self.server.wait_reports("frame-pong", count=len(trusted))
        self.speech.wait_calls("spd-say", count=2 * len(trusted))
        self.assertStaysFor(2.0, lambda: len([r for r in self.server.reports if r.name == "frame-pong"])
                            == len(trusted) and len(self.speech.calls("spd-say")) == 2 * len(trusted),
                            "no answer to and no speech from an untrusted frame")
        self.assertEqual(sorted(trusted), sorted(r.value["name"] for r in pongs))
        self.assertEqual({"https://app.example.test"}, {r.value["origin"] for r in pongs})
        self.assertEqual(sorted("from " + name for name in trusted),
                         sorted(argv[-1] for argv in speak_calls(self.speech.calls("spd-say"))))

    def test_messages_that_are_not_objects_with_a_protocol_type_are_ignored(self):
        # Only the last message is a real ping; the pong it gets comes after all the others were
        # handled, since the window handles its messages in order.
        self.start_panel("""
          panel.onPong(function () {
            ['velto.tts.ping', 'velto.tts.speak', 42, 0, null, [], {}, {type: 7},
             {type: 'velto.tts.pingpong'}, {type: 'x.velto.tts.ping'}, {type: 'VELTO.TTS.PING'},
             {type: 'velto.tts.speak.now', text: 'not a speak'},
             {type: ['velto.tts.speak'], text: 'an array type'}].forEach(panel.post);
            panel.post({type: 'velto.tts.ping'});
          });
          panel.post({type: 'velto.tts.ping'});
        """)
        self.server.wait_reports("pong", count=2)
        self.assertStaysFor(1.5, lambda: self.pong_count() == 2 and self.speech.calls("spd-say") == [],
                            "no further pong and no speech")

    def test_without_the_speech_client_pings_go_unanswered_and_speech_is_dropped(self):
        profile = self.profile("no-speech")
        self.start_panel("""
          panel.post({type: 'velto.tts.ping'});
          setTimeout(function () {
            panel.post({type: 'velto.tts.speak', text: 'not spoken'});
            panel.post({type: 'velto.tts.stop'});
            panel.post({type: 'velto.tts.ping'});
            __e2eReport('sent', null);
          }, 500);
        """, profile=profile)
        self.server.wait_report("sent")
        self.assertStaysFor(2.0, lambda: self.pong_count() == 0, "no pong")

    def test_each_new_document_asks_again(self):
        # The first document's answer does not carry over: after a reload the bridge is fresh and
        # its first ping is answered again.
        self.start_panel("""
          panel.onPong(function () {
            if (sessionStorage.getItem('reloaded')) return __e2eReport('second-document', null);
            sessionStorage.setItem('reloaded', '1');
            location.reload();
          });
          panel.post({type: 'velto.tts.ping'});
        """)
        self.server.wait_report("second-document")
        self.server.wait_reports("pong", count=2)


class OpaqueOriginTest(ShellTestCase):
    """A document of opaque origin trusts messages of origin "null" and must answer them with the
    target "*", the only one that reaches it. The shell refuses commands to such documents, so
    here the script runs as a page script in a sandboxed frame, with a stand-in for the shell's
    script API that reports speech as available."""

    def test_opaque_document_answers_null_origin_with_target_star(self):
        self.server.page(BRIDGE_PATH, bridge_source(), content_type="text/javascript; charset=utf-8")
        self.server.page("/opaque", page(script="""
          window.__VELTO_SHELL__ = {invoke: function (name) {
            __e2eReport('call', name);
            return Promise.resolve(true);
          }};
          window.addEventListener('message', function (event) {
            if (event.data && event.data.type === 'velto.tts.pong')
              __e2eReport('opaque-pong', event.origin);
          });
        """, head=f"""<script src="{BRIDGE_PATH}"></script><script>
          __e2eReport('origin', window.origin);
          window.postMessage({{type: 'velto.tts.ping'}}, '*');
        </script>"""))
        self.server.page(START_PATH, page(body_html='<iframe sandbox="allow-scripts" src="/opaque"></iframe>'))
        profile = self.profile()
        self.start("app", profile)
        self.assertEqual("null", self.server.wait_report("origin").value)
        self.assertEqual("null", self.server.wait_report("opaque-pong").value)
        # The reports travel on connections of their own: the call's may arrive after the pong's.
        self.server.wait_report("call")
        self.assertEqual(["tts_available"], [r.value for r in self.server.reports if r.name == "call"])


if __name__ == "__main__":
    unittest.main()
