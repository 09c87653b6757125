"""Builds the signed packages for the tests of signed updates.

    build_signed.py --dir DIR --build-dir DIR [-DNAME=VALUE ...]

Makes a new GNUPGHOME in DIR/gnupg with two keys without a passphrase, the publisher's and another,
and has tools/package release build DIR/Velto-wallet-1.0.0-x86_64.AppImage and a Debian package in
DIR, both signed by the publisher's key, which the program gets as its trust root for updates
(build directories BUILD-DIR/appimage and BUILD-DIR/deb), with the release's SHA256SUMS,
SHA256SUMS.asc, build-info file and update-signing-keys.asc. DIR/signed.json names the
fingerprints and the package."""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "..", "..", "tools", "package")
IMAGE_NAME = "Velto-wallet-1.0.0-x86_64.AppImage"
KEYS = {"publisher": "Velto Test Publisher <publisher@example.test>",
        "other": "Someone Else <someone@example.test>"}


def make_key(env, user_id):
    subprocess.run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key", user_id], env=env,
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=120)
    out = subprocess.run(["gpg", "--batch", "--with-colons", "--list-secret-keys", user_id], env=env,
                         check=True, capture_output=True, text=True).stdout
    return re.search(r"^fpr:+([0-9A-F]{40}):", out, re.M).group(1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--build-dir", required=True)
    arguments, settings = parser.parse_known_args()
    if any(not s.startswith("-D") for s in settings):
        parser.error("only -D settings may follow")
    arguments.dir, arguments.build_dir = map(os.path.abspath, (arguments.dir, arguments.build_dir))
    # The build directories are shared with build_versions.py, which builds other versions in them.
    settings = [s for s in settings if not s.startswith("-DVELTO_VERSION=")] + ["-DVELTO_VERSION=1.0.0"]
    gnupghome = os.path.join(arguments.dir, "gnupg")
    env = {**os.environ, "GNUPGHOME": gnupghome}
    if os.path.isdir(gnupghome):
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)
    shutil.rmtree(arguments.dir, ignore_errors=True)
    os.makedirs(gnupghome, mode=0o700)
    keys = {name: make_key(env, user_id) for name, user_id in KEYS.items()}
    try:
        # A release, as a publisher makes one: both packages, their checksums signed, the build-info
        # file and the trust root (update-signing-keys.asc), in DIR.
        release = subprocess.run([PACKAGE, "release", "--sign", keys["publisher"],
                                  "--build-dir", arguments.build_dir, "--output-dir", arguments.dir,
                                  *settings], env=env, stdout=subprocess.PIPE, text=True)
        if release.returncode != 0:
            sys.exit("build_signed: tools/package release failed")
        debs = [line for line in release.stdout.splitlines() if line.endswith(".deb")]
        if len(debs) != 1 or not os.path.exists(os.path.join(arguments.dir, IMAGE_NAME)):
            sys.exit("build_signed: tools/package release made no image or package:\n"
                     + release.stdout)
        with open(os.path.join(arguments.dir, "signed.json"), "w") as f:
            json.dump({**keys, "deb": debs[0]}, f)
    finally:
        # The agent the signing started is not needed any more; the tests start their own.
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)


if __name__ == "__main__":
    main()
