"""Find in page: Ctrl+F opens the find bar, typing finds as one types, Enter and Shift+Enter step
through the matches, the bar counts them, Escape closes it and gives the keys back to the page,
and F3 finds the last text again with the bar closed. The page reports what its selection holds
(the engine selects each match it finds) and which keys reach it; the bar's count is read from a
screenshot (kept in the test output) by OCR."""

import os
import shutil
import subprocess
import unittest

from harness import user_input
from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

# "ledger" twice, in two cases, and a word that is nowhere.
PANEL = page(
    body_html="<p id='first'>The first Ledger line.</p><p id='second'>A second ledger line.</p>"
              "<p>Nothing else here.</p>",
    script="""
    document.addEventListener('selectionchange', function () {
      var s = getSelection();
      var where = s.anchorNode && s.anchorNode.parentNode;
      __e2eReport('selection', {text: s.toString(), in: where && where.id || null});
    });
    document.addEventListener('keydown', function (e) { __e2eReport('key', e.key); });
    addEventListener('load', function () { __e2eReport('ready', true); });
""")


class FindBarTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.server.page(START_PATH, PANEL)
        self.run_ = self.start("app")
        self.window = self.run_.wait_window()
        self.server.wait_report("ready")

    def selections(self):
        return [r.value for r in self.server.reports if r.name == "selection" and r.value["text"]]

    def wait_selection(self, count, where):
        """The `count`th non-empty selection of the page, which must be in paragraph `where`."""
        found = self.assertEventually(lambda: len(s := self.selections()) >= count and s,
                                      f"selection {count} of the page")
        self.assertEqual({"text": found[count - 1]["text"], "in": where}, found[count - 1])
        return found[count - 1]

    def bar_text(self, name):
        """What OCR reads in the bottom strip of the window, where the bar is, in lower case and
        without spaces (OCR often loses the one between a number and a word); the screenshot is
        kept in the test output."""
        shot = self.output_path(name + ".png")
        self.display.screenshot(shot, self.window)
        if not shutil.which("tesseract"):
            self.skipTest("tesseract (tesseract-ocr) is not installed")
        _, height = self.window.size()
        strip = os.path.join(self.scratch, name + "-strip.png")
        subprocess.run(["convert", shot, "-crop", f"900x60+0+{height - 60}", "-resize", "300%",
                        "-colorspace", "Gray", strip], check=True)
        text = subprocess.run(["tesseract", strip, "-"], capture_output=True, text=True,
                              check=True).stdout
        return "".join(text.split()).lower()

    def test_ctrl_f_finds_counts_steps_and_escape_closes(self):
        user_input.press(self.window, "ctrl+f")
        self.window.display.run(["xdotool", "type", "--delay", "40", "ledger"])
        # Found as it is typed, case aside: the first match.
        self.assertEqual("Ledger", self.wait_selection(1, "first")["text"])
        # The count of matches shows beside the entry.
        count = self.assertEventually(lambda: "matches" in (t := self.bar_text("find-bar")) and t,
                                      "a count of matches in the bar")
        self.assertIn("2matches", count)
        user_input.press(self.window, "Return")
        self.assertEqual("ledger", self.wait_selection(2, "second")["text"])
        user_input.press(self.window, "shift+Return")
        self.wait_selection(3, "first")
        # The page has seen none of the keys that went to the bar.
        self.assertEqual([], [r.value for r in self.server.reports
                              if r.name == "key" and r.value != "Control"])

        user_input.press(self.window, "Escape")
        # The bar is gone and the page has the keys again.
        user_input.press(self.window, "x")
        self.assertEqual("x", self.server.wait_report("key", where=lambda r: r.value == "x").value)
        # F3 finds the last text again with the bar closed; Shift+F3 the one before.
        user_input.press(self.window, "F3")
        self.wait_selection(4, "second")
        user_input.press(self.window, "shift+F3")
        self.wait_selection(5, "first")
        self.assertNotIn("matches", self.bar_text("find-bar-closed"))
        self.assertTrue(self.run_.alive())

    def test_ctrl_f_on_a_layout_without_latin_letters(self):
        if not shutil.which("setxkbmap"):
            self.skipTest("setxkbmap (x11-xkb-utils) is not installed")
        # Persian first, so the F key gives the letter beh; US second, as a user would have it.
        self.display.run(["setxkbmap", "-layout", "ir,us"])
        self.addCleanup(self.display.run, ["setxkbmap", "-layout", "us"])
        user_input.press(self.window, "ctrl+Arabic_beh")
        self.window.display.run(["xdotool", "type", "--delay", "40", "ledger"])
        self.wait_selection(1, "first")

    def test_a_word_that_is_not_there(self):
        user_input.press(self.window, "ctrl+f")
        self.window.display.run(["xdotool", "type", "--delay", "40", "absent"])
        self.assertEventually(lambda: "nomatches" in self.bar_text("find-bar-none"),
                              "'No matches' in the bar")
        user_input.press(self.window, "Return", "F3")
        # A word that is there, typed over the other: the first selection the page ever makes is
        # its first match, so nothing was selected for the word that is not there.
        user_input.press(self.window, "ctrl+a")
        self.window.display.run(["xdotool", "type", "--delay", "40", "second"])
        self.wait_selection(1, "second")
        self.assertEqual("second", self.selections()[0]["text"])


if __name__ == "__main__":
    unittest.main()
