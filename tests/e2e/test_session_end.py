"""The end of the user's session ends the shell as closing its window does: status 0, data kept."""

import os
import signal
import unittest

from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH


def write(value):
    return page(script=f"""
        localStorage.setItem('e2e-session', '{value}');
        document.cookie = 'e2e_session={value}; Max-Age=86400; Path=/; Secure';
        __e2eReport('written', document.cookie);
    """)


READ = page(script="""
    __e2eReport('read', {local: localStorage.getItem('e2e-session'), cookies: document.cookie});
""")


class SessionEndTest(ShellTestCase):
    def test_each_session_end_signal_exits_with_status_0_keeping_what_was_just_written(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                profile = self.profile()
                value = "kept-" + sig.name.lower()
                self.server.reset()
                self.server.page(START_PATH, write(value))
                run = self.start("app", profile)
                run.wait_window()
                self.assertIn(value, self.server.wait_report("written").value)
                # To the shell alone, as a session manager does; its helpers end with it.
                os.kill(run.pid, sig)
                self.assertEqual(0, run.wait_exit(30), run.stderr())

                self.server.reset()
                self.server.page(START_PATH, READ)
                run = self.start("app", profile)
                run.wait_window()
                read = self.server.wait_report("read").value
                self.assertEqual(value, read["local"])
                self.assertIn(f"e2e_session={value}", read["cookies"])
                run.stop()


if __name__ == "__main__":
    unittest.main()
