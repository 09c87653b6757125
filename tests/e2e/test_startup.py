"""What the build-time panel address makes of a start, and starts that must fail."""

import signal
import time
import unittest

from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

EMPTY_PAGE = (1, (255, 255, 255))
TITLE = "\u06a9\u06cc\u0641\u200c\u067e\u0648\u0644"


class PanelAddressTest(ShellTestCase):
    def test_addresses_that_fail_the_http_test_show_the_built_in_page(self):
        # Each of these would reach the test server through the proxy if it were loaded as a
        # remote address: https://app.example.test/start written in upper case or after a space.
        self.server.page(START_PATH, page(script="__e2eReport('start', null);"))
        for variant in ("builtin-empty", "builtin-upper-scheme", "builtin-leading-space"):
            with self.subTest(variant=variant):
                self.server.reset()
                self.server.page(START_PATH, page(script="__e2eReport('start', null);"))
                run = self.start(variant)
                window = run.wait_window()
                self.assertEqual(TITLE, window.title())
                # The placeholder page is empty: once drawn, the window is plain white (before,
                # it has the toolkit's grey). A failed load would show an error page with text.
                shot = self.shot_path(variant)
                self.assertEventually(lambda: self.display.colours(window, shot) == EMPTY_PAGE,
                                      "an empty page drawn in the window")
                self.assertNoRequestFor(2.0)
                self.assertEqual(EMPTY_PAGE, self.display.colours(window, shot))
                self.assertTrue(run.alive(), run.stderr())
                run.stop()

    def test_unset_address_opens_the_wallet_panel_of_the_application_host(self):
        self.server.page("/app/wallet", page(script="__e2eReport('wallet', location.href);"))
        run = self.start("default")
        run.wait_window()
        report = self.server.wait_report("wallet")
        self.assertEqual("https://app.velto.io/app/wallet?standalone=1", report.value)
        first = self.server.requests[0]
        self.assertEqual(("https", "app.velto.io", "/app/wallet", "standalone=1"),
                         (first.scheme, first.host, first.path, first.query))

    def test_address_beginning_with_http_that_does_not_parse_aborts(self):
        run = self.start("invalid-httpx")
        status = run.wait_exit(30)
        self.assertEqual(-signal.SIGABRT, status, run.stderr())
        self.assertIn("invalid VELTO_PANEL_URL", run.stderr())
        self.assertNoWindowOf(run.pid)
        self.assertEqual([], self.server.requests)

    def assertNoRequestFor(self, seconds):
        # Watching for something that must not happen needs a span of time; it is bounded.
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.assertEqual([], [r.url for r in self.server.requests])
            time.sleep(0.1)


class NoDisplayTest(ShellTestCase):
    def test_start_without_a_display_prints_a_message_and_shows_no_window(self):
        self.server.page(START_PATH, page(script="__e2eReport('start', null);"))
        run = self.start("app", display=False)
        status = run.wait_exit(30)
        self.assertNotEqual(0, status)
        self.assertNotEqual("", run.stderr().strip())
        self.assertEqual([], self.display.client_windows())
        self.assertEqual([], self.server.requests)


if __name__ == "__main__":
    unittest.main()
