"""Builds the images and the package of other versions for the tests of an update that takes the
user's file's place (test_update_replace.py).

    build_versions.py --signing-dir DIR --build-dir DIR [-DNAME=VALUE ...]

With the publisher's key of build_signed.py (DIR/gnupg, DIR/signed.json), has tools/package build,
in the build directories build_signed.py used (BUILD-DIR/appimage and BUILD-DIR/deb, so that only
what depends on the version is built again), signed by that key:
- DIR/versions/Velto-wallet-1.1.0-x86_64.AppImage and ...-0.9.0-... (the -D settings given);
- DIR/versions/broken/Velto-wallet-1.2.0-x86_64.AppImage, whose panel address is invalid, so that
  it ends at once when started;
- DIR/versions/velto-wallet_0.9.0_<arch>.deb.
DIR/versions/versions.json names them."""

import argparse
import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGE = os.path.join(HERE, "..", "..", "tools", "package")
INVALID_PANEL = "http://[invalid"


def image_name(version):
    return f"Velto-wallet-{version}-x86_64.AppImage"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--signing-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    arguments, settings = parser.parse_known_args()
    if any(not s.startswith("-D") for s in settings):
        parser.error("only -D settings may follow")
    signing_dir, build_dir = map(os.path.abspath, (arguments.signing_dir, arguments.build_dir))
    with open(os.path.join(signing_dir, "signed.json")) as f:
        publisher = json.load(f)["publisher"]
    out = os.path.join(signing_dir, "versions")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(os.path.join(out, "broken"))
    env = {**os.environ, "GNUPGHOME": os.path.join(signing_dir, "gnupg")}
    # Every build names every setting that one of them changes: the build directory keeps the last.
    panel = [s for s in settings if s.startswith("-DVELTO_PANEL_URL=")]
    others = [s for s in settings if s not in panel and not s.startswith("-DVELTO_VERSION=")]
    images = {"newer": ("1.1.0", out, panel), "older": ("0.9.0", out, panel),
              "broken": ("1.2.0", os.path.join(out, "broken"), ["-DVELTO_PANEL_URL=" + INVALID_PANEL])}
    made = {}
    try:
        for what, (version, directory, panel_setting) in images.items():
            output = os.path.join(directory, image_name(version))
            run = subprocess.run([PACKAGE, "appimage", "--sign", publisher,
                                  "--build-dir", os.path.join(build_dir, "appimage"),
                                  "--output", output, *others, *panel_setting,
                                  "-DVELTO_VERSION=" + version], env=env)
            if run.returncode != 0:
                sys.exit(f"build_versions: tools/package appimage ({what}) failed")
            made[what] = output
        deb = subprocess.run([PACKAGE, "deb", "--sign", publisher,
                              "--build-dir", os.path.join(build_dir, "deb"), "--output-dir", out,
                              *others, *panel, "-DVELTO_VERSION=0.9.0"],
                             env=env, stdout=subprocess.PIPE, text=True)
        if deb.returncode != 0:
            sys.exit("build_versions: tools/package deb failed")
        made["older deb"] = deb.stdout.strip().splitlines()[-1]
        with open(os.path.join(out, "versions.json"), "w") as f:
            json.dump(made, f)
    finally:
        subprocess.run(["gpgconf", "--kill", "gpg-agent"], env=env, capture_output=True)


if __name__ == "__main__":
    main()
