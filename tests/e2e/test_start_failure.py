"""A fatal start-up failure once the display is open is shown to the user before the process ends."""

import os
import shutil
import signal
import subprocess
import unittest

from harness import variants
from harness.launch import launch
from harness.mounts import FILL, behind
from harness.testing import ShellTestCase
from harness.waiting import wait_until


class FullDiskTest(ShellTestCase):
    def full_data_home(self, profile):
        """The program, behind a data home on a file system with no block and no inode left."""
        return behind(self.scratch, variants.program("app"), [
            ["mount", "-t", "tmpfs", "-o", "size=64k,nr_inodes=2,mode=0700", "velto-e2e-full",
             profile.data_home],
            FILL + [os.path.join(profile.data_home, "filler")],
        ])

    def dialog_text(self, window):
        """The dialog's text as the user can copy it: into the label, select all, copy."""
        if not shutil.which("xclip"):
            self.skipTest("xclip is missing (package xclip)")
        self.display.run(["xdotool", "windowactivate", "--sync", str(window.id)])
        # Keys as a keyboard types them, to the active window: into the label, then copy.
        self.display.run(["xdotool", "key", "Tab"])

        def copied():
            self.display.run(["xdotool", "key", "ctrl+a", "ctrl+c"])
            result = subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                                    env={**os.environ, **self.display.env}, capture_output=True,
                                    timeout=10)
            return result.returncode == 0 and result.stdout.decode(errors="replace")

        return wait_until(copied, timeout=15, what="the dialog's text on the clipboard",
                          interval=0.5)

    def test_full_disk_at_first_start_shows_a_dialog_and_closing_it_ends_as_before(self):
        profile = self.profile()
        run = launch(self.full_data_home(profile), self.display, profile, self.server)
        self.addCleanup(run.stop)
        window = run.wait_window()
        text = self.dialog_text(window)
        self.assertEqual("error while running velto desktop shell: cannot create the storage "
                         f"directory {profile.storage_dir}: No space left on device", text)
        # The process waits for the user; standard error gets the line when the dialog closes.
        self.assertTrue(run.alive())
        self.assertNotIn("storage directory", run.stderr())
        self.assertEqual([window], self.display.windows_of(run.pid))

        window.close()
        self.assertEqual(-signal.SIGABRT, run.wait_exit(30))
        self.assertIn(text + "\n", run.stderr())
        self.assertEqual([], self.server.requests)


if __name__ == "__main__":
    unittest.main()
