"""The desktop bridge marks every top-level document before the page's own scripts run, and
never a frame inside it."""

import unittest

from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import APP_HOST, START_PATH

# The first thing the first script of each page does is to look for the marks.
MARKS = """
var marks = {desktop: window.__VELTO_DESKTOP__ === undefined ? 'undefined' : window.__VELTO_DESKTOP__,
             installed: window.__VELTO_DESKTOP_BRIDGE_INSTALLED__ === undefined ? 'undefined'
                        : window.__VELTO_DESKTOP_BRIDGE_INSTALLED__};
"""


def marked(report):
    return report.value["desktop"] is True and report.value["installed"] is True


class BridgeInjectionTest(ShellTestCase):
    def test_marks_exist_before_the_first_script_on_load_and_on_reload(self):
        self.server.page(START_PATH, page(script=MARKS + """
            var load = Number(sessionStorage.getItem('loads') || 0) + 1;
            sessionStorage.setItem('loads', String(load));
            marks.load = load;
            __e2eReport('marks', marks).then(function () { if (load === 1) location.reload(); });
        """))
        self.start("app").wait_window()
        reports = self.server.wait_reports("marks", count=2)
        self.assertEqual([1, 2], [r.value["load"] for r in reports])
        for report in reports:
            self.assertTrue(marked(report), report.value)
            self.assertTrue(report.data["top"])
            self.assertEqual(f"https://{APP_HOST}", report.request.origin)

    def test_marks_exist_after_navigating_to_other_documents(self):
        # From the panel to another page of its host, to a host outside the platform and to a
        # plain-http page: every top-level document gets the bridge.
        self.server.page(START_PATH, page(script=MARKS + """
            __e2eReport('marks', marks).then(function () { location.href = '/second'; });
        """), host=APP_HOST)
        self.server.page("/second", page(script=MARKS + """
            __e2eReport('marks', marks).then(function () { location.href = 'https://elsewhere.test/third'; });
        """), host=APP_HOST)
        self.server.page("/third", page(script=MARKS + """
            __e2eReport('marks', marks).then(function () { location.href = 'http://plain.example.test/fourth'; });
        """), host="elsewhere.test")
        self.server.page("/fourth", page(script=MARKS + "__e2eReport('marks', marks);"), host="plain.example.test")
        self.start("app").wait_window()
        reports = self.server.wait_reports("marks", count=4)
        self.assertEqual([f"https://{APP_HOST}/start", f"https://{APP_HOST}/second",
                          "https://elsewhere.test/third", "http://plain.example.test/fourth"],
                         [r.data["href"] for r in reports])
        for report in reports:
            self.assertTrue(marked(report), (report.data["href"], report.value))

    def test_frames_inside_the_page_are_not_marked(self):
        frame = page(script=MARKS + "__e2eReport('frame', marks);")
        self.server.page("/frame", frame, host=APP_HOST)
        self.server.page("/frame", frame, host="other.example.test")
        self.server.page("/frame", frame, host="elsewhere.test")
        self.server.page(START_PATH, page(
            script=MARKS + "__e2eReport('marks', marks);",
            body_html='<iframe src="/frame"></iframe>'
                      '<iframe src="https://other.example.test/frame"></iframe>'
                      '<iframe src="https://elsewhere.test/frame"></iframe>'))
        self.start("app").wait_window()
        top = self.server.wait_report("marks")
        self.assertTrue(marked(top), top.value)
        frames = self.server.wait_reports("frame", count=3)
        self.assertEqual({f"https://{APP_HOST}/frame", "https://other.example.test/frame",
                          "https://elsewhere.test/frame"}, {r.data["href"] for r in frames})
        for report in frames:
            self.assertFalse(report.data["top"])
            self.assertEqual({"desktop": "undefined", "installed": "undefined"}, report.value,
                             report.data["href"])


if __name__ == "__main__":
    unittest.main()
