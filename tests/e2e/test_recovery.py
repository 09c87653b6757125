"""When the panel goes wrong: the web content process ends, the panel host cannot be reached or
answers with an empty server error. The shell shows its own pages (looked at from inside by the
"app-probe" variant's initialization script) and brings the panel back by itself."""

import json
import os
import shutil
import signal
import unittest

from harness import netns
from harness.pages import Response, page
from harness.testing import ShellTestCase
from harness.variants import APP_HOST, START_PATH, START_URL

REFUSAL = "Command tts_speak not allowed by ACL"
# What the engine writes on a failed load of its own; none of it may show.
ENGINE_TEXTS = ["Could not connect", "Failed to", "Unacceptable TLS", "Load failed",
                "Connection refused", "Bad Gateway", "Proxy"]

# A panel page that shows which load of the page it is and that it can call commands.
PANEL_JS = """
window.__VELTO_SHELL__.invoke('tts_available', {}).then(function (available) {
  __e2eReport('ready', {load: %d, available: available});
});
"""


def count_loads(server, path=START_PATH, script=PANEL_JS, before=()):
    """Serves `path` with a page that reports its load number, after the answers `before`;
    returns the list of loads of the page."""
    loads, answers = [], list(before)

    def handler(request):
        if answers:
            return answers.pop(0)
        loads.append(request.url)
        return page(script=script % len(loads))
    server.route(path, handler, host=APP_HOST)
    return loads


class ShellPageTestCase(ShellTestCase):
    def start(self, variant, profile=None, **kwargs):
        # The panel's command answers true where a speech client is found.
        if profile is None:
            profile = self.profile()
            profile.stand_in("spd-say")
        return super().start(variant, profile, **kwargs)

    def shell_page(self, where=None, timeout=30):
        return self.server.wait_report("shell-page", timeout=timeout, where=where).value

    def assertProblemPage(self, shown, problem, english, address=START_URL):
        self.assertTrue(shown["href"].startswith(
            "shell://builtin/problem.html?problem=" + problem), shown)
        self.assertIn(english, shown["text"])
        for text in ENGINE_TEXTS:
            self.assertNotIn(text, shown["text"])
        self.assertEqual("rtl", shown["persianDirection"])
        self.assertEqual(address, shown["address"], shown)
        # The page's commands are out of reach, and its button leads to the shell's retry.
        self.assertEqual(["err", REFUSAL], shown["call"])
        self.assertEqual("shell://builtin/retry", shown["button"]["href"])
        self.assertEqual("retry", shown["focused"])

    def keep_shot(self, window, name):
        shot = self.shot_path(name)
        # The page is drawn once it has colours besides white.
        self.assertEventually(lambda: self.display.colours(window, shot)[0] > 8,
                              "the page drawn in the window")
        shutil.copyfile(shot, self.output_path(name + ".png"))

    def click(self, window, point):
        geometry = window.geometry()
        self.display.run(["xdotool", "mousemove", str(geometry.x + int(point["x"])),
                          str(geometry.y + int(point["y"])), "click", "1"])


class ProcessEndTest(ShellPageTestCase):
    def kill_web_processes(self, run):
        pids = self.assertEventually(run.web_processes, "a web content process")
        for pid in pids:
            os.kill(pid, signal.SIGKILL)
        return pids

    def test_a_killed_web_process_brings_the_panel_back_with_the_main_process_state(self):
        # The first load starts a download; the reloaded page goes on with it and hears its
        # progress, so the update slot survived and the new document's listener was registered.
        loads = count_loads(self.server, script="""
          var api = window.__VELTO_SHELL__, load = %d;
          api.listen('velto://update-progress', function (event) {
            __e2eReport('progress', {load: load, received: event.payload.received});
          }).then(function () {
            return load === 1
                ? api.invoke('velto_update_begin', {filename: 'kept.AppImage', total: 8})
                : null;
          }).then(function () {
            return api.invoke('velto_update_chunk', {data: 'AAECAw=='});
          }).then(function (received) {
            __e2eReport('ready', {load: load, received: received});
          });
        """)
        run = self.start("app")
        run.wait_window()
        self.assertEqual({"load": 1, "received": 4}, self.server.wait_report("ready").value)
        self.kill_web_processes(run)
        back = self.server.wait_report("ready", where=lambda r: r.value["load"] == 2).value
        self.assertEqual({"load": 2, "received": 8}, back)
        self.server.wait_report("progress", where=lambda r: r.value == {"load": 2, "received": 8})
        self.assertEqual([START_URL, START_URL], loads)
        self.assertTrue(run.alive(), run.stderr())

    def test_ending_three_times_in_a_row_shows_the_stopped_page_whose_reload_brings_it_back(self):
        loads = count_loads(self.server)
        run = self.start("app-probe")
        window = run.wait_window()
        self.server.wait_report("ready")
        for load in (2, 3):
            self.kill_web_processes(run)
            self.server.wait_report("ready", where=lambda r, n=load: r.value["load"] == n)
        self.kill_web_processes(run)
        shown = self.shell_page()
        self.assertTrue(shown["href"].startswith("shell://builtin/problem.html?problem=stopped"),
                        shown)
        self.assertIn("The panel stopped unexpectedly", shown["text"])
        self.assertIn("\u067e\u0646\u0644 \u0628\u0647\u200c\u0637\u0648\u0631 "
                      "\u063a\u06cc\u0631\u0645\u0646\u062a\u0638\u0631\u0647 "
                      "\u0645\u062a\u0648\u0642\u0641 \u0634\u062f", shown["text"])
        self.assertIn("Reload", shown["text"])
        self.assertEqual("rtl", shown["persianDirection"])
        self.assertEqual(["err", REFUSAL], shown["call"])
        self.assertEqual(3, len(loads))
        self.keep_shot(window, "stopped-page")
        self.click(window, shown["button"])
        back = self.server.wait_report("ready", where=lambda r: r.value["load"] == 4).value
        self.assertEqual({"load": 4, "available": True}, back)
        # Back to normal: the next end reloads at once again.
        self.kill_web_processes(run)
        self.server.wait_report("ready", where=lambda r: r.value["load"] == 5)
        self.assertTrue(run.alive(), run.stderr())


class LoadFailureTest(ShellPageTestCase):
    def test_a_refused_panel_host_shows_the_error_page_and_the_panel_loads_once_it_is_up(self):
        count_loads(self.server)
        self.server.refuse(APP_HOST)
        run = self.start("app-probe")
        window = run.wait_window()
        shown = self.shell_page()
        self.assertProblemPage(shown, "unreachable", "The server could not be reached")
        self.assertIn("\u062f\u0633\u062a\u0631\u0633\u06cc \u0628\u0647 \u0633\u0631\u0648\u0631 "
                      "\u0645\u0645\u06a9\u0646 \u0646\u0634\u062f", shown["text"])
        self.assertIn("Retry", shown["text"])
        self.keep_shot(window, "error-page")
        self.server.admit(APP_HOST)
        self.assertEqual({"load": 1, "available": True},
                         self.server.wait_report("ready", timeout=30).value)

    def test_the_retry_button_loads_the_address_that_failed(self):
        count_loads(self.server)
        self.server.refuse(APP_HOST)
        run = self.start("app-probe")
        window = run.wait_window()
        shown = self.shell_page()
        self.server.admit(APP_HOST)
        self.click(window, shown["button"])
        self.assertEqual({"load": 1, "available": True}, self.server.wait_report("ready").value)

    def test_an_untrusted_certificate_shows_the_not_secure_page_and_is_never_passed(self):
        self.server.distrust(APP_HOST)
        count_loads(self.server)
        speech = self.profile("speech")
        speech.stand_in("spd-say")
        run = self.start("app-probe", speech)
        run.wait_window()
        shown = self.shell_page()
        self.assertProblemPage(shown, "not-secure", "The connection is not secure")
        self.assertIn("\u0627\u062a\u0635\u0627\u0644 \u0627\u0645\u0646 \u0646\u06cc\u0633\u062a",
                      shown["text"])
        # Retry is all it offers; retrying does not get past the certificate either.
        self.assertNotIn("ontinue", shown["text"])
        self.assertNotIn("roceed", shown["text"])
        self.click(run.wait_window(), shown["button"])
        self.server.wait_reports("shell-page", count=2)
        self.assertEqual([], [r.url for r in self.server.requests if r.host == APP_HOST])
        self.assertEqual([], speech.calls("spd-say"))
        self.assertTrue(run.alive(), run.stderr())

    def test_a_failed_address_that_holds_markup_shows_as_text(self):
        markup = "<img src=x onerror=alert(document.domain)>"
        target = "https://gone.example.test/" + markup
        self.server.refuse("gone.example.test")
        self.server.page(START_PATH, page(script="location.href = %s;" % json.dumps(target)),
                         host=APP_HOST)
        self.start("app-probe").wait_window()
        shown = self.shell_page()
        self.assertProblemPage(shown, "unreachable", "The server could not be reached",
                               address=target)
        self.assertIn(markup, shown["text"])
        self.assertNotIn("img", shown["elements"])

    def test_a_server_error_without_content_shows_the_error_page_until_the_server_answers(self):
        # A gateway's 502 says that the server was not reached; a 503 is the server's own. An
        # empty body of unknown length is only known to be empty once it has arrived.
        for status, headers, problem, text in (
                (502, {}, "unreachable", "The server could not be reached"),
                (503, {}, "server", "answered with an error. It is tried again automatically. "
                                    "(HTTP 503)"),
                (500, {"Transfer-Encoding": "chunked"}, "server", "(HTTP 500)")):
            with self.subTest(status=status, headers=headers):
                self.server.reset()
                loads = count_loads(self.server,
                                    before=[Response(b"", status=status, headers=headers)])
                run = self.start("app-probe")
                run.wait_window()
                shown = self.shell_page()
                self.assertProblemPage(shown, problem, text)
                self.assertEqual({"load": 1, "available": True},
                                 self.server.wait_report("ready", timeout=30).value)
                self.assertEqual(1, len(loads))
                run.stop()

    def test_a_server_error_with_content_is_shown_as_it_is(self):
        # Whether the shell replaces a page is decided once it has loaded; the page stays long
        # enough after that to tell (a bounded wait for something that must not happen).
        self.server.route(START_PATH, lambda request: Response(page(script="""
          window.addEventListener('load', function () {
            setTimeout(function () { __e2eReport('still-there', null); }, 1500);
          });
        """).encode(), status=500), host=APP_HOST)
        self.start("app-probe").wait_window()
        self.server.wait_report("still-there")
        self.assertEqual([], [r.value for r in self.server.reports if r.name == "shell-page"])


class NetworkBackTest(ShellPageTestCase):
    def test_without_network_the_page_says_so_and_the_panel_loads_as_soon_as_it_is_back(self):
        # A machine without a default route, where the panel host cannot be reached; the test
        # server stays reachable for the reports.
        count_loads(self.server)
        self.server.drop(APP_HOST)
        try:
            network = netns.NetworkNamespace()
        except netns.Unavailable as error:
            self.skipTest(str(error))
        self.addCleanup(network.close)
        network.forward(self.server.port)
        run = self.start("app-probe", netns=network)
        run.wait_window()
        reports = self.server.wait_reports(
            "shell-page", count=3, timeout=40, where=lambda r: "problem=offline" in r.value["href"])
        shown = reports[-1].value
        self.assertProblemPage(shown, "offline", "No connection")
        self.assertIn("\u0627\u062a\u0635\u0627\u0644 \u0628\u0647 \u0627\u06cc\u0646\u062a\u0631\u0646\u062a "
                      "\u0628\u0631\u0642\u0631\u0627\u0631 \u0646\u06cc\u0633\u062a", shown["text"])
        # After three failures the next timed retry is 12 s away; the network coming back does
        # not wait for it.
        self.server.admit(APP_HOST)
        network.add_default_route()
        self.assertEqual({"load": 1, "available": True},
                         self.server.wait_report("ready", timeout=9).value)
        self.assertEqual(3, len([r for r in self.server.reports if r.name == "shell-page"]))
        self.assertTrue(run.alive(), run.stderr())


if __name__ == "__main__":
    unittest.main()
