"""What packaging/reproducible.sh gives a package build (the time, umask, locale and time zone,
and the compiler's prefix maps), and the image builder's settings for owners, modes and times. The
whole packages built twice are compared by test_release.py."""

import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
import unittest.mock

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.realpath(os.path.join(HERE, "..", ".."))
REPRODUCIBLE_SH = os.path.join(SOURCE, "packaging", "reproducible.sh")
CHANGELOG = os.path.join(SOURCE, "packaging", "deb", "changelog")
sys.path.insert(0, os.path.join(SOURCE, "packaging", "appimage"))
import build_image  # noqa: E402


def changelog_time():
    with open(CHANGELOG) as f:
        trailer = [line for line in f if line.startswith(" -- ")][0]
    date = trailer.split("  ", 1)[1].strip()
    return int(subprocess.run(["date", "-d", date, "+%s"], capture_output=True, text=True,
                              check=True).stdout)


@unittest.skipIf(shutil.which("git") is None, "git is not installed")
class EnvironmentTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="velto-reproducible-")
        self.addCleanup(shutil.rmtree, self.work)

    def tree(self, name, with_git):
        tree = os.path.join(self.work, name)
        os.makedirs(os.path.join(tree, "packaging", "deb"))
        shutil.copy(CHANGELOG, os.path.join(tree, "packaging", "deb", "changelog"))
        if with_git:
            env = {**os.environ, "GIT_COMMITTER_DATE": "@1700000000 +0000",
                   "GIT_AUTHOR_DATE": "@1600000000 +0000", "GIT_CONFIG_GLOBAL": "/dev/null"}
            for argv in (["init", "-q"], ["add", "."],
                         ["-c", "user.name=T", "-c", "user.email=t@example.test", "commit", "-qm", "x"]):
                subprocess.run(["git", "-C", tree, *argv], env=env, check=True)
        return tree

    def environment(self, tree, epoch=None):
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        env.update(TZ="Asia/Tokyo", LANG="de_DE.UTF-8")
        if epoch is not None:
            env["SOURCE_DATE_EPOCH"] = epoch
        script = (f'umask 077; source "{REPRODUCIBLE_SH}"; reproducible_environment "$1" || exit 1; '
                  'echo "$SOURCE_DATE_EPOCH $(umask) $TZ $LC_ALL"')
        return subprocess.run(["bash", "-c", script, "bash", tree], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_the_time_and_the_settings(self):
        git_tree = self.tree("git", True)
        plain = self.tree("plain", False)
        # A tree without git data inside someone else's repository takes none of its commits.
        nested = os.path.join(git_tree, "unpacked")
        shutil.copytree(plain, nested)
        cases = [
            ("the caller's", plain, "123", "123"),
            ("the commit's, not the author's", git_tree, None, "1700000000"),
            ("the changelog's without git data", plain, None, str(changelog_time())),
            ("the changelog's in another repository", nested, None, str(changelog_time())),
        ]
        for what, tree, given, expected in cases:
            with self.subTest(what):
                result = self.environment(tree, given)
                self.assertEqual(0, result.returncode, result.stderr)
                self.assertEqual(f"{expected} 0022 UTC C.UTF-8\n", result.stdout)

    def test_a_time_that_is_no_number_fails(self):
        for value in ("12x", "-5", "1.5"):
            with self.subTest(value):
                result = self.environment(self.tree("t" + value, False), value)
                self.assertEqual(1, result.returncode)
                self.assertIn("SOURCE_DATE_EPOCH must be a number", result.stderr)

    def test_prefix_maps_name_the_build_directory_last(self):
        script = f'source "{REPRODUCIBLE_SH}"; prefix_map_flags "$1" "$2"'
        result = subprocess.run(["bash", "-c", script, "bash", "/src/tree/", "/src/tree/build/../b"],
                                capture_output=True, text=True, check=True)
        self.assertEqual("-ffile-prefix-map=/src/tree=. -ffile-prefix-map=/src/tree/b=.\n",
                         result.stdout)


class ImageSettingsTest(unittest.TestCase):
    def test_modes_are_settled(self):
        with tempfile.TemporaryDirectory() as appdir:
            old = os.umask(0o077)
            try:
                os.makedirs(os.path.join(appdir, "usr", "bin"))
                for name, mode in (("program", 0o700), ("data", 0o600), ("group-run", 0o610)):
                    path = os.path.join(appdir, "usr", "bin", name)
                    open(path, "w").close()
                    os.chmod(path, mode)
                os.symlink("program", os.path.join(appdir, "usr", "bin", "link"))
            finally:
                os.umask(old)
            build_image.settle_modes(appdir)
            modes = {os.path.relpath(os.path.join(d, n), appdir): stat.S_IMODE(os.lstat(os.path.join(d, n)).st_mode)
                     for d, dirs, files in os.walk(appdir) for n in dirs + files}
            self.assertEqual({"usr": 0o755, "usr/bin": 0o755, "usr/bin/program": 0o755,
                              "usr/bin/data": 0o644, "usr/bin/group-run": 0o755,
                              "usr/bin/link": 0o777}, modes)
            self.assertEqual(0o755, stat.S_IMODE(os.stat(appdir).st_mode))

    def test_squashfs_times_come_from_the_options(self):
        cases = [({"SOURCE_DATE_EPOCH": "1700000000"}, ["-mkfs-time", "1700000000", "-all-time", "1700000000"]),
                 ({}, [])]
        for given, times in cases:
            with self.subTest(given), unittest.mock.patch.dict(os.environ, given, clear=False):
                if not given:
                    os.environ.pop("SOURCE_DATE_EPOCH", None)
                options, environment = build_image.squashfs_settings()
                self.assertEqual(["-all-root", "-no-xattrs", *times], options)
                self.assertNotIn("SOURCE_DATE_EPOCH", environment)


if __name__ == "__main__":
    unittest.main()
