"""The panel window on a Wayland compositor: what the program asks of it for the window, and a
panel that loads and calls the shell."""

import json
import unittest

from harness import wayland
from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

APP_ID = "io.velto.desktop.wallet"
TITLE = "\u06a9\u06cc\u0641\u200c\u067e\u0648\u0644"

CALLS = ["app.identifier", "window.title", "tts_available"]
START = page(script="""
(async function () {
  var results = [];
  for (var name of %s) {
    try {
      results.push([name, 'ok', await window.__VELTO_SHELL__.invoke(name, {})]);
    } catch (error) {
      results.push([name, 'err', String(error)]);
    }
  }
  await __e2eReport('calls', results);
})();
""" % json.dumps(CALLS))


@unittest.skipUnless(wayland.available(), "weston is not installed (Debian package weston)")
class WaylandWindowTest(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.compositor = wayland.Compositor().start()
        cls.addClassCleanup(cls.compositor.stop)

    def test_window_requests_and_a_panel_that_calls_the_shell(self):
        self.server.page(START_PATH, START)
        profile = self.profile()
        profile.stand_in("spd-say")
        run = self.start("app", profile, display=False, env=self.compositor.env())
        report = self.server.wait_report("calls", timeout=60)
        self.assertEqual([["app.identifier", "ok", APP_ID], ["window.title", "ok", TITLE],
                          ["tts_available", "ok", True]], report.value)

        def toplevel():
            return wayland.requests(run.stderr(), "xdg_toplevel")
        requests = self.assertEventually(
            lambda: {"set_app_id", "set_title", "set_min_size", "set_maximized"}
            <= {name for name, _ in toplevel()} and toplevel(),
            "the window's requests to the compositor")
        self.assertIn(("set_app_id", json.dumps(APP_ID)), requests)
        self.assertIn(("set_title", '"' + TITLE + '"'), requests)
        # Every minimum size the toolkit sends is the window's own.
        self.assertEqual({"480, 360"}, {args for name, args in requests if name == "set_min_size"})
        self.assertIn(("set_maximized", ""), requests)
        self.assertTrue(run.alive(), run.stderr()[-2000:])


if __name__ == "__main__":
    unittest.main()
