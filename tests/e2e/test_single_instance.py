"""One instance a desktop session: a second start on the same session bus hands over to the running
program, which presents its window, and ends with status 0 without opening the website data.
Without a session bus each start runs on its own and says so in one line."""

import fcntl
import os
import re
import signal
import sys
import time
import unittest

from harness import wayland
from harness.pages import page
from harness.session_bus import SessionBus
from harness.testing import ShellTestCase
from harness.variants import START_PATH

APP_ID = "io.velto.desktop.wallet"
ON_ITS_OWN = "this start runs as an instance of its own"


class SingleInstanceTest(ShellTestCase):
    def setUp(self):
        super().setUp()
        self.server.page(START_PATH, page(script="__e2eReport('shown', location.href);"))
        self.bus = SessionBus()
        self.bus.start()
        self.addCleanup(self.bus.stop)

    def start_on_bus(self, profile, env=None):
        return self.start("app", profile, env={**self.bus.env(), **(env or {})})

    def active_window(self):
        out = self.display.run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], check=False)
        found = re.search(r"0x[0-9a-f]+", out)
        return int(found.group(0), 16) if found else None

    def hand_over(self, profile, env=None):
        """A second start with data and cache homes of their own, so that whatever it would store
        shows there; checks that it ended with status 0 and left nothing, and returns its run."""
        elsewhere = self.profile("second")
        started = time.monotonic()
        second = self.start_on_bus(profile, env={"XDG_DATA_HOME": elsewhere.data_home,
                                                 "XDG_CACHE_HOME": elsewhere.tmpdir, **(env or {})})
        status = second.wait_exit(30)
        print(f"\n  second start: ended {time.monotonic() - started:.3f} s after it was started",
              file=sys.stderr)
        self.assertEqual(0, status, second.stderr())
        self.assertEqual("", second.stderr())
        self.assertNoWindowOf(second.pid)
        self.assertEqual([], os.listdir(elsewhere.data_home), "the second start made storage")
        self.assertEqual([], os.listdir(elsewhere.tmpdir), "the second start made a cache")
        return second

    def test_second_start_presents_the_running_window_and_ends_with_status_0(self):
        profile = self.profile()
        first = self.start_on_bus(profile)
        window = first.wait_window()
        self.server.wait_report("shown")
        self.assertEqual([], [line for line in first.stderr().splitlines() if ON_ITS_OWN in line])
        self.assertIsNotNone(self.bus.owner(APP_ID), "the program holds no name on the bus")
        web_processes = first.web_processes()
        # The engine names its sandboxed content to the desktop portals after the application,
        # without a word about it; where the sandbox runs, its description says so.
        self.assertNotIn("portal", first.stderr().lower())
        for pid in web_processes:
            try:
                with open(f"/proc/{pid}/root/.flatpak-info") as f:
                    self.assertIn(f"name={APP_ID}\n", f.read())
            except FileNotFoundError:
                pass

        cases = [
            # As the menu starts it on X11: a start-up notification id, passed on to the window.
            ("start-up notification id", {"DESKTOP_STARTUP_ID": "e2e-launcher-42"}),
            ("nothing passed on", {"DESKTOP_STARTUP_ID": None}),
        ]
        for name, env in cases:
            with self.subTest(name):
                self.display.run(["xdotool", "windowminimize", str(window.id)])
                self.assertEventually(lambda: "_NET_WM_STATE_HIDDEN" in window.state(),
                                      "the window minimised")
                self.hand_over(profile, env)
                self.assertEventually(lambda: "_NET_WM_STATE_HIDDEN" not in window.state()
                                      and self.active_window() == window.id,
                                      "the first window shown again and active")
                if env["DESKTOP_STARTUP_ID"]:
                    self.assertIn(f'"{env["DESKTOP_STARTUP_ID"]}"', window._prop("_NET_STARTUP_ID"))
        # Still the one program with its one window and its own content processes.
        self.assertTrue(first.alive(), first.stderr())
        self.assertEqual([window], self.display.windows_of(first.pid))
        self.assertEqual(web_processes, first.web_processes())

    def test_after_the_window_closes_or_the_session_ends_the_next_start_is_the_instance(self):
        profile = self.profile()
        ends = [("window closed", lambda run, window: window.close()),
                ("SIGTERM", lambda run, window: os.kill(run.pid, signal.SIGTERM))]
        for name, end in ends:
            with self.subTest(name):
                self.server.reset()
                self.server.page(START_PATH, page(script="__e2eReport('shown', location.href);"))
                run = self.start_on_bus(profile)
                window = run.wait_window()
                self.server.wait_report("shown")
                end(run, window)
                self.assertEqual(0, run.wait_exit(30), run.stderr())
                self.assertEventually(lambda: self.bus.owner(APP_ID) is None,
                                      "the name given up with the process")
        # The name is free again: the next start shows a window of its own.
        run = self.start_on_bus(profile)
        run.wait_window()
        self.assertIsNotNone(self.bus.owner(APP_ID))

    def test_two_starts_at_once_make_one_instance(self):
        # As a double click on the menu entry does: one of them becomes the instance.
        profile = self.profile()
        runs = [self.start_on_bus(profile) for _ in range(2)]
        ended = self.assertEventually(lambda: [run for run in runs if not run.alive()],
                                      "one of the two starts ended", timeout=30)
        self.assertEqual(1, len(ended), [run.stderr() for run in runs])
        self.assertEqual(0, ended[0].wait_exit(), ended[0].stderr())
        [running] = [run for run in runs if run is not ended[0]]
        running.wait_window()
        self.server.wait_report("shown")
        self.assertNoWindowOf(ended[0].pid)
        self.assertTrue(running.alive(), running.stderr())

    def test_the_instance_opens_the_website_data_only_once_no_other_process_has_it_open(self):
        # As a process that gave up the instance for its successor holds it until it ends.
        profile = self.profile()
        os.makedirs(profile.storage_dir, mode=0o700)
        lock = os.open(os.path.join(profile.storage_dir, "instance.lock"),
                       os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        self.addCleanup(os.close, lock)
        fcntl.flock(lock, fcntl.LOCK_EX)
        run = self.start_on_bus(profile)
        self.assertEventually(lambda: self.bus.owner(APP_ID), "the start as the instance")
        # That something does not happen needs a span of time to be watched; it is bounded.
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            self.assertTrue(run.alive(), run.stderr())
            self.assertEqual([], run.web_processes(), "web content started before the data was free")
            self.assertNoWindowOf(run.pid)
            time.sleep(0.1)
        fcntl.flock(lock, fcntl.LOCK_UN)
        run.wait_window()
        self.server.wait_report("shown")
        # The running instance holds it now.
        with self.assertRaises(BlockingIOError):
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)

    def test_without_a_session_bus_each_start_runs_on_its_own_and_says_so(self):
        missing = os.path.join(self.scratch, "no-bus-here")
        for name, address in [("bus disabled", "disabled:"),
                              ("nothing at the address", "unix:path=" + missing)]:
            with self.subTest(name):
                profile = self.profile()
                runs = [self.start("app", profile, env={"DBUS_SESSION_BUS_ADDRESS": address})
                        for _ in range(2)]
                windows = [run.wait_window() for run in runs]
                self.assertNotEqual(windows[0], windows[1])
                for run in runs:
                    lines = [line for line in run.stderr().splitlines() if ON_ITS_OWN in line]
                    self.assertEqual(1, len(lines), run.stderr())
                    self.assertIn("no session bus", lines[0])
                    self.assertTrue(run.alive())
                for run in runs:
                    run.stop()


@unittest.skipUnless(wayland.available(), "weston is not installed (Debian package weston)")
class WaylandSingleInstanceTest(ShellTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.compositor = wayland.Compositor().start()
        cls.addClassCleanup(cls.compositor.stop)

    def test_the_application_keeps_its_window_app_id_and_a_second_start_hands_over(self):
        # The headless compositor offers no protocol to move the focus by, so only the hand-over
        # itself is seen here.
        self.server.page(START_PATH, page(script="__e2eReport('shown', location.href);"))
        bus = SessionBus()
        bus.start()
        self.addCleanup(bus.stop)
        profile = self.profile()
        env = {**self.compositor.env(), **bus.env()}
        first = self.start("app", profile, display=False, env=env)
        self.server.wait_report("shown", timeout=60)
        app_ids = self.assertEventually(
            lambda: [args for name, args in wayland.requests(first.stderr(), "xdg_toplevel")
                     if name == "set_app_id"], "the window's application id")
        self.assertEqual({'"' + APP_ID + '"'}, set(app_ids))
        second = self.start("app", profile, display=False,
                            env={**env, "XDG_ACTIVATION_TOKEN": "e2e-activation-token"})
        self.assertEqual(0, second.wait_exit(30), second.stderr())
        self.assertNotIn("xdg_toplevel", second.stderr())
        self.assertTrue(first.alive(), first.stderr()[-2000:])

if __name__ == "__main__":
    unittest.main()
