"""Reload and zoom keys of the panel window, as in a browser, and the zoom level kept across
restarts. The page reports its width in CSS pixels, which the zoom divides."""

import os
import shutil
import stat
import unittest

from harness import user_input
from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

# Reports how it was loaded, then its width and pixel ratio at once and whenever they change.
PANEL = page(body_html="<input autofocus placeholder='focus is in the page'>", script="""
    var nav = performance.getEntriesByType('navigation')[0];
    __e2eReport('loaded', nav ? nav.type : null);
    var last = null;
    function look() {
      var now = {width: window.innerWidth, ratio: window.devicePixelRatio};
      if (!last || now.width !== last.width || now.ratio !== last.ratio) {
        last = now;
        __e2eReport('size', now);
      }
    }
    addEventListener('DOMContentLoaded', look);
    setInterval(look, 50);
""")


class PageKeysTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.server.page(START_PATH, PANEL)

    def sizes(self):
        return [r.value for r in self.server.reports if r.name == "size"]

    def wait_width(self, predicate, what):
        """The first width reported after the last change that meets `predicate`."""
        def found():
            sizes = self.sizes()
            return sizes and predicate(sizes[-1]["width"]) and sizes[-1]
        return self.assertEventually(found, what)

    def test_f5_and_ctrl_r_reload_the_page(self):
        run = self.start("app")
        window = run.wait_window()
        self.assertEqual("navigate", self.server.wait_report("loaded").value)
        user_input.press(window, "F5")
        second = self.server.wait_reports("loaded", 2)[1]
        self.assertEqual("reload", second.value)
        user_input.press(window, "ctrl+r")
        third = self.server.wait_reports("loaded", 3)[2]
        self.assertEqual("reload", third.value)
        self.assertEqual(3, len([r for r in self.server.requests if r.path == START_PATH]))
        self.assertTrue(run.alive())

    def test_ctrl_r_reloads_on_a_layout_without_latin_letters(self):
        if not shutil.which("setxkbmap"):
            self.skipTest("setxkbmap (x11-xkb-utils) is not installed")
        # Persian first, so the R key gives the letter qaf; US second, as a user would have it.
        self.display.run(["setxkbmap", "-layout", "ir,us"])
        self.addCleanup(self.display.run, ["setxkbmap", "-layout", "us"])
        run = self.start("app")
        window = run.wait_window()
        self.server.wait_report("loaded")
        user_input.press(window, "ctrl+Arabic_qaf")
        self.assertEqual("reload", self.server.wait_reports("loaded", 2)[1].value)

    def test_zoom_keys_and_the_level_after_a_restart(self):
        profile = self.profile()
        run = self.start("app", profile)
        window = run.wait_window()
        normal = self.wait_width(lambda w: w > 0, "the page's width")["width"]

        user_input.press(window, "ctrl+plus")
        zoomed = self.wait_width(lambda w: w < normal, "a narrower page after Ctrl+plus")
        # 110 %: the same window is a tenth fewer CSS pixels wide.
        self.assertAlmostEqual(normal / 1.1, zoomed["width"], delta=2)
        user_input.press(window, "ctrl+equal", "ctrl+KP_Add")
        bigger = self.wait_width(lambda w: abs(w - normal / 1.5) <= 2, "150 % after two more")
        self.assertLess(bigger["width"], zoomed["width"])

        kept = os.path.join(profile.storage_dir, "page-zoom")
        self.assertEventually(lambda: os.path.isfile(kept), "the zoom level kept")
        self.assertEqual(0o600, stat.S_IMODE(os.stat(kept).st_mode))

        window.close()
        self.assertEqual(0, run.wait_exit(30), run.stderr())
        self.server.reset()
        self.server.page(START_PATH, PANEL)
        run = self.start("app", profile)
        window = run.wait_window()
        self.server.wait_report("loaded")
        first = self.wait_width(lambda w: w > 0, "the page's width after the restart")
        self.assertAlmostEqual(normal / 1.5, first["width"], delta=2)

        user_input.press(window, "ctrl+minus")
        self.wait_width(lambda w: abs(w - normal / 1.25) <= 2, "125 % after Ctrl+minus")
        user_input.press(window, "ctrl+0")
        self.wait_width(lambda w: w == normal, "100 % after Ctrl+0")
        user_input.wheel_with_control(window, 2)
        self.wait_width(lambda w: abs(w - normal / 1.25) <= 2, "125 % after two notches up")
        user_input.wheel_with_control(window, -3)
        self.wait_width(lambda w: abs(w - normal / 0.9) <= 2, "90 % after three notches down")
        self.assertTrue(run.alive())

    def test_a_corrupt_level_starts_at_100_percent(self):
        profile = self.profile()
        os.makedirs(profile.storage_dir, mode=0o700)
        with open(os.path.join(profile.storage_dir, "page-zoom"), "w") as f:
            f.write("9000\n")
        run = self.start("app", profile)
        window = run.wait_window()
        start = self.wait_width(lambda w: w > 0, "the page's width")
        # The window fills the screen: at 100 % the page is the window's width.
        self.assertEqual(window.size()[0], start["width"])
        self.assertEqual(1, start["ratio"])


if __name__ == "__main__":
    unittest.main()
