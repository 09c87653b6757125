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


# Draws green with WebGL and reports the pixel it reads back, and the renderer's name.
WEBGL = page(body_html="<canvas id='c' width='64' height='64'></canvas>", script="""
    addEventListener('load', () => {
      const gl = document.getElementById('c').getContext('webgl');
      if (!gl) return __e2eReport('webgl', null);
      gl.clearColor(0, 1, 0, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      const pixel = new Uint8Array(4);
      gl.readPixels(1, 1, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, pixel);
      __e2eReport('webgl', {pixel: Array.from(pixel), renderer: gl.getParameter(gl.RENDERER)});
    });
""")
GL_DRIVERS = ("_dri.so", "libgallium", "libLLVM")


def gl_driver_mappings(pid):
    """The GL driver libraries (and the code generator they load) mapped into process `pid`."""
    with open(f"/proc/{pid}/maps") as f:
        return sorted({line.split()[-1] for line in f if any(name in line for name in GL_DRIVERS)})



def environment_of(pid):
    """The environment process `pid` was started with."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        entries = f.read().split(b"\0")
    return dict(entry.decode(errors="replace").split("=", 1) for entry in entries if b"=" in entry)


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

    def test_the_shells_own_process_loads_no_gl_driver(self):
        # Told that there is no render node, the engine's UI side has no reason to set up EGL: the
        # driver and its code generator stay out of the shell's own process.
        run, web, _ = self.start_painted({})
        self.assertEqual([], gl_driver_mappings(run.pid))
        # The web process starts with what the shell set.
        self.assertEqual("/dev/dri/renderD128", environment_of(web[0]).get("WEBKIT_WEB_RENDER_DEVICE_FILE"))

    def test_webgl_still_draws(self):
        # The render node the engine was told of is not there; WebGL still gets a context (on the
        # software rasterizer) and draws.
        self.server.page(START_PATH, WEBGL)
        run = self.start("app")
        run.wait_window()
        report = self.server.wait_report("webgl")
        self.assertIsNotNone(report.value, "no WebGL context")
        self.assertEqual([0, 255, 0, 255], report.value["pixel"], report.value)

    def test_a_users_render_device_stays(self):
        run, web, _ = self.start_painted({"WEBKIT_WEB_RENDER_DEVICE_FILE": "/dev/dri/renderD129"})
        self.assertEqual("/dev/dri/renderD129", environment_of(web[0]).get("WEBKIT_WEB_RENDER_DEVICE_FILE"))

    def test_the_users_own_compositing_choice_wins(self):
        # The engine composites with GL emulated on the CPU: llvmpipe's rasterizer threads show
        # up in the web process. This also shows that the test above can see them.
        run, web, _ = self.start_painted({"WEBKIT_FORCE_COMPOSITING_MODE": "1"})
        self.assertEventually(lambda: self.llvmpipe_threads(web), "llvmpipe threads in the web process")


if __name__ == "__main__":
    unittest.main()
