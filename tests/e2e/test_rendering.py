"""The rendering path the shell picks on a machine without a GPU, and the user's own choice."""

import glob
import os
import unittest

from harness.pages import page
from harness.testing import ShellTestCase
from harness.variants import START_PATH

# Paints, then reports once the frame after the first one has been produced.
PAINTED = page(body_html="<div style='height:100vh;background:#2a7'></div>", script="""
    requestAnimationFrame(() => requestAnimationFrame(() => __e2eReport('painted', null)));
""")


def session_processes(session):
    """Process ids and command names of every live process of the session `session`."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        if int(fields[3]) == session and fields[0] not in ("Z", "X"):
            found.append((int(entry), name))
    return found


def thread_names(pid):
    names = []
    for path in glob.glob(f"/proc/{pid}/task/*/comm"):
        try:
            with open(path) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


@unittest.skipIf(glob.glob("/dev/dri/renderD*"),
                 "this machine has a DRM render node; these tests are about machines without a GPU")
class SoftwareOnlyMachineTest(ShellTestCase):
    def start_painted(self, env):
        self.server.page(START_PATH, PAINTED)
        # Each run is a session of its own (the launcher starts it so): the engine's processes
        # are the ones of that session.
        run = self.start("app", env=env)
        run.wait_window()
        self.server.wait_report("painted")
        processes = session_processes(run.pid)
        web = [pid for pid, name in processes if name.startswith("WebKitWebProces")]
        self.assertTrue(web, f"no web process in {processes}")
        return run, web, [pid for pid, _ in processes]

    def llvmpipe_threads(self, pids):
        return [name for pid in pids for name in thread_names(pid) if name.startswith("llvmpipe")]

    def test_no_process_of_the_shell_emulates_a_gpu(self):
        # Neither the web process nor the shell's own (where the toolkit would otherwise open GL
        # to choose its visuals) starts llvmpipe's rasterizer threads.
        run, web, everything = self.start_painted({"G_MESSAGES_DEBUG": "webshell"})
        self.assertEqual([], self.llvmpipe_threads(everything))
        decisions = [line for line in run.stderr().splitlines() if "rendering:" in line]
        self.assertEqual(1, len(decisions), run.stderr())
        self.assertIn("no accelerated compositing (no DRM render node)", decisions[0])

    def test_the_users_own_compositing_choice_wins(self):
        # The engine composites with GL emulated on the CPU: llvmpipe's rasterizer threads show
        # up in the web process. This also shows that the test above can see them.
        run, web, _ = self.start_painted({"WEBKIT_FORCE_COMPOSITING_MODE": "1"})
        self.assertEventually(lambda: self.llvmpipe_threads(web), "llvmpipe threads in the web process")


if __name__ == "__main__":
    unittest.main()
