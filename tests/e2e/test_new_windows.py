"""Requests for a new window: a click on a target="_blank" link, or window.open from a click, to a
web or mail address goes to the desktop's opener (a recording xdg-open stand-in first on PATH)
with exactly that address; nothing opens inside the shell, and every other request starts
nothing. The refused requests come first, so the opener's first recorded call shows that none of
them started it."""

import json
import unittest

from harness import user_input
from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

HTTPS_TARGET = "https://explorer.example.test/tx/0xab12?net=main&q=a%20b#fee"
MAILTO_TARGET = "mailto:support@example.test?subject=Velto%20wallet"
CLICKED_OPEN_TARGET = "https://explorer.example.test/address/0xcd34"

# One full-window link; each click moves to the next step, which the page reports as 'ready'.
# A step is a link target, or a call of window.open from the click itself.
STEPS = [
    {"href": "javascript:__e2eReport('javascript-ran', true)"},
    {"href": "file:///etc/hostname"},
    {"href": "data:text/html,<p>data</p>"},
    {"href": "shell://localhost/index.html"},
    {"href": HTTPS_TARGET},
    {"href": MAILTO_TARGET},
    {"open": CLICKED_OPEN_TARGET},
]

PANEL = page(
    body_html="<a id='target' target='_blank' style='display:block;position:fixed;inset:0;"
              "font-size:48px'>the link</a>",
    script="""
    var steps = %s;
    var step = -1;
    // No click: refused, and window.open answers null as always.
    var unclicked = window.open('https://popup.example.test/without-a-click');
    __e2eReport('unclicked-open', unclicked === null);
    // A click made by the script, not the user: refused as well.
    addEventListener('DOMContentLoaded', function () {
      var scripted = document.createElement('a');
      scripted.target = '_blank';
      scripted.href = 'https://popup.example.test/scripted-click';
      document.body.appendChild(scripted);
      scripted.click();
      scripted.remove();
    });
    function next() {
      step += 1;
      var link = document.getElementById('target');
      var s = steps[step] || {};
      if (s.href) link.setAttribute('href', s.href); else link.removeAttribute('href');
      link.onclick = s.open ? function () {
        __e2eReport('clicked-open', window.open(s.open) === null);
      } : null;
      __e2eReport('ready', step);
    }
    document.addEventListener('click', function (e) { if (e.isTrusted) setTimeout(next, 0); });
    addEventListener('DOMContentLoaded', next);
""" % json.dumps(STEPS))


class NewWindowTest(ShellTestCase):
    def test_only_a_click_for_a_web_or_mail_address_reaches_the_opener(self):
        profile = self.profile()
        profile.stand_in("xdg-open")
        self.server.page(START_PATH, PANEL)
        run = self.start("app", profile)
        window = run.wait_window()
        self.assertTrue(self.server.wait_report("unclicked-open").value)

        def click_step(index):
            self.server.wait_reports("ready", 1, where=lambda r: r.value == index)
            user_input.click(window)
            self.server.wait_reports("ready", 1, where=lambda r: r.value == index + 1)

        for index in range(4):
            click_step(index)
        self.assertEqual([], profile.calls("xdg-open"))

        click_step(4)
        self.assertEqual([[HTTPS_TARGET]], profile.wait_calls("xdg-open", 1))
        click_step(5)
        self.assertEqual([[HTTPS_TARGET], [MAILTO_TARGET]], profile.wait_calls("xdg-open", 2))
        click_step(6)
        self.assertTrue(self.server.wait_report("clicked-open").value)
        self.assertEqual([[HTTPS_TARGET], [MAILTO_TARGET], [CLICKED_OPEN_TARGET]],
                         profile.wait_calls("xdg-open", 3))

        self.assertEqual([], [r for r in self.server.reports if r.name == "javascript-ran"])
        # Nothing was loaded inside the shell: no request for any target, one window.
        self.assertEqual({START_PATH}, {r.path for r in self.server.requests if r.path != "/__report"})
        self.assertEqual([window], self.display.windows_of(run.pid))
        self.assertTrue(run.alive())


if __name__ == "__main__":
    unittest.main()
