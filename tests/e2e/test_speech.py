"""The speech commands in the real shell, called by a page of the built-in scheme and by an https
page of the application host: directly through the shell's script API, and through the desktop
bridge's window messages. Recording stand-ins for spd-say and which come first on PATH; the test
reads the exact argument vectors, as bytes, in the order the processes wrote them."""

import json
import os
import threading
import unittest
import urllib.parse

from harness.pages import Response
from harness.testing import ShellTestCase
from harness.variants import APP_HOST, START_PATH

DRIVER_PAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages", "speech", "driver.html")

# How long the cancel stand-in takes before it records itself: a speech process started before
# the cancel ended would be recorded ahead of it.
CANCEL_SECONDS = 0.3
# How long a speaking stand-in runs after it recorded its start: the call must be answered long
# before it ends, since the shell does not wait for it.
SPEAK_SECONDS = 20

# Each record holds the arguments as hex of their bytes, so what the process got is compared
# exactly, whatever the bytes are.
_RECORDER = """#!/usr/bin/python3
import json, os, sys, time
def record(event):
    with open({log!r}, "a") as f:
        f.write(json.dumps({{"event": event, "pid": os.getpid(),
                            "argv": [os.fsencode(a).hex() for a in sys.argv[1:]]}}) + "\\n")
    # Marks on both streams show where the shell sent them (its own output is the run's log).
    for stream in (sys.stdout, sys.stderr):
        stream.write("<" + event + " " + stream.name + ">\\n")
        stream.flush()
"""

SPD_SAY = _RECORDER + """
if sys.argv[1:] == ["-C"]:
    time.sleep({cancel!r})
    record("cancel")
    sys.exit(0)
record("start")
time.sleep({speak!r})
record("end")
"""

# Records, then answers as the system's which does, so it fails once spd-say is gone.
WHICH = _RECORDER + """
record("probe")
os.execv("/usr/bin/which", ["which"] + sys.argv[1:])
"""

# Records and says the client is there, whether it is or not.
WHICH_YES = _RECORDER + """
record("probe")
"""


class Recorder:
    """The stand-ins of one profile and what they recorded."""

    def __init__(self, profile):
        self.bin = profile.bin
        self.logs = os.path.join(profile.root, "speech-calls")
        os.makedirs(self.logs, exist_ok=True)

    def install(self, name, template, **values):
        path = os.path.join(self.bin, name)
        with open(path + ".new", "w") as f:
            f.write(template.format(log=os.path.join(self.logs, name + ".jsonl"), **values))
        os.chmod(path + ".new", 0o755)
        os.replace(path + ".new", path)

    def install_speech_client(self):
        self.install("spd-say", SPD_SAY, cancel=CANCEL_SECONDS, speak=SPEAK_SECONDS)

    def remove(self, name):
        os.unlink(os.path.join(self.bin, name))

    def records(self, name):
        """(event, argument vector as a list of bytes, pid) of each record, in order."""
        try:
            with open(os.path.join(self.logs, name + ".jsonl")) as f:
                lines = [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []
        return [(r["event"], [bytes.fromhex(a) for a in r["argv"]], r["pid"]) for r in lines]


def argv(*args):
    return [a.encode("utf-8") for a in args]


class PageDriver:
    """Hands the driver page (pages/speech/driver.html) the code of one step at a time, as the
    body of an async function, and returns how the step ended."""

    def __init__(self, server):
        self.server = server
        self._cond = threading.Condition()
        self._steps = []
        server.route("/__step", self._serve_step, host=APP_HOST)

    def _serve_step(self, request):
        n = int(urllib.parse.parse_qs(request.query)["n"][0])
        with self._cond:
            # A page that waits longer than this belongs to a test that has ended: park it.
            if not self._cond.wait_for(lambda: len(self._steps) > n, timeout=120):
                code = "await new Promise(function () {});"
            else:
                code = self._steps[n]
        return Response(code.encode(), content_type="text/javascript; charset=utf-8",
                        headers={"Access-Control-Allow-Origin": "*"})

    def step(self, code, timeout=30):
        with self._cond:
            n = len(self._steps)
            self._steps.append(code)
            self._cond.notify_all()
        return self.server.wait_report("step", timeout=timeout, where=lambda r: r.value["n"] == n).value

    def invoke(self, name, args=None):
        """(True, value) when the call resolved, (False, error) when it was rejected."""
        call = f"return await window.__VELTO_SHELL__.invoke({json.dumps(name)}"
        call += ")" if args is None else f", {json.dumps(args)})"
        outcome = self.step(call + ";")
        return (True, outcome["value"]) if outcome["ok"] else (False, outcome["error"])


def short(args):
    """The arguments of a row as a failure names them, long texts abbreviated."""
    def text(value):
        if isinstance(value, str) and len(value) > 24:
            return f"{value[:8]!r}...{value[-8:]!r} ({len(value)} characters)"
        return repr(value)
    return "{" + ", ".join(f"{k!r}: {text(v)}" for k, v in args.items()) + "}"


# Outcomes of a tts_speak call.
def spoken(*args):
    return ("spoken", argv(*args))


SILENT = ("silent", None)  # answered with null; nothing started


def fails(text, cancelled=True, probed=True):
    return ("fails", text, cancelled, probed)


NUL = "nul byte found in provided data"
A400 = "a" * 400
GRIN = "\U0001F600"  # four bytes in UTF-8, two UTF-16 code units in the page

SPEAK_ROWS = [
    ({"text": "hello"}, spoken("-r", "0", "--", "hello")),
    ({"text": "hello", "lang": "fa-IR", "rate": 1.5}, spoken("-r", "50", "-l", "fa", "--", "hello")),
    ({"text": "hello", "lang": "en_US", "rate": 0.5}, spoken("-r", "-50", "-l", "en", "--", "hello")),
    ({"text": "hello", "lang": "", "rate": 2}, spoken("-r", "100", "-l", "", "--", "hello")),
    ({"text": "hello", "lang": "_x", "rate": 0}, spoken("-r", "-90", "-l", "", "--", "hello")),
    ({"text": "hello", "lang": None, "rate": None}, spoken("-r", "0", "--", "hello")),
    ({"text": "hello", "lang": "de", "rate": 1.125}, spoken("-r", "13", "-l", "de", "--", "hello")),
    # Cut to 400 characters; nothing else is changed in the text.
    ({"text": A400 + "Z"}, spoken("-r", "0", "--", A400)),
    ({"text": GRIN * 400}, spoken("-r", "0", "--", GRIN * 400)),
    ({"text": GRIN * 401}, spoken("-r", "0", "--", GRIN * 400)),
    ({"text": "a" * 399 + GRIN + "b"}, spoken("-r", "0", "--", "a" * 399 + GRIN)),
    ({"text": " \tpadded\n "}, spoken("-r", "0", "--", " \tpadded\n ")),
    # After "--": read as text, never as an option.
    ({"text": "-5 degrees"}, spoken("-r", "0", "--", "-5 degrees")),
    ({"text": "-C"}, spoken("-r", "0", "--", "-C")),
    # Lone surrogates cannot travel as UTF-8; the page's API sends U+FFFD in their place.
    ({"text": "\ud800"}, spoken("-r", "0", "--", "\ufffd")),
    ({"text": "a\udc00b\ud83d", "lang": "x\udfff-y"}, spoken("-r", "0", "-l", "x\ufffd", "--", "a\ufffdb\ufffd")),
    # Blank within the first 400 characters: nothing runs, not even the cancel.
    ({"text": " \n\u3000\u2028"}, SILENT),
    ({"text": " " * 400 + "unseen"}, SILENT),
    # U+0000 cannot be in an argument: the cancel has run, nothing is spoken.
    ({"text": "before\u0000after"}, fails(NUL)),
    ({"text": "hello", "lang": "e\u0000n"}, fails(NUL)),
    # Arguments are read before anything runs.
    ({}, fails("invalid args `text` for command `tts_speak`: command tts_speak missing required key text",
               cancelled=False, probed=False)),
    ({"text": "last"}, spoken("-r", "0", "--", "last")),
]


class SpeechCommandsMixin:
    """The tests, for a page that the subclass opens."""

    variant = None

    def open_page(self):
        raise NotImplementedError

    def setUp(self):
        super().setUp()
        self.profile_ = self.profile("speech")
        self.recorder = Recorder(self.profile_)
        self.recorder.install_speech_client()
        self.recorder.install("which", WHICH)
        self.driver = PageDriver(self.server)
        self.open_page()
        self.run_ = self.start(self.variant, self.profile_)
        ready = self.server.wait_report("ready", timeout=60).value
        self.check_page(ready)

    def probes(self):
        return [args for event, args, _ in self.recorder.records("which")]

    def speech_records(self):
        return self.recorder.records("spd-say")

    def wait_speech_records(self, count, what):
        return self.assertEventually(lambda: (r := self.speech_records()) and len(r) >= count and r,
                                     what, timeout=30)

    def assertNotEnded(self, pid, what):
        self.assertNotIn(("end", pid), [(event, p) for event, _, p in self.speech_records()], what)

    def test_commands_called_directly_run_the_exact_command_lines(self):
        self.assertEqual((True, True), self.driver.invoke("tts_available"))
        self.assertEqual([argv("spd-say")], self.probes())
        self.assertEqual((True, True), self.driver.invoke("tts_available", {}))
        self.assertEqual(1, len(self.probes()), "the answer is cached after the first probe")
        self.assertEqual([], self.speech_records())

        for args, outcome in SPEAK_ROWS:
            with self.subTest(args=short(args)):
                probes, before = len(self.probes()), len(self.speech_records())
                answer = self.driver.invoke("tts_speak", args)
                # The probe and the cancel are waited for, so they are recorded by the answer.
                after = self.speech_records()[before:]
                if outcome[0] == "spoken":
                    self.assertEqual((True, None), answer)
                    records = self.wait_speech_records(before + 2, "the speech process")[before:]
                    self.assertEqual([("cancel", argv("-C")), ("start", outcome[1])],
                                     [(event, args_) for event, args_, _ in records])
                    self.assertNotEnded(records[1][2], "the call is answered while speech runs on")
                elif outcome[0] == "silent":
                    self.assertEqual((True, None), answer)
                    self.assertEqual([], after)
                else:
                    _, text, cancelled, probed = outcome
                    self.assertEqual((False, text), answer)
                    self.assertEqual([("cancel", argv("-C"))] if cancelled else [],
                                     [(event, args_) for event, args_, _ in after])
                self.assertEqual([argv("spd-say")] if outcome[0] != "fails" or outcome[3] else [],
                                 self.probes()[probes:])

        before = len(self.speech_records())
        self.assertEqual((True, None), self.driver.invoke("tts_stop"))
        self.assertEqual([("cancel", argv("-C"))],
                         [(event, args_) for event, args_, _ in self.speech_records()[before:]])

        # The cancel writes where the shell does; the probe and the speech go to the null device.
        output = self.run_.stderr()
        self.assertIn("<cancel <stdout>>", output)
        self.assertIn("<cancel <stderr>>", output)
        for mark in ("<probe <stdout>>", "<probe <stderr>>", "<start <stdout>>", "<start <stderr>>"):
            self.assertNotIn(mark, output)

    def test_without_the_client_speak_fails_and_availability_stays_true(self):
        self.assertEqual((True, True), self.driver.invoke("tts_available"))
        self.recorder.remove("spd-say")
        self.assertEqual((True, True), self.driver.invoke("tts_available"))
        self.assertEqual(1, len(self.probes()), "no second probe")

        # The client is looked for on every call, before the text is looked at.
        for text in ("hello", "", " \n "):
            with self.subTest(text=text):
                probes = len(self.probes())
                self.assertEqual((False, "no tts backend"), self.driver.invoke("tts_speak", {"text": text}))
                self.assertEqual([argv("spd-say")], self.probes()[probes:])
        probes = len(self.probes())
        self.assertEqual((True, None), self.driver.invoke("tts_stop"))
        self.assertEqual([argv("spd-say")], self.probes()[probes:])
        self.assertEqual([], self.speech_records())

        # A probe that says yes while the client cannot be started: the start failure is described.
        self.recorder.install("which", WHICH_YES)
        self.assertEqual((False, "No such file or directory (os error 2)"),
                         self.driver.invoke("tts_speak", {"text": "hello"}))
        self.assertEqual((True, None), self.driver.invoke("tts_stop"))

        # Back again: speech works at once, while availability was never asked again.
        self.recorder.install("which", WHICH)
        self.recorder.install_speech_client()
        self.assertEqual((True, None), self.driver.invoke("tts_speak", {"text": "back"}))
        records = self.wait_speech_records(2, "cancel and speech")
        self.assertEqual([("cancel", argv("-C")), ("start", argv("-r", "0", "--", "back"))],
                         [(event, args_) for event, args_, _ in records])
        probes = len(self.probes())
        self.assertEqual((True, True), self.driver.invoke("tts_available"))
        self.assertEqual(probes, len(self.probes()), "still no second probe")

    def test_protocol_messages_end_in_the_same_command_lines(self):
        outcome = self.driver.step("""
          await new Promise(function (resolve) {
            window.addEventListener('message', function (event) {
              if (event.data && event.data.type === 'velto.tts.pong') resolve();
            });
            window.parent.postMessage({type: 'velto.tts.ping'}, '*');
          });
          window.parent.postMessage({type: 'velto.tts.speak', text: ' via the protocol ',
                                     lang: 'en-US', rate: 1.5}, '*');
        """)
        self.assertTrue(outcome["ok"], outcome)
        records = self.wait_speech_records(2, "cancel and speech")
        self.assertEqual([("cancel", argv("-C")),
                          ("start", argv("-r", "50", "-l", "en", "--", "via the protocol"))],
                         [(event, args_) for event, args_, _ in records])
        self.assertTrue(self.driver.step("window.parent.postMessage({type: 'velto.tts.stop'}, '*');")["ok"])
        records = self.wait_speech_records(3, "the cancel of the stop")
        self.assertEqual(("cancel", argv("-C")), records[2][:2])


class BuiltinPageTest(SpeechCommandsMixin, ShellTestCase):
    """The shell's own page under its internal scheme: a local page."""

    variant = "builtin-speech"

    def open_page(self):
        pass  # the page is built in

    def check_page(self, ready):
        self.assertTrue(ready["href"].startswith("shell://localhost/"), ready)


class AppPageTest(SpeechCommandsMixin, ShellTestCase):
    """An https page of the application host, an allowed remote origin."""

    variant = "app"

    def open_page(self):
        with open(DRIVER_PAGE, encoding="utf-8") as f:
            self.server.page(START_PATH, f.read(), host=APP_HOST)

    def check_page(self, ready):
        self.assertEqual({"href": "https://app.example.test/start", "origin": "https://app.example.test"},
                         ready)


if __name__ == "__main__":
    unittest.main()
