"""A unittest base for end-to-end tests: one display and one page server per test class, fresh
profiles per test, and every program started through it stopped after the test."""

import os
import shutil
import tempfile
import unittest

from . import variants
from .display import Display
from .launch import Profile, launch
from .pages import PageServer
from .waiting import wait_until


def start_display_and_server(cls):
    """Gives a test class one display and one page server for all its tests, ended with the class."""
    cls.display = Display()
    cls.display.start()
    cls.addClassCleanup(cls.display.stop)
    cls.server = PageServer().__enter__()
    cls.addClassCleanup(cls.server.close)


class ShellTestCase(unittest.TestCase):
    display = None
    server = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        start_display_and_server(cls)

    def setUp(self):
        super().setUp()
        self.server.reset()
        self.scratch = tempfile.mkdtemp(prefix="velto-e2e-scratch-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def profile(self, name="profile"):
        profile = Profile(name)
        self.addCleanup(profile.remove)
        return profile

    def start(self, variant, profile=None, display=True, server=True, **kwargs):
        """Starts the program of the named variant (see variants.py); it is stopped after the
        test unless it has ended before."""
        run = launch(variants.program(variant), self.display if display else None,
                     profile or self.profile(), self.server if server else None, **kwargs)
        self.addCleanup(run.stop)
        return run

    def assertEventually(self, condition, what, timeout=15):
        return wait_until(condition, timeout=timeout, what=what)

    def assertNoWindowOf(self, pid):
        self.assertEqual([], self.display.windows_of(pid))

    def shot_path(self, name):
        return os.path.join(self.scratch, name + ".png")

    def output_path(self, name):
        """A path for a file kept after the run (screenshots a person should look at), in
        VELTO_E2E_OUTPUT_DIR (default /tmp/velto-e2e-output)."""
        directory = os.environ.get("VELTO_E2E_OUTPUT_DIR") or "/tmp/velto-e2e-output"
        os.makedirs(directory, exist_ok=True)
        return os.path.join(directory, name)
