"""The panel window as the window manager and a user see it."""

import os
import subprocess
import unittest

from harness import desktop_entry, shell
from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

APP_ID = "io.velto.desktop.wallet"
TITLE = "\u06a9\u06cc\u0641\u200c\u067e\u0648\u0644"
START = page(script="__e2eReport('start', null);")


class PanelWindowTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.server.page(START_PATH, START)

    def test_title_and_maximized_at_start(self):
        window = self.start("app").wait_window()
        self.assertEqual(TITLE, window.title())
        self.assertEqual(15, len(window.title().encode("utf-8")))
        self.assertTrue(window.maximized(), window.state())
        screen_width, screen_height = self.display.screen
        # The frame's title bar takes part of the height.
        self.assertEventually(lambda: window.size()[0] == screen_width, "the full screen width")
        self.assertGreater(window.size()[1], 800)
        self.assertLessEqual(window.size()[1], screen_height)

    def test_restore_gives_1280_by_800_and_maximize_again_fills_the_screen(self):
        window = self.start("app").wait_window()
        self.assertTrue(window.maximized())
        window.restore()
        self.assertEventually(lambda: not window.maximized() and window.size() == (1280, 800),
                              "a restored window of 1280 x 800")
        window.maximize()
        self.assertEventually(lambda: window.maximized() and window.size()[0] == self.display.screen[0],
                              "the window maximized again")

    def test_no_smaller_than_480_by_360(self):
        window = self.start("app").wait_window()
        self.assertEqual((480, 360), window.min_size())
        window.restore()
        self.assertEventually(lambda: window.size() == (1280, 800), "the restored size")
        window.resize(200, 100)
        self.assertEventually(lambda: window.size() == (480, 360), "the window held at 480 x 360")
        window.resize(300, 600)
        self.assertEventually(lambda: window.size() == (480, 600), "only the width held at 480")

    def test_icon_is_the_32_pixel_artwork(self):
        window = self.start("app").wait_window()
        icons = self.assertEventually(window.icons, "a window icon")
        self.assertEqual([(32, 32)], [(w, h) for w, h, _ in icons])
        expected = _rgba_pixels(os.path.join(shell.source_dir(), "icons", "32x32.png"))
        for index, (argb, (r, g, b, a)) in enumerate(zip(icons[0][2], expected)):
            got = ((argb >> 16) & 255, (argb >> 8) & 255, argb & 255, argb >> 24)
            # Fully transparent pixels have no colour to compare.
            if a == 0:
                self.assertEqual(0, got[3], f"pixel {index}")
            else:
                self.assertEqual((r, g, b, a), got, f"pixel {index} (x {index % 32}, y {index // 32})")

    def test_window_class_names_the_desktop_entry(self):
        # The desktop finds a window's launcher by its class: the entry's id and StartupWMClass.
        window = self.start("app").wait_window()
        entry = desktop_entry.read(os.path.join(shell.source_dir(), "desktop", APP_ID + ".desktop"))
        self.assertEqual(APP_ID, entry["StartupWMClass"])
        self.assertEqual([APP_ID, APP_ID], window.wm_class())

    def test_closing_the_window_ends_the_process_with_status_0(self):
        run = self.start("app")
        window = run.wait_window()
        self.server.wait_report("start")
        window.close()
        self.assertEqual(0, run.wait_exit(30), run.stderr())
        self.assertFalse(window.exists())

    def test_two_starts_give_two_windows_and_processes(self):
        profile = self.profile()
        first = self.start("app", profile)
        second = self.start("app", profile)
        first_window = first.wait_window()
        second_window = second.wait_window()
        self.assertNotEqual(first.pid, second.pid)
        self.assertNotEqual(first_window, second_window)
        self.assertEqual(TITLE, second_window.title())
        self.server.wait_reports("start", count=2)
        first_window.close()
        self.assertEqual(0, first.wait_exit(30), first.stderr())
        self.assertTrue(second.alive())
        self.assertEqual([second_window], self.display.windows_of(second.pid))
        second_window.close()
        self.assertEqual(0, second.wait_exit(30), second.stderr())


def _rgba_pixels(path):
    data = subprocess.run(["/usr/bin/convert", path, "-depth", "8", "rgba:-"], check=True,
                          capture_output=True).stdout
    return [tuple(data[i:i + 4]) for i in range(0, len(data), 4)]


if __name__ == "__main__":
    unittest.main()
