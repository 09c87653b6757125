"""Website data of the panel survives a restart, in the application's storage directory."""

import os
import stat
import unittest

from harness.pages import Response, page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

WRITE = page(script="""
    localStorage.setItem('e2e-local', 'kept-local');
    document.cookie = 'e2e_script=kept-script; Max-Age=86400; Path=/; Secure';
    __e2eReport('written', {local: localStorage.getItem('e2e-local'), cookies: document.cookie});
""")
READ = page(script="""
    __e2eReport('read', {local: localStorage.getItem('e2e-local'), cookies: document.cookie});
""")


def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


class StorageTest(ShellTestCase):
    def serve(self, html, set_cookie=None):
        headers = {"Set-Cookie": set_cookie} if set_cookie else {}
        self.server.route(START_PATH, lambda request: Response(html.encode(), headers=headers))

    def run_once(self, profile, html, report, set_cookie=None, env=None):
        """One start that shows `html`, waits for its report and ends by closing the window."""
        self.server.reset()
        self.serve(html, set_cookie)
        run = self.start("app", profile, env=env)
        window = run.wait_window()
        result = self.server.wait_report(report)
        window.close()
        self.assertEqual(0, run.wait_exit(30), run.stderr())
        return result

    def test_local_storage_and_cookies_are_there_after_a_restart(self):
        profile = self.profile()
        written = self.run_once(profile, WRITE, "written",
                                set_cookie="e2e_server=kept-server; Max-Age=86400; Path=/; Secure")
        self.assertEqual("kept-local", written.value["local"])

        storage = profile.storage_dir
        self.assertTrue(os.path.isdir(storage), f"no {storage}")
        self.assertEqual(0o700, mode(storage))
        cookies = os.path.join(storage, "cookies")
        self.assertEqual(0o600, mode(cookies))
        with open(cookies, errors="replace") as f:
            text = f.read()
        for name, value in (("e2e_server", "kept-server"), ("e2e_script", "kept-script")):
            self.assertRegex(text, rf"(?m)^\S*app\.example\.test\t.*\t{name}\t{value}(\t.*)?$")

        read = self.run_once(profile, READ, "read")
        self.assertEqual("kept-local", read.value["local"])
        self.assertIn("e2e_server=kept-server", read.value["cookies"])
        self.assertIn("e2e_script=kept-script", read.value["cookies"])
        sent = self.server.requests[0].headers.get("cookie", "")
        self.assertIn("e2e_server=kept-server", sent)
        self.assertIn("e2e_script=kept-script", sent)

    def test_storage_is_under_home_when_xdg_data_home_is_not_set(self):
        profile = self.profile()
        self.run_once(profile, WRITE, "written", env={"XDG_DATA_HOME": None})
        self.assertTrue(os.path.isfile(os.path.join(profile.default_storage_dir, "cookies")))
        self.assertFalse(os.path.exists(profile.storage_dir))
        read = self.run_once(profile, READ, "read", env={"XDG_DATA_HOME": None})
        self.assertEqual("kept-local", read.value["local"])
        self.assertIn("e2e_script=kept-script", read.value["cookies"])

    def test_a_fresh_profile_starts_without_the_data_of_another(self):
        self.run_once(self.profile("first"), WRITE, "written")
        read = self.run_once(self.profile("second"), READ, "read")
        self.assertIsNone(read.value["local"])
        self.assertEqual("", read.value["cookies"])


if __name__ == "__main__":
    unittest.main()
