"""Signed updates for the tests, made as a publisher makes them: keys of the tests' own (a
"publisher" whose public key the `app-signed` variant is built with, and an "other" signer), an
application image whose runtime carries the two signature sections, and a Debian package with an
origin signature member. Only the real tools are used (gpg, objcopy, dpkg-deb, ar, sha256 of
hashlib), none of the shell's code.

The keys are made once into the tests' cache directory (under a lock), so that the variant built
with them and the tests that sign agree; signing works on a private copy of that keyring home,
whose agent is ended afterwards."""

import fcntl
import hashlib
import os
import shutil
import subprocess
import tempfile

from . import shell

PUBLISHER = "publisher@example.test"
OTHER = "other@example.test"
SIGNATURE_SECTION = ".sha256_sig"
KEY_SECTION = ".sig_key"
SIGNATURE_SIZE = 1024
KEY_SIZE = 8192
# Where the variant finds the publisher's key in the tree it is built from (an overlay file).
KEYS_IN_TREE = "update-signing-keys.asc"

_GPG_BATCH = ["--batch", "--quiet", "--yes", "--passphrase", "", "--pinentry-mode", "loopback"]


def _keys_dir():
    return os.path.join(shell.cache_dir(), "update-signing")


def _run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, **kwargs).stdout


def _gpg(home, *args):
    return _run(["gpg", "--homedir", home] + _GPG_BATCH + list(args))


def _kill_agent(home):
    subprocess.run(["gpgconf", "--homedir", home, "--kill", "gpg-agent"],
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def keys():
    """{"publisher": armored public key, "other": ...}, made on first use."""
    directory = _keys_dir()
    os.makedirs(shell.cache_dir(), exist_ok=True)
    with open(os.path.join(shell.cache_dir(), "update-signing.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        done = os.path.join(directory, "done")
        if not os.path.exists(done):
            shutil.rmtree(directory, ignore_errors=True)
            home = os.path.join(directory, "home")
            os.makedirs(home, mode=0o700)
            for user in (PUBLISHER, OTHER):
                _gpg(home, "--quick-gen-key", f"Test <{user}>", "ed25519", "sign", "never")
                with open(os.path.join(directory, user + ".asc"), "wb") as f:
                    f.write(_gpg(home, "--armor", "--export", user))
            _kill_agent(home)
            open(done, "w").close()
    result = {}
    for name, user in (("publisher", PUBLISHER), ("other", OTHER)):
        with open(os.path.join(directory, user + ".asc"), "rb") as f:
            result[name] = f.read()
    return result


def variant_overlay():
    """The overlay of the `app-signed` variant: the publisher's key in the tree."""
    return {KEYS_IN_TREE: keys()["publisher"]}


class Signer:
    """Signs with the tests' keys from a private copy of their keyring home."""

    def __init__(self):
        keys()
        self._root = tempfile.mkdtemp(prefix="velto-e2e-signer-")
        self._home = os.path.join(self._root, "home")
        shutil.copytree(os.path.join(_keys_dir(), "home"), self._home,
                        ignore=shutil.ignore_patterns("S.*"))
        os.chmod(self._home, 0o700)

    def close(self):
        _kill_agent(self._home)
        shutil.rmtree(self._root, ignore_errors=True)

    def sign(self, data, signer=PUBLISHER):
        """An armored detached signature of `data` (bytes)."""
        path = os.path.join(self._root, "to-sign")
        with open(path, "wb") as f:
            f.write(data)
        return _gpg(self._home, "--armor", "--detach-sign", "--local-user", signer,
                    "--output", "-", path)


def _unique(data, marker):
    at = data.find(marker)
    assert at >= 0 and data.find(marker, at + 1) < 0, "section marker not found once"
    return at


class Image:
    """An application image: `program` (an ELF file) given the two sections by objcopy, then a
    payload appended. `bytes` is the file; the sections' places are found by their marker bytes
    and zeroed, as an unsigned image has them."""

    def __init__(self, work, program, payload):
        markers = {SIGNATURE_SECTION: b"S" * SIGNATURE_SIZE, KEY_SECTION: b"K" * KEY_SIZE}
        argv = ["objcopy"]
        for section, marker in markers.items():
            path = os.path.join(work, section.strip(".") + ".marker")
            with open(path, "wb") as f:
                f.write(marker)
            argv += ["--add-section", f"{section}={path}"]
        out = os.path.join(work, "image.elf")
        _run(argv + [program, out])
        with open(out, "rb") as f:
            data = bytearray(f.read())
        self.signature_offset = _unique(data, markers[SIGNATURE_SECTION])
        self.key_offset = _unique(data, markers[KEY_SECTION])
        data[self.signature_offset:self.signature_offset + SIGNATURE_SIZE] = bytes(SIGNATURE_SIZE)
        data[self.key_offset:self.key_offset + KEY_SIZE] = bytes(KEY_SIZE)
        self.payload_offset = len(data)
        self.bytes = bytes(data + payload)

    def zeroed_digest(self):
        """The hex SHA-256 with both sections as zeros (the image is kept unsigned until signed)."""
        data = bytearray(self.bytes)
        data[self.signature_offset:self.signature_offset + SIGNATURE_SIZE] = bytes(SIGNATURE_SIZE)
        data[self.key_offset:self.key_offset + KEY_SIZE] = bytes(KEY_SIZE)
        return hashlib.sha256(bytes(data)).hexdigest().encode()

    def signed(self, signer, key, by=PUBLISHER):
        """The image with a signature by `by` in its section and `key` in the other."""
        signature = signer.sign(self.zeroed_digest(), by)
        assert len(signature) <= SIGNATURE_SIZE and len(key) <= KEY_SIZE
        data = bytearray(self.bytes)
        data[self.signature_offset:self.signature_offset + len(signature)] = signature
        data[self.key_offset:self.key_offset + len(key)] = key
        return bytes(data)


def image_payload(work, version, identifier="io.velto.desktop.wallet", size=300000):
    """What follows an image's runtime: a squashfs (mksquashfs) with the desktop entry that names
    the application and its version at its root, and `size` random bytes in a file of their own."""
    tree = os.path.join(work, "squashfs-tree")
    os.makedirs(tree)
    with open(os.path.join(tree, identifier + ".desktop"), "w") as f:
        f.write(f"[Desktop Entry]\nType=Application\nName=Fixture\nExec=fixture\n"
                f"X-AppImage-Version={version}\n")
    with open(os.path.join(tree, "payload"), "wb") as f:
        f.write(os.urandom(size))
    out = os.path.join(work, "payload.squashfs")
    _run(["mksquashfs", tree, out, "-root-owned", "-noappend", "-quiet", "-no-progress"])
    with open(out, "rb") as f:
        return f.read()


def package(work, name="velto-fixture"):
    """(package bytes, the signed data) of a small package built by dpkg-deb, without signature."""
    root = os.path.join(work, "package-root")
    os.makedirs(os.path.join(root, "DEBIAN"))
    os.makedirs(os.path.join(root, "usr", "share", "doc", name))
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(f"Package: {name}\nVersion: 2.0\nArchitecture: all\n"
                "Maintainer: Test <test@example.test>\nDescription: a test package\n")
    with open(os.path.join(root, "usr", "share", "doc", name, "text"), "wb") as f:
        f.write(os.urandom(20000))
    os.chmod(root, 0o755)
    out = os.path.join(work, "package.deb")
    _run(["dpkg-deb", "--root-owner-group", "--build", root, out])
    members = _run(["ar", "t", out]).decode().split()
    signed_data = b"".join(_run(["ar", "p", out, member]) for member in members)
    with open(out, "rb") as f:
        return f.read(), signed_data


def with_origin_signature(work, package_bytes, signature):
    """The package with an `_gpgorigin` member appended by ar."""
    out = os.path.join(work, "signed.deb")
    with open(out, "wb") as f:
        f.write(package_bytes)
    member = os.path.join(work, "_gpgorigin")
    with open(member, "wb") as f:
        f.write(signature)
    _run(["ar", "q", out, member])
    with open(out, "rb") as f:
        return f.read()
