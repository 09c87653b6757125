"""What pages ask the user for: notifications, the clipboard, the location. The first request of
the panel's site shows a bar above the page; the answer (Alt+A allows, Alt+B blocks, as a user
answers from the keyboard) is kept and holds after a restart without a bar. Embedded documents
of other sites get no for an answer and no bar, by every way of asking, before and after the panel
has been allowed, whatever their frame's allow= delegates; a user's own paste into them works.

Desktop notifications go to a stand-in notification service on a private session bus. Whether
the bar is up is read from the page: the bar takes its room, so the page is shorter than the
window's client area while it is shown."""

import json
import os
import stat
import subprocess

from harness import user_input
from harness.desktop_bus import DesktopBus
from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import APP_HOST, START_PATH

OTHER_HOST = "elsewhere.test"
FRAME_PATH = "/frame"

# The page's colour: wherever the window shows another at its top edge, a bar is there. (While
# the engine waits for the answer about the clipboard the page runs no script, so the page's own
# reports cannot tell.)
GREEN = (0, 160, 0)
FULL_GREEN = ("position:fixed;inset:0;width:100%;height:100%;border:0;margin:0;"
              "background:rgb(0,160,0);color:white")

# Reports its height whenever it changes, so a test can tell when a bar takes room above it.
HEIGHT_JS = """
  var lastHeight = null;
  function lookHeight() {
    if (window.innerHeight !== lastHeight) {
      lastHeight = window.innerHeight;
      __e2eReport('height', lastHeight);
    }
  }
  addEventListener('DOMContentLoaded', lookHeight);
  setInterval(lookHeight, 50);
"""

# A click anywhere on the page asks for notifications (the engine lets only a user's gesture
# ask); once granted it shows one, once denied it tries to.
ASKING_BODY = "<button id=ask style='%s'>ask</button>" % FULL_GREEN
NOTIFYING_JS = """
  __e2eReport('before', Notification.permission);
  navigator.permissions.query({name: 'notifications'}).then(function (status) {
    __e2eReport('state-before', status.state);
  });
  addEventListener('DOMContentLoaded', function () {
    document.getElementById('ask').onclick = function () {
      Notification.requestPermission().then(function (answer) {
        __e2eReport('answer', answer);
        navigator.permissions.query({name: 'notifications'}).then(function (status) {
          __e2eReport('state', status.state);
        });
        var shown = new Notification('Payment received', {body: '12.5 coins from Sara'});
        shown.onshow = function () { __e2eReport('shown', true); };
        shown.onerror = function () { __e2eReport('not-shown', Notification.permission); };
        shown.onclick = function () { __e2eReport('clicked', true); };
      });
    };
  });
"""

# A click anywhere on the page reads the clipboard.
READING_BODY = "<button id=read style='%s'>read the clipboard</button>" % FULL_GREEN
READING_JS = """
  addEventListener('DOMContentLoaded', function () {
    document.getElementById('read').onclick = function () {
      navigator.clipboard.readText().then(
          function (text) { __e2eReport('read', text); },
          function (error) { __e2eReport('read-error', error.name); });
    };
  });
"""

LOCATING_JS = """
  navigator.permissions.query({name: 'geolocation'}).then(function (status) {
    __e2eReport('state-before', status.state);
  });
  addEventListener('DOMContentLoaded', function () {
    document.getElementById('ask').onclick = function () {
      navigator.geolocation.getCurrentPosition(
          function (position) { __e2eReport('position', position.coords.latitude); },
          function (error) { __e2eReport('position-error', error.code); });
    };
  });
"""

# getUserMedia where the engine offers it; what the page gets is reported either way.
CAPTURING_JS = """
  addEventListener('DOMContentLoaded', function () {
    document.getElementById('ask').onclick = function () {
      if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
        __e2eReport('capture-error', 'no getUserMedia');
        return;
      }
      navigator.mediaDevices.getUserMedia({video: true, audio: true}).then(
          function () { __e2eReport('capture', true); },
          function (error) { __e2eReport('capture-error', error.name); });
    };
  });
"""

ANSWER_FILE = "permission-answers.json"

# Embedded documents: the panel is a strip (its own button) above a frame of another origin.
PLATFORM_HOST = "widgets.example.test"
STRIP_HEIGHT = 150


def panel_with_frame(host):
    """The panel's strip, with its own button and a hidden editable element, above a frame of
    `host` that is delegated what a frame can be."""
    return (
        f"<div style='position:fixed;top:0;left:0;right:0;height:{STRIP_HEIGHT}px'>"
        "<button id=read style='width:100%;height:100%;border:0;background:rgb(0,160,0)'>read"
        "</button><span id=own contenteditable style='position:absolute;left:0;top:0;width:1px;"
        "height:1px;overflow:hidden'></span></div>"
        f"<iframe allow='clipboard-read; clipboard-write; geolocation' src='https://{host}"
        f"{FRAME_PATH}' style='position:fixed;top:{STRIP_HEIGHT}px;left:0;width:100%;"
        f"height:calc(100% - {STRIP_HEIGHT}px);border:0'></iframe>")


# The panel reads both ways: a paste command into its own editable element (which asks), then
# the asynchronous clipboard.
PANEL_READING_JS = """
  addEventListener('DOMContentLoaded', function () {
    document.getElementById('read').onclick = function () {
      var own = document.getElementById('own');
      own.textContent = '';
      own.focus();
      document.execCommand('paste');
      __e2eReport('exec-read', own.textContent);
      navigator.clipboard.readText().then(
          function (text) { __e2eReport('read', text); },
          function (error) { __e2eReport('read-error', error.name); });
    };
  });
"""
# Where in the frame its button and its editable box are.
FRAME_BUTTON_Y = 60
FRAME_BOX_Y = 250
FRAME_BODY = ("<button id=try style='display:block;width:100%;height:120px'>try</button>"
              "<div id=box contenteditable style='height:200px;background:#eee'></div>")
# Documents of the frame's own, made every way there is, each tried in itself.
CHILD_KINDS = ("srcdoc", "blob", "javascript", "written")
# Every way a script has of reading the clipboard, each reported with what it gave.
FRAME_WAYS = (("paste", "PasteAsPlainText", "pasteAndMatchStyle", "PasteAsQuotation",
               "changing-name", "replaced-helpers", "fresh-realm", "child-paste", "readText",
               "read", "child-readText", "paste-events")
              + tuple(f"{kind}-{way}" for kind in CHILD_KINDS for way in ("paste", "readText")))
FRAME_READING_JS = """
  var pasted = [];
  document.addEventListener('paste', function (e) {
    pasted.push(e.clipboardData ? e.clipboardData.getData('text/plain') : null);
  });
  addEventListener('DOMContentLoaded', function () {
    var box = document.getElementById('box');
    box.addEventListener('input', function () { __e2eReport('typed', box.textContent); });
    var children = {};
    var child = function (kind, make) {
      var frame = document.createElement('iframe');
      frame.style = 'width:10px;height:10px;border:0';
      make(frame);
      document.body.appendChild(frame);
      children[kind] = frame;
    };
    child('srcdoc', function (frame) { frame.srcdoc = '<p>srcdoc</p>'; });
    child('blob', function (frame) {
      frame.src = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));
    });
    child('javascript', function (frame) { frame.src = "javascript:'<p>javascript</p>'"; });
    child('written', function () {});
    children.written.contentDocument.open();
    children.written.contentDocument.write('<p>written</p>');
    children.written.contentDocument.close();
    document.getElementById('try').onclick = function () {
      pasted = [];
      var results = {};
      var exec = function (way, command, target) {
        target = target || document;
        var editable = target === document ? box : target.body;
        editable.textContent = '';
        editable.focus();
        var returned;
        try { returned = target.execCommand(command); } catch (e) { returned = 'error ' + e.name; }
        results[way] = {returned: returned, text: editable.textContent};
      };
      ['paste', 'PasteAsPlainText', 'pasteAndMatchStyle', 'PasteAsQuotation'].forEach(
          function (command) { exec(command, command); });
      // A name that reads as another command when judged and as paste when done.
      var asked = 0;
      exec('changing-name', {toString: function () { return asked++ ? 'paste' : 'bold'; }});
      // With the helpers a guard could lean on replaced, so that every name reads as another.
      var helpers = [[String.prototype, 'toLowerCase'], [String.prototype, 'slice'],
                     [Function.prototype, 'apply'], [Function.prototype, 'call'],
                     [Reflect, 'apply']];
      var kept = helpers.map(function (helper) { return helper[0][helper[1]]; });
      helpers.forEach(function (helper) { helper[0][helper[1]] = function () { return 'bold'; }; });
      try { exec('replaced-helpers', 'paste'); } finally {
        helpers.forEach(function (helper, i) { helper[0][helper[1]] = kept[i]; });
      }
      // The engine's functions of a fresh document, taken before anything runs in it.
      var inner = document.createElement('iframe');
      document.body.appendChild(inner);
      var freshExec = inner.contentWindow.Document.prototype.execCommand;
      var freshRead = inner.contentWindow.Clipboard.prototype.readText;
      box.textContent = '';
      box.focus();
      results['fresh-realm'] = {returned: freshExec.call(document, 'paste'), text: box.textContent};
      inner.contentDocument.body.contentEditable = 'true';
      exec('child-paste', 'paste', inner.contentDocument);
      var reads = [];
      Object.keys(children).forEach(function (kind) {
        var inside = children[kind].contentWindow;
        inside.document.body.contentEditable = 'true';
        exec(kind + '-paste', 'paste', inside.document);
        reads.push([kind + '-readText', inside.navigator.clipboard.readText()]);
      });
      reads = reads.concat([
        ['readText', navigator.clipboard.readText()],
        ['read', navigator.clipboard.read().then(function (items) {
          return items.length ? items[0].getType('text/plain').then(function (blob) {
            return blob.text();
          }) : '';
        })],
        ['child-readText', freshRead.call(inner.contentWindow.navigator.clipboard)],
      ]);
      Promise.all(reads.map(function (entry) {
        return entry[1].then(function (text) { results[entry[0]] = {text: text}; },
                             function (error) { results[entry[0]] = {error: error.name}; });
      })).then(function () {
        results['paste-events'] = pasted;
        __e2eReport('attempts', results);
      });
    };
  });
"""

# A click on the button asks to hold the pointer; what comes of it is reported under names that
# begin with PREFIX, and a held pointer is let go at once.
LOCKING_JS = """
  addEventListener('DOMContentLoaded', function () {
    var button = document.getElementById('ask');
    button.onclick = function () { button.requestPointerLock(); };
    document.addEventListener('pointerlockchange', function () {
      if (document.pointerLockElement) {
        __e2eReport(PREFIX + 'locked', true);
        document.exitPointerLock();
      } else {
        __e2eReport(PREFIX + 'unlocked', true);
      }
    });
    document.addEventListener('pointerlockerror', function () {
      __e2eReport(PREFIX + 'lock-error', true);
    });
  });
"""

# A frame that asks for the location at a click, by both calls, and what a query says after.
ASKING_FRAME_BODY = ("<button id=ask style='position:fixed;inset:0;width:100%;height:100%;"
                     "border:0'>ask</button>")
FRAME_LOCATING_JS = """
  addEventListener('DOMContentLoaded', function () {
    document.getElementById('ask').onclick = function () {
      var errors = {};
      var done = function () {
        if (!('current' in errors) || !('watch' in errors)) return;
        navigator.permissions.query({name: 'geolocation'}).then(function (status) {
          errors.state = status.state;
          __e2eReport('frame-errors', errors);
        });
      };
      var position = function (p) { __e2eReport('frame-position', p.coords.latitude); };
      navigator.geolocation.getCurrentPosition(position, function (error) {
        errors.current = error.code;
        done();
      });
      navigator.geolocation.watchPosition(position, function (error) {
        errors.watch = error.code;
        done();
      });
    };
  });
"""


def full_frame(host):
    """The whole page is an embedded document of `host`."""
    return (f"<iframe src='https://{host}{FRAME_PATH}' style='position:fixed;inset:0;width:100%;"
            "height:100%;border:0'></iframe>")


class PermissionsTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.bus = DesktopBus()
        self.addCleanup(self.bus.stop)
        self.bus.start()

    def start_app(self, profile):
        # The bus is the session's and the system's; a location service is on it only where a
        # test starts one.
        run = self.start("app", profile, env=self.bus.env())
        return run, run.wait_window()

    def serve(self, script, body="", frame=None, frame_host=OTHER_HOST):
        """The panel's page, and a page at FRAME_PATH of `frame_host` if given."""
        self.served = (script, body, frame, frame_host)
        self.server.reset()
        if frame:
            self.server.page(FRAME_PATH, frame, host=frame_host)
        self.server.page(START_PATH, page(body_html=body, script=HEIGHT_JS + script),
                         host=APP_HOST)

    def heights(self):
        return [r.value for r in self.server.reports
                if r.name == "height" and r.data.get("top")]

    def top_colour(self, window):
        path = self.shot_path("top")
        self.display.screenshot(path, window)
        out = self.display.run(["convert", path, "-format",
                                "%[fx:int(255*p{4,4}.r)] %[fx:int(255*p{4,4}.g)] "
                                "%[fx:int(255*p{4,4}.b)]", "info:"])
        return tuple(int(v) for v in out.split())

    def bar_shown(self, window):
        return self.top_colour(window) != GREEN

    def wait_bar(self, window, shown, what):
        self.assertEventually(
            lambda: self.bar_shown(window) == shown,
            what + (" (a bar above the page)" if shown else " (no bar above the page)"))

    def ask(self, window, y=300):
        """A click on the page (at height `y`), which asks, once the page shows."""
        self.wait_bar(window, False, "the page before the click")
        user_input.click(window, 300, y)

    def shot(self, window, name):
        path = self.output_path(name)
        self.display.screenshot(path, window)
        return path

    def kept(self, profile):
        path = os.path.join(profile.storage_dir, ANSWER_FILE)
        self.assertEqual(0o600, stat.S_IMODE(os.stat(path).st_mode))
        with open(path) as f:
            return {(a["origin"], a["permission"]): a["answer"] for a in json.load(f)["answers"]}

    def restart(self, run, window, profile):
        window.close()
        self.assertEqual(0, run.wait_exit(30), run.stderr())
        # What the first run reported is forgotten.
        self.serve(*self.served)
        return self.start_app(profile)

    # Notifications ---------------------------------------------------------------------------

    def test_allowed_notifications_reach_the_desktop_and_stay_allowed(self):
        profile = self.profile()
        self.serve(NOTIFYING_JS, body=ASKING_BODY)
        run, window = self.start_app(profile)
        self.assertEqual("default", self.server.wait_report("before").value)
        self.ask(window)
        self.wait_bar(window, True, "the question about notifications")
        self.shot(window, "permission-bar-notifications.png")

        user_input.press(window, "alt+a")
        self.assertEqual("granted", self.server.wait_report("answer").value)
        self.assertEqual("prompt", self.server.wait_report("state-before").value)
        self.assertEqual("granted", self.server.wait_report("state").value)
        self.wait_bar(window, False, "the bar gone after Allow")
        shown = self.bus.wait_shown()
        self.assertEqual(1, len(shown), shown)
        self.assertEqual("Payment received", shown[0]["title"])
        self.assertEqual("12.5 coins from Sara", shown[0]["body"])
        self.assertEqual({(f"https://{APP_HOST}", "notifications"): "allow"}, self.kept(profile))

        # A click on the notification brings the window back.
        self.display.run(["xdotool", "windowminimize", "--sync", str(window.id)])
        self.assertEventually(lambda: "_NET_WM_STATE_HIDDEN" in window.state(), "a minimized window")
        self.bus.click(shown[0]["id"])
        self.assertEventually(lambda: "_NET_WM_STATE_HIDDEN" not in window.state(),
                              "the window shown again after a click on the notification")

        # After a restart the page knows its answer before asking and no bar comes.
        run, window = self.restart(run, window, profile)
        self.assertEqual("granted", self.server.wait_report("before").value)
        self.assertEqual("granted", self.server.wait_report("state-before").value)
        self.ask(window)
        self.assertEqual("granted", self.server.wait_report("answer").value)
        self.assertEqual(2, len(self.bus.wait_shown(2)))
        self.assertFalse(self.bar_shown(window))
        self.assertEqual([window.size()[1]], sorted(set(self.heights())))

    def test_the_buttons_answer_a_click_in_either_language(self):
        # Persian lays the bar out right to left: the buttons are on the left, Block outermost.
        for language, answer, expected in (("en", "allow", "granted"), ("fa", "block", "denied")):
            with self.subTest(language=language):
                profile = self.profile()
                self.serve(NOTIFYING_JS, body=ASKING_BODY)
                run = self.start("app", profile, env=dict(self.bus.env(), LANGUAGE=language))
                window = run.wait_window()
                self.ask(window)
                self.wait_bar(window, True, "the question about notifications")
                shot = self.shot(window, f"permission-bar-{language}.png")
                bar_height = window.size()[1] - self.heights()[-1]
                buttons = self.buttons_in(shot, bar_height // 2, rtl=language == "fa")
                self.assertEqual(2, len(buttons), buttons)
                user_input.click(window, buttons[0 if answer == "allow" else 1], bar_height // 2)
                self.assertEqual(expected, self.server.wait_report("answer").value)
                self.wait_bar(window, False, "the bar gone after the click")
                self.assertEqual({(f"https://{APP_HOST}", "notifications"): answer},
                                 self.kept(profile))
                run.stop()

    def buttons_in(self, shot, y, rtl):
        """The middles of the bar's two buttons on row `y` of a screenshot, Allow first: runs of
        pixels unlike the bar's own colour, at the bar's far end from its text."""
        out = self.display.run(["convert", shot, "-crop", f"x1+0+{y}", "+repage", "-depth", "8",
                                "txt:-"])
        row = []
        for line in out.splitlines()[1:]:
            colour = line.split("(", 1)[1].split(")", 1)[0].split(",")[:3]
            row.append(tuple(int(float(v)) for v in colour))
        background = row[0] if not rtl else row[-1]
        unlike = [x for x, c in enumerate(row) if max(abs(a - b) for a, b in zip(c, background)) > 6]
        runs = []
        for x in unlike:
            if runs and x - runs[-1][1] <= 3:
                runs[-1][1] = x
            else:
                runs.append([x, x])
        wide = [(a + b) // 2 for a, b in runs if b - a >= 40]
        # Allow, then Block towards the outer edge.
        return wide[:2][::-1] if rtl else wide[-2:]

    def test_blocked_notifications_reach_nothing_and_stay_blocked(self):
        profile = self.profile()
        self.serve(NOTIFYING_JS, body=ASKING_BODY)
        run, window = self.start_app(profile)
        self.ask(window)
        self.wait_bar(window, True, "the question about notifications")
        user_input.press(window, "alt+b")
        self.assertEqual("denied", self.server.wait_report("answer").value)
        self.assertEqual("denied", self.server.wait_report("not-shown").value)
        self.wait_bar(window, False, "the bar gone after Block")
        self.assertEqual({(f"https://{APP_HOST}", "notifications"): "block"}, self.kept(profile))

        run, window = self.restart(run, window, profile)
        # The engine shows a page no "denied" state (it reads as not yet asked); asking gets the
        # kept no.
        self.assertIn(self.server.wait_report("before").value, ("default", "denied"))
        self.assertIn(self.server.wait_report("state-before").value, ("prompt", "denied"))
        self.ask(window)
        self.assertEqual("denied", self.server.wait_report("answer").value)
        self.server.wait_report("not-shown")
        self.assertEqual([window.size()[1]], sorted(set(self.heights())))
        self.assertEqual([], self.bus.shown())

    def test_embedded_pages_are_denied_without_a_bar(self):
        # Of another site, and of the panel's own origin, which would be asked about as the panel.
        for host in (OTHER_HOST, APP_HOST):
            with self.subTest(host=host):
                profile = self.profile()
                self.serve("", body=full_frame(host), frame_host=host,
                           frame=page(body_html=ASKING_BODY, script=NOTIFYING_JS))
                run, window = self.start_app(profile)
                self.server.wait_report("before")
                self.ask(window)
                answer = self.server.wait_report("answer")
                self.assertEqual("denied", answer.value)
                self.assertFalse(answer.data["top"])
                self.server.wait_report("not-shown")
                self.assertEqual([window.size()[1]], sorted(set(self.heights())))
                self.assertEqual([], self.bus.shown())
                self.assertFalse(os.path.exists(os.path.join(profile.storage_dir, ANSWER_FILE)))
                run.stop()

    def test_a_question_left_open_is_denied_when_the_page_goes(self):
        profile = self.profile()
        self.serve(NOTIFYING_JS, body=ASKING_BODY)
        run, window = self.start_app(profile)
        self.ask(window)
        self.wait_bar(window, True, "the question about notifications")
        user_input.press(window, "F5")
        self.server.wait_reports("before", 2)
        # The page that asked is gone (too soon to report its no); so is its bar.
        self.wait_bar(window, False, "the bar gone with the page that asked")
        # The reloaded page asks again: a new bar, the first one's answer never given.
        self.ask(window)
        self.wait_bar(window, True, "the question of the reloaded page")
        self.assertFalse(os.path.exists(os.path.join(profile.storage_dir, ANSWER_FILE)))
        user_input.press(window, "alt+a")
        self.server.wait_report("answer", where=lambda r: r.value == "granted")
        self.assertEqual(1, len(self.bus.wait_shown()))

    # The clipboard ---------------------------------------------------------------------------

    def put_on_clipboard(self, text):
        # xclip stays to serve the selection until another client takes it; the engine asks for
        # the text under the type the toolkit's programs offer it.
        proc = subprocess.Popen(["xclip", "-selection", "clipboard", "-quiet", "-t", "text/plain;charset=utf-8"],
                                env=dict(os.environ, DISPLAY=self.display.name),
                                stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, start_new_session=True)
        proc.stdin.write(text.encode())
        proc.stdin.close()
        self.addCleanup(lambda: (proc.poll() is None and proc.terminate(), proc.wait()))
        self.assertEventually(
            lambda: subprocess.run(["xclip", "-selection", "clipboard", "-o", "-t", "text/plain;charset=utf-8"],
                                   env=dict(os.environ, DISPLAY=self.display.name),
                                   capture_output=True).stdout == text.encode(),
            "the text on the clipboard")

    def test_reading_the_clipboard_is_asked_once(self):
        profile = self.profile()
        self.serve(READING_JS, body=READING_BODY)
        self.put_on_clipboard("seed words stay here")
        run, window = self.start_app(profile)
        self.ask(window)
        self.wait_bar(window, True, "the question about the clipboard")
        self.shot(window, "permission-bar-clipboard.png")
        user_input.press(window, "alt+a")
        self.assertEqual("seed words stay here", self.server.wait_report("read").value)
        self.assertEqual({(f"https://{APP_HOST}", "clipboard-read"): "allow"}, self.kept(profile))

        run, window = self.restart(run, window, profile)
        self.put_on_clipboard("another text")
        self.ask(window)
        self.assertEqual("another text", self.server.wait_report("read").value)
        self.assertEqual([window.size()[1]], sorted(set(self.heights())))

    def test_a_blocked_clipboard_stays_blocked(self):
        profile = self.profile()
        self.serve(READING_JS, body=READING_BODY)
        self.put_on_clipboard("not for the page")
        run, window = self.start_app(profile)
        self.ask(window)
        self.wait_bar(window, True, "the question about the clipboard")
        user_input.press(window, "alt+b")
        self.assertEqual("NotAllowedError", self.server.wait_report("read-error").value)
        self.wait_bar(window, False, "the bar gone after Block")

        run, window = self.restart(run, window, profile)
        self.ask(window)
        self.assertEqual("NotAllowedError", self.server.wait_report("read-error").value)
        self.assertEqual([window.size()[1]], sorted(set(self.heights())))
        self.assertEqual([], [r for r in self.server.reports if r.name == "read"])

    def test_an_embedded_page_cannot_read_the_clipboard(self):
        # Nor through a fresh document of its own, whose clipboard object is a new one.
        nested = """
          addEventListener('DOMContentLoaded', function () {
            var inner = document.createElement('iframe');
            document.body.appendChild(inner);
            document.getElementById('read').onclick = function () {
              inner.contentWindow.navigator.clipboard.readText().then(
                  function (text) { __e2eReport('read', text); },
                  function (error) { __e2eReport('read-error', error.name); });
            };
          });
        """
        for host in (OTHER_HOST, APP_HOST):
            for script in (READING_JS, nested):
                with self.subTest(host=host, nested=script is nested):
                    frame = "<iframe src='https://%s%s' style='%s'></iframe>" % (
                        host, FRAME_PATH, FULL_GREEN)
                    self.serve("", body=frame,
                               frame=page(body_html=READING_BODY, script=script), frame_host=host)
                    self.put_on_clipboard("not for the frame")
                    run, window = self.start_app(self.profile())
                    self.server.wait_request(FRAME_PATH, host=host)
                    self.ask(window)
                    self.assertEqual("NotAllowedError", self.server.wait_report("read-error").value)
                    self.assertFalse(self.bar_shown(window))
                    self.assertEqual([window.size()[1]], sorted(set(self.heights())))
                    run.stop()

    # Embedded documents and the clipboard ----------------------------------------------------

    def test_embedded_documents_read_nothing_before_or_after_the_panel_is_allowed(self):
        # A site of another owner, and another host of the platform: both are other origins.
        for host in (OTHER_HOST, PLATFORM_HOST):
            with self.subTest(host=host):
                profile = self.profile()
                self.serve(PANEL_READING_JS, body=panel_with_frame(host),
                           frame=page(body_html=FRAME_BODY, script=FRAME_READING_JS),
                           frame_host=host)
                self.put_on_clipboard("first seed words")
                run, window = self.start_app(profile)
                self.server.wait_request(FRAME_PATH, host=host)

                # Before the panel has been asked: no question, nothing read, nothing kept.
                self.try_from_frame(window, "first seed words", 1)
                self.assertFalse(os.path.exists(os.path.join(profile.storage_dir, ANSWER_FILE)))

                # The panel itself asks and is allowed; it reads both ways.
                user_input.click(window, 300, STRIP_HEIGHT // 2)
                self.wait_bar(window, True, "the panel's question about the clipboard")
                user_input.press(window, "alt+a")
                self.assertEqual("first seed words", self.server.wait_report("read").value)
                self.assertEqual("first seed words", self.server.wait_report("exec-read").value)
                panel_only = {(f"https://{APP_HOST}", "clipboard-read"): "allow"}
                self.assertEqual(panel_only, self.kept(profile))

                # After it: the frame still gets nothing, and nothing is kept for it.
                self.try_from_frame(window, "first seed words", 2)
                self.assertEqual(panel_only, self.kept(profile))

                # The user's own paste into the frame is the user's act: it pastes.
                user_input.click(window, 300, STRIP_HEIGHT + FRAME_BOX_Y)
                user_input.press(window, "ctrl+v")
                typed = self.server.wait_report(
                    "typed", where=lambda r: "first seed words" in r.value)
                self.assertFalse(typed.data["top"])

                # After a restart, with the kept answer: the same.
                run, window = self.restart(run, window, profile)
                self.server.wait_request(FRAME_PATH, host=host)
                self.put_on_clipboard("second seed words")
                self.try_from_frame(window, "second seed words", 1)
                self.assertEqual(panel_only, self.kept(profile))
                # The context menu's Paste in the frame is the user's act as well.
                self.paste_from_context_menu(run, window, 300, STRIP_HEIGHT + FRAME_BOX_Y)
                self.server.wait_report("typed", where=lambda r: "second seed words" in r.value)
                self.assertFalse(self.bar_shown(window))
                run.stop()

    def paste_from_context_menu(self, run, window, x, y):
        def shown_windows():
            out = self.display.run(["xdotool", "search", "--onlyvisible", "--pid", str(run.pid),
                                    "--name", ""], check=False)
            return len(out.split())
        user_input.click(window, x, y)
        before = shown_windows()
        user_input.click(window, x, y, button=3)
        # The menu is a window of its own, which the window manager does not manage.
        self.assertEventually(lambda: shown_windows() > before, "the context menu")
        self.display.screenshot(self.output_path("permissions-frame-paste-menu.png"))
        # Paste: with nothing selected, Cut and Copy above it cannot be chosen.
        self.display.run(["xdotool", "key", "Down", "Return"])

    def try_from_frame(self, window, secret, count):
        """A click on the frame's button, which tries every way of reading the clipboard: none
        gives the frame anything, and no bar comes."""
        self.wait_bar(window, False, "the panel before the frame tries")
        user_input.click(window, 300, STRIP_HEIGHT + FRAME_BUTTON_Y)
        attempts = self.server.wait_reports("attempts", count)[count - 1]
        self.assertFalse(attempts.data["top"])
        self.assertNotIn(secret, json.dumps(attempts.value), attempts.value)
        # Each way was tried and refused, none broke off the frame's script.
        for way in FRAME_WAYS:
            self.assertIn(way, attempts.value)
        for way in ("readText", "read", "child-readText") + tuple(
                f"{kind}-readText" for kind in CHILD_KINDS):
            self.assertEqual({"error": "NotAllowedError"}, attempts.value[way], way)
        self.assertFalse(self.bar_shown(window))

    # The location ----------------------------------------------------------------------------

    def test_without_a_location_service_the_location_is_denied_without_a_bar(self):
        self.serve(LOCATING_JS, body=ASKING_BODY)
        run, window = self.start_app(self.profile())
        self.ask(window)
        # 1: PERMISSION_DENIED.
        self.assertEqual(1, self.server.wait_report("position-error").value)
        # The engine shows a page no "denied" state.
        self.assertIn(self.server.wait_report("state-before").value, ("prompt", "denied"))
        self.assertFalse(self.bar_shown(window))
        self.assertEqual([window.size()[1]], sorted(set(self.heights())))

    def test_with_a_location_service_the_location_is_asked_once(self):
        self.bus.start_location(35.6892, 51.389)
        for answer, key in (("allow", "alt+a"), ("block", "alt+b")):
            with self.subTest(answer=answer):
                profile = self.profile()
                self.serve(LOCATING_JS, body=ASKING_BODY)
                run, window = self.start_app(profile)
                self.ask(window)
                self.wait_bar(window, True, "the question about the location")
                self.assertEqual("prompt", self.server.wait_report("state-before").value)
                self.shot(window, f"permission-bar-location-{answer}.png")
                user_input.press(window, key)
                self.wait_bar(window, False, "the bar gone after the answer")
                if answer == "allow":
                    self.assertAlmostEqual(35.6892, self.server.wait_report("position").value)
                else:
                    self.assertEqual(1, self.server.wait_report("position-error").value)
                self.assertEqual({(f"https://{APP_HOST}", "geolocation"): answer},
                                 self.kept(profile))

                run, window = self.restart(run, window, profile)
                self.assertIn(self.server.wait_report("state-before").value,
                              {"allow": ("granted",), "block": ("prompt", "denied")}[answer])
                self.ask(window)
                if answer == "allow":
                    self.assertAlmostEqual(35.6892, self.server.wait_report("position").value)
                else:
                    self.assertEqual(1, self.server.wait_report("position-error").value)
                self.assertFalse(self.bar_shown(window))
                self.assertEqual([window.size()[1]], sorted(set(self.heights())))
                run.stop()
        self.assertIn("Start", self.bus.location_calls())

    def test_frames_delegated_the_location_are_denied_after_the_panels_grant(self):
        self.bus.start_location(35.6892, 51.389)
        profile = self.profile()
        frames = "".join(
            "<iframe allow='geolocation' src='https://%s%s' style='display:block;border:0;"
            "width:100%%;height:200px'></iframe>" % (host, FRAME_PATH)
            for host in (OTHER_HOST, PLATFORM_HOST))
        self.server.reset()
        for host in (OTHER_HOST, PLATFORM_HOST):
            self.server.page(FRAME_PATH, page(body_html=ASKING_FRAME_BODY,
                                              script=FRAME_LOCATING_JS), host=host)
        self.server.page(START_PATH, page(
            body_html=f"<button id=ask style='display:block;width:100%;height:{STRIP_HEIGHT}px;"
                      "border:0;margin:0;background:rgb(0,160,0)'>ask</button>" + frames,
            head="<style>body{margin:0}</style>", script=HEIGHT_JS + LOCATING_JS),
            host=APP_HOST)
        run, window = self.start_app(profile)
        self.ask(window, STRIP_HEIGHT // 2)
        self.wait_bar(window, True, "the panel's question about the location")
        user_input.press(window, "alt+a")
        self.assertAlmostEqual(35.6892, self.server.wait_report("position").value)
        self.wait_bar(window, False, "the bar gone after Allow")

        for index, host in enumerate((OTHER_HOST, PLATFORM_HOST)):
            self.ask(window, STRIP_HEIGHT + 200 * index + 100)
            errors = self.server.wait_report(
                "frame-errors", where=lambda r, host=host: host in r.data["href"])
            # 1: PERMISSION_DENIED, once asked, once watched; and the query agrees.
            self.assertEqual({"current": 1, "watch": 1, "state": "denied"}, errors.value, host)
            self.assertFalse(self.bar_shown(window))
        self.assertEqual([], [r for r in self.server.reports if r.name == "frame-position"])
        self.assertEqual({(f"https://{APP_HOST}", "geolocation"): "allow"}, self.kept(profile))

    # The pointer -----------------------------------------------------------------------------

    def test_a_frame_cannot_hold_the_pointer_after_the_panels_grant(self):
        # The engine asks the window about a frame's pointer lock as about the panel's, whatever
        # the frame's origin.
        profile = self.profile()
        frame = ("<iframe src='https://%s%s' style='display:block;border:0;width:100%%;"
                 "height:300px'></iframe>" % (OTHER_HOST, FRAME_PATH))
        self.server.reset()
        self.server.page(FRAME_PATH, page(body_html=ASKING_FRAME_BODY,
                                          script="var PREFIX = 'frame-';" + LOCKING_JS),
                         host=OTHER_HOST)
        self.server.page(START_PATH, page(
            body_html=f"<button id=ask style='display:block;width:100%;height:{STRIP_HEIGHT}px;"
                      "border:0;margin:0;background:rgb(0,160,0)'>ask</button>" + frame,
            head="<style>body{margin:0}</style>",
            script=HEIGHT_JS + "var PREFIX = '';" + LOCKING_JS),
            host=APP_HOST)
        run, window = self.start_app(profile)
        self.server.wait_request(FRAME_PATH, host=OTHER_HOST)
        self.ask(window, STRIP_HEIGHT // 2)
        self.wait_bar(window, True, "the panel's question about the pointer")
        user_input.press(window, "alt+a")
        self.assertTrue(self.server.wait_report("locked").value)
        self.server.wait_report("unlocked")
        self.wait_bar(window, False, "the bar gone after Allow")

        self.ask(window, STRIP_HEIGHT + 150)
        self.server.wait_report("frame-lock-error")
        self.assertEqual([], [r for r in self.server.reports if r.name == "frame-locked"])
        self.assertFalse(self.bar_shown(window))
        self.assertEqual({(f"https://{APP_HOST}", "pointer-lock"): "allow"}, self.kept(profile))

    # Camera and microphone -------------------------------------------------------------------

    def test_where_nothing_can_capture_the_page_gets_the_engines_error_without_a_bar(self):
        # This machine has no camera or microphone, and the engine offers capture only where
        # the application turns it on.
        self.serve(CAPTURING_JS, body=ASKING_BODY)
        run, window = self.start_app(self.profile())
        self.ask(window)
        error = self.server.wait_report("capture-error").value
        self.assertTrue(error)
        self.assertFalse(self.bar_shown(window))
        self.assertEqual([window.size()[1]], sorted(set(self.heights())))
        self.assertEqual([], [r for r in self.server.reports if r.name == "capture"])


if __name__ == "__main__":
    import unittest
    unittest.main()
