"""A release, checked as its users and a rebuilder check it.

The release is the one build_signed.py made with tools/package release, signed by the tests'
publisher key (VELTO_APPIMAGE_SIGNING_DIR). Its users check SHA256SUMS with sha256sum and the
signed list with gpgv; its build-info file names the engine's library with the installed version.
A rebuilder builds both packages again from a copy of the sources in another directory, as another
user with a HOME of its own and on another host name (when the tests run as root), in another time
zone and locale, with another umask and fewer cores, both at once, unsigned, with the release's trust root and
SOURCE_DATE_EPOCH; tools/package compare must find each the same as the published one apart from
the signatures (and where not, diffoscope shows where), and must find one changed byte."""

import ctypes
import json
import os
import pwd
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.realpath(os.path.join(HERE, "..", ".."))
PACKAGE = os.path.join(SOURCE, "tools", "package")
sys.path.insert(0, os.path.join(SOURCE, "packaging", "appimage"))
import sign_image  # noqa: E402

SIGNING_DIR = os.environ.get("VELTO_APPIMAGE_SIGNING_DIR", "")
# Where the release was built (DIR/deb, DIR/appimage).
BUILD_DIR = os.environ.get("VELTO_RELEASE_BUILD_DIR", "")
IMAGE_NAME = "Velto-wallet-1.0.0-x86_64.AppImage"
ENGINE_PACKAGE = "libwebkit2gtk-4.1-0"
BUILD_TIMEOUT = 3000
CLONE_NEWUTS = 0x04000000


def read(path):
    with open(path) as f:
        return f.read()


def release_file(suffix):
    names = [n for n in os.listdir(SIGNING_DIR) if n.endswith(suffix)]
    if len(names) != 1:
        raise AssertionError(f"the release has {len(names)} files *{suffix}: {names}")
    return os.path.join(SIGNING_DIR, names[0])


def missing():
    for tool in ("sha256sum", "gpg", "gpgv", "ar", "dpkg-query"):
        if not shutil.which(tool):
            return f"{tool} is not installed"
    if not os.path.exists(os.path.join(SIGNING_DIR, "SHA256SUMS")):
        return "no release of the tests (VELTO_APPIMAGE_SIGNING_DIR, made by build_signed.py)"
    return None


def fields(path):
    """The fields of a control file: name -> value, continuation lines joined by new lines."""
    found, name = {}, None
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith(" ") and name:
                found[name] += ("\n" if found[name] else "") + line[1:]
            elif ":" in line:
                name, value = line.split(":", 1)
                found[name] = value.strip()
    return found


def compare(published, rebuilt):
    return subprocess.run([PACKAGE, "compare", published, rebuilt], capture_output=True,
                          text=True, timeout=600)


def publisher(*arguments, **kwargs):
    env = {**os.environ, "GNUPGHOME": os.path.join(SIGNING_DIR, "gnupg")}
    return subprocess.run(arguments, env=env, capture_output=True, timeout=300, **kwargs)


def changed_copy(path, directory, offset):
    """A copy of path with the byte at offset changed."""
    copy = os.path.join(directory, os.path.basename(path))
    shutil.copyfile(path, copy)
    with open(copy, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x01]))
    return copy


def squashfs_offset(image):
    """Where the image's file system begins: after the runtime's section header table."""
    with open(image, "rb") as f:
        header = f.read(64)
    shoff = int.from_bytes(header[0x28:0x30], "little")
    return shoff + int.from_bytes(header[0x3A:0x3C], "little") * int.from_bytes(header[0x3C:0x3E], "little")


@unittest.skipIf(missing(), missing())
class ReleaseTest(unittest.TestCase):
    def test_the_checksums_check(self):
        listed = read(os.path.join(SIGNING_DIR, "SHA256SUMS"))
        for suffix in (".deb", ".AppImage", ".buildinfo", "update-signing-keys.asc"):
            self.assertIn(os.path.basename(release_file(suffix)), listed)
        result = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"],
                                cwd=SIGNING_DIR, capture_output=True, text=True, timeout=300)
        self.assertEqual(0, result.returncode, result.stdout + result.stderr)

    def test_the_signed_list_verifies_with_the_publishers_key(self):
        fingerprint = json.loads(read(os.path.join(SIGNING_DIR, "signed.json")))["publisher"]
        with tempfile.TemporaryDirectory() as work:
            keyring = os.path.join(work, "publisher.gpg")
            with open(keyring, "wb") as f:
                f.write(publisher("gpg", "--batch", "--export", fingerprint, check=True).stdout)
            listed = os.path.join(SIGNING_DIR, "SHA256SUMS")
            signature = os.path.join(SIGNING_DIR, "SHA256SUMS.asc")
            good = subprocess.run(["gpgv", "--keyring", keyring, signature, listed],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(0, good.returncode, good.stderr)
            other = os.path.join(work, "SHA256SUMS")
            with open(other, "w") as f:
                f.write(read(listed) + "0" * 64 + "  extra\n")
            bad = subprocess.run(["gpgv", "--keyring", keyring, signature, other],
                                 capture_output=True, text=True, timeout=120)
            self.assertNotEqual(0, bad.returncode, "a changed list verified")

    def test_the_build_info_names_the_engine_with_its_version(self):
        version = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", ENGINE_PACKAGE],
                                 capture_output=True, text=True, check=True).stdout
        info = fields(release_file(".buildinfo"))
        bundled = info["Bundled-Packages"].split("\n")
        self.assertIn(f"{ENGINE_PACKAGE} (= {version}),", bundled + [b + "," for b in bundled])
        build = info["Installed-Build-Depends"]
        for package in ("cmake", "squashfs-tools", "dpkg-dev", "libwebkit2gtk-4.1-dev"):
            self.assertIn(f"\n{package} (= ", "\n" + build)
        self.assertTrue(info["Source-Date-Epoch"].isdigit())
        self.assertIn("-DVELTO_APP_HOST=app.example.test", info["Build-Settings"].split("\n"))

    @unittest.skipUnless(os.path.isdir(BUILD_DIR), "the release's build directory is not known")
    def test_nothing_shipped_names_a_source_or_build_directory(self):
        """No RPATH of the build tree, no __FILE__ or debug path: in the Debian package's files and
        in the tree the image was packed from."""
        with tempfile.TemporaryDirectory() as work:
            subprocess.run(["dpkg-deb", "-x", release_file(".deb"), work], check=True, timeout=300)
            trees = [work, os.path.join(BUILD_DIR, "appimage", "AppDir")]
            needles = [SOURCE.encode(), os.path.realpath(BUILD_DIR).encode()]
            found = []
            for tree in trees:
                for dirpath, _, filenames in os.walk(tree):
                    for name in filenames:
                        path = os.path.join(dirpath, name)
                        if os.path.islink(path):
                            continue
                        with open(path, "rb") as f:
                            data = f.read()
                        found += [f"{path}: {n.decode()}" for n in needles if n in data]
            self.assertEqual([], found)
            dynamic = subprocess.run(["readelf", "-dW", os.path.join(work, "usr", "bin", "velto-wallet")],
                                     capture_output=True, text=True, check=True).stdout
            self.assertNotIn("PATH", dynamic)

    def test_compare_finds_one_changed_byte_and_passes_over_signatures(self):
        image, deb = os.path.join(SIGNING_DIR, IMAGE_NAME), release_file(".deb")
        sections = sign_image.signature_sections(image)
        start = squashfs_offset(image)
        size = os.path.getsize(image)
        deb_size = os.path.getsize(deb)
        # The data member is the largest and lies in the middle; the signature member is last.
        cases = [
            ("image: file system", image, start + (size - start) // 2, "file system"),
            ("image: runtime", image, 0x40 + 3, "runtime"),
            ("image: signature", image, sections[".sha256_sig"][0] + 5, None),
            ("image: signer's key", image, sections[".sig_key"][0] + 5, None),
            ("deb: data", deb, deb_size // 2, "data.tar"),
            ("deb: signature", deb, deb_size - 100, None),
        ]
        for name, published, offset, where in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                result = compare(changed_copy(published, work, offset), published)
                lines = result.stdout.strip().splitlines()
                self.assertEqual(1, len(lines), result.stdout + result.stderr)
                if where is None:
                    self.assertEqual(0, result.returncode, result.stdout + result.stderr)
                else:
                    self.assertEqual(1, result.returncode, result.stdout + result.stderr)
                    self.assertIn(where, lines[0])


@unittest.skipIf(missing(), missing())
class RebuildTest(unittest.TestCase):
    """Both packages built again, as a rebuilder would, and compared with the published ones."""

    @classmethod
    def setUpClass(cls):
        info = fields(release_file(".buildinfo"))
        cls.work = tempfile.mkdtemp(prefix="velto-rebuild-", dir="/var/tmp")
        os.chmod(cls.work, 0o755)
        source = os.path.join(cls.work, "elsewhere", "source")
        home = os.path.join(cls.work, "home")
        out = os.path.join(cls.work, "out")
        for directory in (source, home, out, os.path.join(cls.work, "tmp")):
            os.makedirs(directory)
        # The tree without its build directories (each holds a CMakeCache.txt), git data and packages.
        reader = subprocess.Popen(["tar", "-C", SOURCE, "--exclude-tag-all=CMakeCache.txt",
                                   "--exclude=./.git", "--exclude=./dist",
                                   "--exclude=./compile_commands.json", "-cf", "-", "."],
                                  stdout=subprocess.PIPE)
        writer = subprocess.run(["tar", "-C", source, "-xf", "-"], stdin=reader.stdout, timeout=600)
        reader.stdout.close()
        assert reader.wait() == 0 and writer.returncode == 0, "copying the sources failed"
        keys = os.path.join(cls.work, "publisher-keys.asc")
        shutil.copyfile(release_file("update-signing-keys.asc"), keys)
        settings = [s for s in info["Build-Settings"].split("\n") if s]
        settings.append(f"-DVELTO_UPDATE_SIGNING_KEYS={keys}")

        user = None
        if os.geteuid() == 0:
            user = pwd.getpwnam("nobody")
            for dirpath, dirnames, filenames in os.walk(cls.work):
                for name in [dirpath] + [os.path.join(dirpath, n) for n in dirnames + filenames]:
                    os.lchown(name, user.pw_uid, user.pw_gid)
        cores = sorted(os.sched_getaffinity(0))
        half = max(1, len(cores) // 2)
        env = {name: value for name, value in os.environ.items()
               if name not in ("GNUPGHOME", "LC_ALL", "LANGUAGE", "MAKEFLAGS", "SOURCE_DATE_EPOCH")}
        env.update(HOME=home, TZ="Pacific/Kiritimati", LANG="de_DE.UTF-8",
                   TMPDIR=os.path.join(cls.work, "tmp"),
                   SOURCE_DATE_EPOCH=info["Source-Date-Epoch"])
        if user:
            env.update(USER=user.pw_name, LOGNAME=user.pw_name)

        def as_rebuilder(cpus):
            def start():
                os.umask(0o077)
                os.sched_setaffinity(0, cpus)
                if user:
                    # Another host name too, where the system lets root have one of its own.
                    libc = ctypes.CDLL(None, use_errno=True)
                    if libc.unshare(CLONE_NEWUTS) == 0:
                        libc.sethostname(b"rebuilder", len(b"rebuilder"))
                    os.setgroups([])
                    os.setgid(user.pw_gid)
                    os.setuid(user.pw_uid)
            return start

        package = os.path.join(source, "tools", "package")
        cls.rebuilt = {"image": os.path.join(out, IMAGE_NAME)}
        builds = {
            "image": ([package, "appimage", "--build-dir", os.path.join(cls.work, "build-image"),
                       "--output", cls.rebuilt["image"], *settings], set(cores[:half])),
            "deb": ([package, "deb", "--build-dir", os.path.join(cls.work, "build-deb"),
                     "--output-dir", out, *settings], set(cores[half:] or cores)),
        }
        running = {}
        for name, (argv, cpus) in builds.items():
            log = open(os.path.join(cls.work, name + ".log"), "w")
            running[name] = (subprocess.Popen(argv, cwd=cls.work, env=env, stdin=subprocess.DEVNULL,
                                              stdout=log, stderr=subprocess.STDOUT,
                                              preexec_fn=as_rebuilder(cpus)), log)
        failed = []
        for name, (process, log) in running.items():
            try:
                code = process.wait(timeout=BUILD_TIMEOUT)
            except subprocess.TimeoutExpired:
                process.kill()
                code = process.wait()
            log.close()
            if code != 0:
                failed.append(name + ":\n" + read(log.name)[-4000:])
        if failed:
            raise AssertionError("the rebuild failed (kept in " + cls.work + "):\n" + "\n".join(failed))
        debs = [n for n in os.listdir(out) if n.endswith(".deb")]
        cls.rebuilt["deb"] = os.path.join(out, debs[0])
        cls.keep = False

    @classmethod
    def tearDownClass(cls):
        if not cls.keep:
            shutil.rmtree(cls.work, ignore_errors=True)
        else:
            print(f"the rebuild is kept in {cls.work}")

    def check_same(self, published, rebuilt, explain):
        result = compare(published, rebuilt)
        if result.returncode != 0:
            type(self).keep = True
            self.fail(result.stdout + result.stderr + explain(published, rebuilt))
        self.assertEqual(1, len(result.stdout.strip().splitlines()), result.stdout)

    def test_the_image_is_the_published_one(self):
        self.check_same(os.path.join(SIGNING_DIR, IMAGE_NAME), self.rebuilt["image"], self.explain_images)

    def test_the_package_is_the_published_one(self):
        self.check_same(release_file(".deb"), self.rebuilt["deb"], self.diffoscope)

    def diffoscope(self, published, rebuilt, *options):
        if not shutil.which("diffoscope"):
            return "\n(diffoscope is not installed: package diffoscope-minimal)"
        # Bounded: it stops going into further archives after 10 minutes.
        try:
            result = subprocess.run(["diffoscope", "--no-progress", "--timeout", "600",
                                     "--max-text-report-size", "200000", *options,
                                     "--text", "-", published, rebuilt],
                                    capture_output=True, text=True, timeout=1200)
        except subprocess.TimeoutExpired:
            return "\ndiffoscope took more than 20 minutes"
        lines = (result.stdout + result.stderr).splitlines()
        shown = lines[:300] + ([f"... ({len(lines) - 300} lines more)"] if len(lines) > 300 else [])
        return "\ndiffoscope " + os.path.basename(published) + ":\n" + "\n".join(shown)

    def explain_images(self, published, rebuilt):
        """Where two images differ, by diffoscope: on their runtimes (signature sections zeroed)
        when those differ, and on their file systems, unpacked, when those do."""
        parts = {}
        for label, path in (("published", published), ("rebuilt", rebuilt)):
            with open(path, "rb") as f:
                data = bytearray(f.read())
            for offset, length in sign_image.signature_sections(path).values():
                data[offset:offset + length] = bytes(length)
            base = os.path.join(self.work, "explain", label)
            os.makedirs(base, exist_ok=True)
            start = squashfs_offset(path)
            for name, piece in (("runtime", data[:start]), ("image.squashfs", data[start:])):
                with open(os.path.join(base, name), "wb") as f:
                    f.write(piece)
            parts[label] = base, bytes(data[:start]), bytes(data[start:])
        (published_dir, *published_parts), (rebuilt_dir, *rebuilt_parts) = parts.values()
        report = ""
        if published_parts[0] != rebuilt_parts[0]:
            report += self.diffoscope(os.path.join(published_dir, "runtime"),
                                      os.path.join(rebuilt_dir, "runtime"))
        if published_parts[1] != rebuilt_parts[1]:
            for base in (published_dir, rebuilt_dir):
                subprocess.run(["unsquashfs", "-no-progress", "-no-xattrs", "-d",
                                os.path.join(base, "tree"), os.path.join(base, "image.squashfs")],
                               stdout=subprocess.DEVNULL, timeout=600)
            report += self.diffoscope(os.path.join(published_dir, "tree"),
                                      os.path.join(rebuilt_dir, "tree"),
                                      "--exclude-directory-metadata=no")
        return report

if __name__ == "__main__":
    unittest.main()
