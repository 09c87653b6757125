"""Signing what tools/package makes, on small packages of the test's own: an application image of the
runtime with a tiny file system, and a Debian package of one file.

The image's signature is checked the way any reader would: this test finds the two sections with
readelf, computes the SHA-256 of the file with them taken as zeros, and asks gpgv whether the
signature the image prints (--appimage-signature) is good for that digest. The package's layout is
checked with ar, its signature with gpgv over the three members. The keys are made for the test in
its own GNUPGHOME. Needs the runtime (VELTO_APPIMAGE_RUNTIME), mksquashfs, gpg, gpgv, readelf, ar
and dpkg-deb."""

import hashlib
import os
import re
import shutil
import subprocess
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
SIGN_IMAGE = os.path.join(SOURCE, "packaging", "appimage", "sign_image.py")
SIGN_DEB = os.path.join(SOURCE, "packaging", "deb", "sign")
SIGNING_SH = os.path.join(SOURCE, "packaging", "signing.sh")
RUNTIME = os.environ.get("VELTO_APPIMAGE_RUNTIME", "")
SECTIONS = {".sha256_sig": 1024, ".sig_key": 8192}

APPRUN = """#!/bin/sh
echo "ran from the image"
"""


def missing_tools(*tools):
    return [tool for tool in tools if not shutil.which(tool)]


def make_key(gnupghome, name):
    """Makes a key without a passphrase; returns its fingerprint."""
    env = {**os.environ, "GNUPGHOME": gnupghome}
    subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
                    f"{name} <{name.lower().replace(' ', '-')}@example.test>"],
                   env=env, check=True, capture_output=True, timeout=120)
    out = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys", name], env=env,
                         check=True, capture_output=True, text=True).stdout
    return re.search(r"^fpr:+([0-9A-F]{40}):", out, re.M).group(1)


def export_keyring(gnupghome, fingerprint, path):
    """A binary keyring of one public key, which gpgv reads with --keyring."""
    with open(path, "wb") as f:
        subprocess.run(["gpg", "--batch", "--export", fingerprint], env={**os.environ, "GNUPGHOME": gnupghome},
                       stdout=f, check=True)
    return path


def gpgv(keyring, signature, data_path):
    return subprocess.run(["gpgv", "--keyring", keyring, signature, data_path], capture_output=True,
                          text=True)


class SigningTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="velto-signing-test-")
        cls.gnupghome = os.path.join(cls.scratch, "gnupg")
        os.mkdir(cls.gnupghome, 0o700)
        cls.env = {**os.environ, "GNUPGHOME": cls.gnupghome}
        cls.signer = make_key(cls.gnupghome, "Test Publisher")
        cls.other = make_key(cls.gnupghome, "Someone Else")
        cls.signer_keyring = export_keyring(cls.gnupghome, cls.signer, os.path.join(cls.scratch, "signer.gpg"))
        cls.other_keyring = export_keyring(cls.gnupghome, cls.other, os.path.join(cls.scratch, "other.gpg"))

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=cls.env, capture_output=True)
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def setUp(self):
        self.work = tempfile.mkdtemp(dir=self.scratch)

    def read(self, path):
        with open(path, "rb") as f:
            return f.read()


def section_ranges(path):
    """{name: (offset, size, type)} of the signature sections, as readelf sees them."""
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True, check=True).stdout
    found = {}
    for m in re.finditer(r"\]\s+(\S+)\s+(\S+)\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)", out):
        if m.group(1) in SECTIONS:
            found[m.group(1)] = (int(m.group(3), 16), int(m.group(4), 16), m.group(2))
    return found


def digest_with_sections_zeroed(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    for offset, size, _ in section_ranges(path).values():
        data[offset:offset + size] = bytes(size)
    return hashlib.sha256(data).hexdigest()


@unittest.skipUnless(RUNTIME and os.path.exists(RUNTIME), "the image runtime was not built")
@unittest.skipIf(missing_tools("mksquashfs", "gpg", "gpgv", "readelf"),
                 f"missing: {missing_tools('mksquashfs', 'gpg', 'gpgv', 'readelf')}")
class ImageSigningTest(SigningTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        appdir = os.path.join(cls.scratch, "AppDir")
        os.makedirs(appdir)
        with open(os.path.join(appdir, "AppRun"), "w") as f:
            f.write(APPRUN)
        os.chmod(os.path.join(appdir, "AppRun"), 0o755)
        with open(os.path.join(appdir, "payload"), "wb") as f:
            f.write(os.urandom(200000))
        squashfs = os.path.join(cls.scratch, "image.squashfs")
        subprocess.run(["mksquashfs", appdir, squashfs, "-root-owned", "-noappend", "-quiet",
                        "-no-progress"], check=True, stdout=subprocess.DEVNULL)
        cls.unsigned = os.path.join(cls.scratch, "unsigned.AppImage")
        with open(cls.unsigned, "wb") as out:
            for part in (RUNTIME, squashfs):
                with open(part, "rb") as f:
                    out.write(f.read())
        os.chmod(cls.unsigned, 0o755)
        cls.offset = os.path.getsize(RUNTIME)

    def image(self, name="test.AppImage"):
        path = os.path.join(self.work, name)
        shutil.copy2(self.unsigned, path)
        return path

    def sign(self, path, key):
        return subprocess.run([SIGN_IMAGE, "--key", key, path], env=self.env, capture_output=True,
                              text=True, timeout=120)

    def printed_signature(self, path):
        result = subprocess.run([path, "--appimage-signature"], capture_output=True, text=True, timeout=30)
        return result.returncode, result.stdout, result.stderr

    def check_signature(self, path, keyring, signature=None):
        """gpgv's verdict on the printed signature (or the one given) over the digest computed
        here."""
        if signature is None:
            code, signature, _ = self.printed_signature(path)
            self.assertEqual(0, code)
        digest_path = os.path.join(self.work, "digest")
        with open(digest_path, "w") as f:
            f.write(digest_with_sections_zeroed(path))
        signature_path = os.path.join(self.work, "signature.asc")
        with open(signature_path, "w") as f:
            f.write(signature)
        return gpgv(keyring, signature_path, digest_path)

    def test_runtime_reserves_zero_filled_sections_with_file_contents(self):
        sections = section_ranges(RUNTIME)
        self.assertEqual(set(SECTIONS), set(sections))
        data = self.read(RUNTIME)
        for name, (offset, size, kind) in sections.items():
            self.assertEqual(("PROGBITS", SECTIONS[name]), (kind, size), name)
            self.assertLess(offset + size, self.offset, name)
            self.assertEqual(bytes(size), data[offset:offset + size], name)

    def test_an_unsigned_image_says_so(self):
        code, out, err = self.printed_signature(self.unsigned)
        self.assertEqual((1, ""), (code, out))
        self.assertIn("not signed", err)
        help_text = subprocess.run([self.unsigned, "--appimage-help"], capture_output=True, text=True).stdout
        self.assertIn("--appimage-signature", help_text)

    def test_signed_image_carries_a_signature_gpgv_accepts_for_the_digest(self):
        path = self.image()
        result = self.sign(path, self.signer)
        self.assertEqual(0, result.returncode, result.stderr)
        code, signature, _ = self.printed_signature(path)
        self.assertEqual(0, code)
        self.assertTrue(signature.startswith("-----BEGIN PGP SIGNATURE-----"), signature)
        self.assertEqual(0, self.check_signature(path, self.signer_keyring).returncode,
                         self.check_signature(path, self.signer_keyring).stderr)
        self.assertNotEqual(0, self.check_signature(path, self.other_keyring).returncode)
        # Only the two sections changed: the digest is the unsigned image's.
        self.assertEqual(digest_with_sections_zeroed(self.unsigned), digest_with_sections_zeroed(path))
        data, before = self.read(path), self.read(self.unsigned)
        sections = section_ranges(path)
        for offset, size, _ in sections.values():
            data = data[:offset] + bytes(size) + data[offset + size:]
        self.assertEqual(before, data)
        # The printed text is the section's, up to its padding.
        offset, size, _ = sections[".sha256_sig"]
        stored = self.read(path)[offset:offset + size]
        self.assertEqual(signature.encode(), stored.rstrip(b"\0"))
        # The key section names the signer.
        offset, size, _ = sections[".sig_key"]
        key = self.read(path)[offset:offset + size].rstrip(b"\0")
        self.assertTrue(key.startswith(b"-----BEGIN PGP PUBLIC KEY BLOCK-----"))
        shown = subprocess.run(["gpg", "--batch", "--with-colons", "--import-options", "show-only",
                                "--import"], input=key, env=self.env, capture_output=True).stdout.decode()
        self.assertIn(self.signer, shown)
        # And the image still runs.
        ran = subprocess.run([path], env={**os.environ, "APPIMAGE_EXTRACT_AND_RUN": "1"},
                             capture_output=True, text=True, timeout=60)
        self.assertEqual((0, "ran from the image\n"), (ran.returncode, ran.stdout), ran.stderr)

    def test_signing_again_replaces_the_signature(self):
        path = self.image()
        self.assertEqual(0, self.sign(path, self.signer).returncode)
        self.assertEqual(0, self.sign(path, self.other).returncode)
        self.assertEqual(0, self.check_signature(path, self.other_keyring).returncode)
        self.assertNotEqual(0, self.check_signature(path, self.signer_keyring).returncode)

    def test_a_changed_byte_breaks_the_signature(self):
        for where in ("squashfs", "runtime code"):
            with self.subTest(where):
                path = self.image(f"{where.replace(' ', '-')}.AppImage")
                self.assertEqual(0, self.sign(path, self.signer).returncode)
                # Printed before the change: a changed runtime may no longer run at all.
                code, signature, _ = self.printed_signature(path)
                self.assertEqual(0, code)
                at = self.offset + 1000 if where == "squashfs" else 0x2000
                with open(path, "r+b") as f:
                    f.seek(at)
                    byte = f.read(1)
                    f.seek(at)
                    f.write(bytes([byte[0] ^ 0x01]))
                self.assertNotEqual(
                    0, self.check_signature(path, self.signer_keyring, signature).returncode)

    def test_signing_fails_without_touching_the_file(self):
        plain_elf = os.path.join(self.work, "plain")
        shutil.copy2(shutil.which("true"), plain_elf)
        not_elf = os.path.join(self.work, "text")
        with open(not_elf, "w") as f:
            f.write("not an image\n")
        cases = [
            ("a key gpg does not have", self.image(), "0123456789ABCDEF0123456789ABCDEF01234567", "gpg"),
            ("an ELF file without the sections", plain_elf, self.signer, "no .sha256_sig"),
            ("not an ELF file", not_elf, self.signer, "not a 64-bit"),
        ]
        for what, path, key, message in cases:
            with self.subTest(what):
                before = self.read(path)
                result = self.sign(path, key)
                self.assertNotEqual(0, result.returncode)
                self.assertIn(message, result.stderr)
                self.assertEqual(before, self.read(path))


@unittest.skipIf(missing_tools("gpg", "gpgv", "ar", "dpkg-deb"),
                 f"missing: {missing_tools('gpg', 'gpgv', 'ar', 'dpkg-deb')}")
class DebSigningTest(SigningTestCase):
    def package(self):
        work = tempfile.mkdtemp(dir=self.work)
        root = os.path.join(work, "root")
        os.makedirs(os.path.join(root, "DEBIAN"))
        os.makedirs(os.path.join(root, "usr", "share", "velto-probe"))
        with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
            f.write("Package: velto-probe\nVersion: 1.0\nArchitecture: all\n"
                    "Maintainer: Test <test@example.test>\nDescription: a package to sign\n")
        with open(os.path.join(root, "usr", "share", "velto-probe", "data"), "wb") as f:
            f.write(os.urandom(5000))
        deb = os.path.join(work, "velto-probe_1.0_all.deb")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", root, deb], check=True,
                       stdout=subprocess.DEVNULL)
        return deb

    def sign(self, deb, key):
        return subprocess.run([SIGN_DEB, deb, key], env=self.env, capture_output=True, text=True,
                              timeout=120)

    def members(self, deb):
        return subprocess.run(["ar", "t", deb], capture_output=True, text=True, check=True).stdout.split()

    def member(self, deb, name):
        return subprocess.run(["ar", "p", deb, name], capture_output=True, check=True).stdout

    def verdict(self, deb, keyring):
        names = self.members(deb)
        signed = os.path.join(self.work, "signed-part")
        with open(signed, "wb") as f:
            for name in names[:3]:
                f.write(self.member(deb, name))
        signature = os.path.join(self.work, "origin.asc")
        with open(signature, "wb") as f:
            f.write(self.member(deb, "_gpgorigin"))
        return gpgv(keyring, signature, signed)

    def test_signed_package_has_an_origin_signature_after_its_members(self):
        deb = self.package()
        result = self.sign(deb, self.signer)
        self.assertEqual(0, result.returncode, result.stderr)
        names = self.members(deb)
        self.assertEqual(4, len(names), names)
        self.assertEqual("debian-binary", names[0])
        self.assertRegex(names[1], r"^control\.tar\.(xz|zst|gz)$")
        self.assertRegex(names[2], r"^data\.tar\.(xz|zst|gz)$")
        self.assertEqual("_gpgorigin", names[3])
        self.assertTrue(self.member(deb, "_gpgorigin").startswith(b"-----BEGIN PGP SIGNATURE-----"))
        verdict = self.verdict(deb, self.signer_keyring)
        self.assertEqual(0, verdict.returncode, verdict.stderr)
        self.assertNotEqual(0, self.verdict(deb, self.other_keyring).returncode)
        # dpkg still reads it.
        info = subprocess.run(["dpkg-deb", "--field", deb, "Package"], capture_output=True, text=True)
        self.assertEqual((0, "velto-probe\n"), (info.returncode, info.stdout), info.stderr)

    def test_signing_again_replaces_the_signature(self):
        deb = self.package()
        self.assertEqual(0, self.sign(deb, self.signer).returncode)
        self.assertEqual(0, self.sign(deb, self.other).returncode)
        self.assertEqual(["debian-binary", "_gpgorigin"], [n for n in self.members(deb)
                                                         if n in ("debian-binary", "_gpgorigin")])
        self.assertEqual(0, self.verdict(deb, self.other_keyring).returncode)
        self.assertNotEqual(0, self.verdict(deb, self.signer_keyring).returncode)

    def test_a_failed_signing_leaves_the_package_as_it_was(self):
        for signed_before in (False, True):
            with self.subTest(signed_before=signed_before):
                deb = self.package()
                if signed_before:
                    self.assertEqual(0, self.sign(deb, self.signer).returncode)
                before = self.read(deb)
                result = self.sign(deb, "0123456789ABCDEF0123456789ABCDEF01234567")
                self.assertNotEqual(0, result.returncode)
                self.assertEqual(before, self.read(deb))

    def test_refuses_what_is_not_a_package(self):
        odd = os.path.join(self.work, "odd.deb")
        other = os.path.join(self.work, "member")
        with open(other, "w") as f:
            f.write("x\n")
        subprocess.run(["ar", "qc", odd, other], check=True)
        before = self.read(odd)
        result = self.sign(odd, self.signer)
        self.assertNotEqual(0, result.returncode)
        self.assertIn("not a Debian package", result.stderr)
        self.assertEqual(before, self.read(odd))


@unittest.skipIf(missing_tools("gpg", "bash"), "gpg missing")
class TrustRootSettingTest(SigningTestCase):
    """What tools/package gives the build as the program's update signing keys."""

    def call(self, *arguments):
        script = f'source "{SIGNING_SH}"; update_keys_setting "$@"'
        return subprocess.run(["bash", "-c", script, "bash", *arguments], env=self.env,
                              capture_output=True, text=True)

    def test_settings(self):
        build = os.path.join(self.work, "build")
        exported = os.path.join(build, "update-signing-keys.asc")
        cases = [
            ("signed: the signer's key", [build, self.signer], f"-DVELTO_UPDATE_SIGNING_KEYS={exported}\n"),
            ("signed, with keys of the user's", [build, self.signer, "-DX=1",
                                                  "-DVELTO_UPDATE_SIGNING_KEYS=/keys.asc"], ""),
            ("unsigned, with keys of the user's", [build, "", "-DVELTO_UPDATE_SIGNING_KEYS:FILEPATH=/k"], ""),
            ("unsigned: none, replacing a cached one", [build, ""], "-DVELTO_UPDATE_SIGNING_KEYS=\n"),
        ]
        for what, arguments, expected in cases:
            with self.subTest(what):
                result = self.call(*arguments)
                self.assertEqual((0, expected), (result.returncode, result.stdout), result.stderr)
        exported_key = subprocess.run(["gpg", "--batch", "--with-colons", "--import-options", "show-only",
                                       "--import", exported], env=self.env, capture_output=True,
                                      text=True).stdout
        self.assertIn(self.signer, exported_key)
        self.assertNotIn(self.other, exported_key)
        # The same key again leaves the file as it was, so the build compiles nothing anew.
        before = os.stat(exported).st_mtime_ns
        self.assertEqual(0, self.call(build, self.signer).returncode)
        self.assertEqual(before, os.stat(exported).st_mtime_ns)

    def test_an_unknown_key_fails(self):
        result = self.call(os.path.join(self.work, "build"), "0123456789ABCDEF0123456789ABCDEF01234567")
        self.assertNotEqual(0, result.returncode)
        self.assertIn("no public key", result.stderr)

    def test_unsigned_packaging_says_updates_install_unchecked(self):
        script = f'source "{SIGNING_SH}"; signing_notice "$@"'
        cases = [("", "-DVELTO_UPDATE_SIGNING_KEYS=", 1), (self.signer, "-DVELTO_UPDATE_SIGNING_KEYS=/k", 0),
                 ("", "", 0)]
        for key, setting, lines in cases:
            with self.subTest(key=key, setting=setting):
                err = subprocess.run(["bash", "-c", script, "bash", key, setting], capture_output=True,
                                     text=True).stderr
                self.assertEqual(lines, len(err.splitlines()), err)
                if lines:
                    self.assertIn("install updates unchecked", err)


if __name__ == "__main__":
    unittest.main()
