"""Pages cannot send the window to the shell's own schemes (the built-in page, the shell's problem
pages, the command scheme): such a navigation is refused and the page stays. The "app-probe"
variant reports every document of those schemes that the window shows, so one that got through
would be seen."""

import json
import unittest

from harness.pages import Response, page
from harness.testing import ShellTestCase
from harness.variants import APP_HOST, START_PATH, START_URL

# Each row: what the page does to leave for one of the shell's schemes.
ATTEMPTS = [
    ("location to the built-in page", "location = 'shell://localhost/';"),
    ("location.href to the built-in page's file", "location.href = 'shell://localhost/index.html';"),
    ("location.replace to a problem page",
     "location.replace('shell://builtin/problem.html?problem=stopped');"),
    ("the problem pages' retry address", "location.href = 'shell://builtin/retry';"),
    ("a link to the built-in page", """
       var link = document.createElement('a');
       link.href = 'shell://localhost/';
       document.body.appendChild(link);
       link.click();"""),
    ("a form posted to the command scheme", """
       var form = document.createElement('form');
       form.method = 'post';
       form.enctype = 'text/plain';
       form.action = 'shell-ipc://localhost/json/tts_speak';
       var field = document.createElement('input');
       field.name = '{"text": "from a form", "x": "';
       field.value = '"}';
       form.appendChild(field);
       document.body.appendChild(form);
       form.submit();"""),
    ("a form sent by get to the command scheme", """
       var form = document.createElement('form');
       form.action = 'shell-ipc://localhost/json/tts_speak';
       document.body.appendChild(form);
       form.submit();"""),
    ("a redirect of the server to the built-in page", "location.href = '/bounce';"),
]

# Runs row `step`, then, if the page is still there a while later, reports so and goes on.
TOUR_JS = """
var step = Number(new URLSearchParams(location.search).get('step') || '0');
var attempts = %s;
window.addEventListener('load', function () {
  new Function(attempts[step])();
  // A refused navigation leaves no trace in the page; an admitted one would have replaced it by
  // now (a bounded wait for something that must not happen).
  setTimeout(function () {
    __e2eReport('stayed', {step: step, href: String(location.href)}).then(function () {
      if (step + 1 < attempts.length) location.href = '/start?step=' + (step + 1);
    });
  }, 1500);
});
"""


class NavigationGuardTest(ShellTestCase):
    def test_pages_cannot_send_the_window_to_the_shell_schemes(self):
        self.server.page(START_PATH, page(script=TOUR_JS % json.dumps([a for _, a in ATTEMPTS])),
                         host=APP_HOST)
        self.server.route("/bounce", lambda request: Response(
            status=302, headers={"Location": "shell://localhost/"}), host=APP_HOST)
        speech = self.profile("speech")
        speech.stand_in("spd-say")
        run = self.start("app-probe", speech)
        run.wait_window()
        reports = self.server.wait_reports("stayed", count=len(ATTEMPTS), timeout=90)
        for (what, _), report in zip(ATTEMPTS, reports):
            with self.subTest(attempt=what):
                step = report.value["step"]
                self.assertEqual(ATTEMPTS[step][0], what)
                self.assertEqual(START_URL + ("?step=%d" % step if step else ""),
                                 report.value["href"])
        self.assertEqual([], [r.value for r in self.server.reports if r.name == "shell-page"])
        # Nothing reloaded the page behind its back, and no command ran.
        self.assertEqual(len(ATTEMPTS),
                         len([r for r in self.server.requests if r.path == START_PATH]))
        self.assertEqual([], speech.calls("spd-say"))
        self.assertTrue(run.alive(), run.stderr())

    def test_going_back_from_the_panel_does_not_return_to_a_problem_page(self):
        # The problem page shows first, then the panel comes by itself; the problem page is
        # behind it in the history, and going back must not bring it up again.
        self.server.page(START_PATH, page(script="""
          window.addEventListener('load', function () {
            __e2eReport('panel', history.length);
            history.back();
            setTimeout(function () { __e2eReport('stayed', String(location.href)); }, 1500);
          });
        """), host=APP_HOST)
        self.server.refuse(APP_HOST)
        run = self.start("app-probe")
        run.wait_window()
        self.server.wait_report("shell-page")
        self.server.admit(APP_HOST)
        self.assertGreater(self.server.wait_report("panel", timeout=30).value, 1)
        shown = len([r for r in self.server.reports if r.name == "shell-page"])
        self.assertEqual(START_URL, self.server.wait_report("stayed").value)
        self.assertEqual(shown, len([r for r in self.server.reports if r.name == "shell-page"]))
        self.assertTrue(run.alive(), run.stderr())


if __name__ == "__main__":
    unittest.main()
