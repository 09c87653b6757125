"""Web content runs in the engine's sandbox; a system that cannot provide it still gets its window."""

import os
import unittest

from harness import variants
from harness.launch import launch
from harness.mounts import behind
from harness.pages import page
from harness.processes import process_stats
from harness.testing import ShellTestCase
from harness.userns import as_ordinary_user, chown_profile
from harness.variants import START_PATH

# The engine starts bubblewrap from this path, fixed when it was built; PATH plays no part.
BUBBLEWRAP = "/usr/bin/bwrap"
# Started by bubblewrap for the sandboxed processes' bus, from a path fixed the same way.
BUS_PROXY = "/usr/bin/xdg-dbus-proxy"
NO_SANDBOX = "web content runs without the engine's sandbox: "
# What bubblewrap says and does where the kernel lets an ordinary user make no namespace.
REFUSING_BUBBLEWRAP = """#!/bin/sh
echo 'bwrap: No permissions to create a new namespace, likely because the kernel does not allow non-privileged user namespaces.' >&2
exit 1
"""
START = page(script="__e2eReport('start', location.href);")


def processes():
    """{pid: (parent pid, command name)} of every process."""
    return {pid: (int(fields[1]), name) for pid, name, fields in process_stats()}


def web_processes(pid):
    """Each web content process below `pid`, with the names of the processes between them."""
    table = processes()
    found = []
    for child, (_, name) in table.items():
        if not name.startswith("WebKitWebProces"):
            continue
        chain, current = [], table[child][0]
        while current in table and current != pid:
            chain.append(table[current][1])
            current = table[current][0]
        if current == pid:
            found.append((child, chain))
    return found


class SandboxTest(ShellTestCase):
    def wait_web_process(self, run):
        return self.assertEventually(lambda: web_processes(run.pid), "a web content process")[0]

    def test_web_content_runs_under_bubblewrap_and_cannot_see_the_home(self):
        if not os.access(BUBBLEWRAP, os.X_OK):
            self.skipTest(f"{BUBBLEWRAP} is missing (package bubblewrap)")
        profile = self.profile()
        documents = os.path.join(profile.home, "Documents")
        os.makedirs(documents)
        secret = os.path.join(documents, "seed-words.txt")
        with open(secret, "w") as f:
            f.write("abandon ability able about above absent\n")
        self.server.page(START_PATH, START)
        run = self.start("app", profile)
        run.wait_window()
        self.server.wait_report("start")
        web, chain = self.wait_web_process(run)
        self.assertEqual("bwrap", chain[0], f"web process {web} below {chain}")
        # The file system as the web process sees it, against the shell's own view.
        self.assertTrue(os.path.exists(f"/proc/{run.pid}/root{secret}"))
        self.assertFalse(os.path.exists(f"/proc/{web}/root{secret}"))
        self.assertFalse(os.path.exists(f"/proc/{web}/root{documents}"))
        self.assertNotIn(NO_SANDBOX, run.stderr())
        self.assertTrue(run.alive(), run.stderr())

    def test_the_built_in_page_works_in_the_sandbox(self):
        run = self.start("builtin-empty")
        window = run.wait_window()
        web, chain = self.wait_web_process(run)
        self.assertEqual("bwrap", chain[0], f"web process {web} below {chain}")
        shot = self.shot_path("builtin")
        self.assertEventually(lambda: self.display.colours(window, shot) == (1, (255, 255, 255)),
                              "the built-in page drawn in the window")
        self.assertNotIn(NO_SANDBOX, run.stderr())

    def test_where_bubblewrap_cannot_run_the_shell_starts_without_it_and_says_so_once(self):
        refusing = os.path.join(self.scratch, "bwrap")
        with open(refusing, "w") as f:
            f.write(REFUSING_BUBBLEWRAP)
        os.chmod(refusing, 0o755)
        # Each fault, left to the engine, ends the program before it shows its page.
        cases = (
            ("bubblewrap refuses", refusing, BUBBLEWRAP,
             "bubblewrap cannot make a sandbox on this system: No permissions to create a new "
             "namespace"),
            # Not an executable: what a start finds where the package is gone.
            ("bubblewrap cannot start", "/dev/null", BUBBLEWRAP,
             "bubblewrap cannot be started (/usr/bin/bwrap): Permission denied (os error 13)"),
            ("the bus proxy cannot start", "/dev/null", BUS_PROXY,
             "bubblewrap cannot make a sandbox on this system: execvp /usr/bin/xdg-dbus-proxy: "
             "Permission denied"),
        )
        for name, source, target, reason in cases:
            with self.subTest(name):
                self.server.reset()
                self.server.page(START_PATH, START)
                program = behind(self.scratch, variants.program("app"),
                                 [["mount", "--bind", source, target]])
                run = launch(program, self.display, self.profile(), self.server)
                self.addCleanup(run.stop)
                run.wait_window()
                report = self.server.wait_report("start")
                self.assertEqual(variants.START_URL, report.value)
                web, chain = self.wait_web_process(run)
                self.assertNotIn("bwrap", chain)
                self.assertTrue(run.alive(), run.stderr())
                lines = [line for line in run.stderr().splitlines() if NO_SANDBOX in line]
                self.assertEqual([NO_SANDBOX + reason], [line[:len(NO_SANDBOX + reason)]
                                                         for line in lines], run.stderr())
                run.stop()

    def test_an_ordinary_user_gets_the_sandbox_only_where_user_namespaces_are_allowed(self):
        for allowed in (100, 0):
            with self.subTest(user_namespaces=allowed):
                self.server.reset()
                self.server.page(START_PATH, START)
                profile = self.profile()
                chown_profile(profile)
                program = as_ordinary_user(self.scratch, variants.program("app"), allowed)
                run = launch(program, self.display, profile, self.server)
                self.addCleanup(run.stop)
                run.wait_window()
                self.server.wait_report("start")
                web, chain = self.wait_web_process(run)
                self.assertTrue(run.alive(), run.stderr())
                if allowed:
                    self.assertEqual("bwrap", chain[0], f"web process {web} below {chain}")
                    self.assertNotIn(NO_SANDBOX, run.stderr())
                else:
                    self.assertNotIn("bwrap", chain)
                    lines = [line for line in run.stderr().splitlines() if NO_SANDBOX in line]
                    self.assertEqual(1, len(lines), run.stderr())
                    self.assertIn("max_*_namespaces exceeded", lines[0])
                run.stop()

    def test_the_image_build_gives_the_sandbox_its_tree_read_only_and_nothing_else(self):
        # The image's runtime names its tree (the mount, or the unpacked copy) in APPDIR; the
        # engine's helper programs and every library and module the web process loads are there.
        # The installed build has nothing there and binds nothing of the kind.
        # A tree that is not there is left out; the sandbox still starts.
        for name, variant, made, bound in (("image", "app-appimage", True, True),
                                           ("image, no tree", "app-appimage", False, False),
                                           ("installed", "app", True, False)):
            with self.subTest(name):
                self.server.reset()
                self.server.page(START_PATH, START)
                profile = self.profile()
                documents = os.path.join(profile.home, "Documents")
                os.makedirs(documents)
                tree = os.path.join(profile.root, "image-tree")
                if made:
                    os.makedirs(os.path.join(tree, "usr"))
                    with open(os.path.join(tree, "usr", "marker"), "w") as f:
                        f.write("bundled\n")
                run = self.start(variant, profile, env={"APPDIR": tree})
                run.wait_window()
                self.server.wait_report("start")
                web, chain = self.wait_web_process(run)
                self.assertEqual("bwrap", chain[0], f"web process {web} below {chain}")
                self.assertNotIn(NO_SANDBOX, run.stderr())
                self.assertEqual(bound, os.path.exists(f"/proc/{web}/root{tree}/usr/marker"))
                self.assertFalse(os.path.exists(f"/proc/{web}/root{documents}"))
                if bound:
                    with open(f"/proc/{web}/mountinfo") as f:
                        mounts = [line.split() for line in f]
                    options = [fields[5].split(",") for fields in mounts if fields[4] == tree]
                    self.assertTrue(options, f"{tree} is not a mount of its own in the sandbox")
                    self.assertIn("ro", options[-1])
                run.stop()


if __name__ == "__main__":
    unittest.main()
