#!/usr/bin/env python3
"""Writes the build-info file of a release (packaging/release).

    buildinfo.py --source-dir DIR --appdir DIR --output FILE --files DIR NAME... -- [-DNAME=VALUE...]

The file, in the control-file form of Debian's own build-info files, names what a rebuilder needs
to build the same bytes: the commit, SOURCE_DATE_EPOCH, the build settings, the trust root, and
every Debian package with its exact installed version that built the packages
(Installed-Build-Depends: the essential packages, build-essential, the build and packaging
packages, and all that they depend on) or whose files the application image bundles
(Bundled-Packages: dpkg -S on each bundled file). With these versions, the same system can be set
up again, for example from Debian's snapshot archive. It holds nothing of the machine or the time
of the build, so a rebuild of the release writes the same file."""

import argparse
import hashlib
import os
import re
import subprocess
import sys

# The packages whose programs, headers and libraries build the two packages, beyond the
# essential ones and build-essential. The build's own list is read from tools/bootstrap.
PACKAGING_PACKAGES = [
    "build-essential", "cmake", "pkg-config", "dpkg-dev", "binutils", "git", "python3", "gzip",
    "xz-utils", "squashfs-tools", "patchelf", "libsquashfuse-dev", "libfuse3-dev",
    "libzstd-dev", "liblzma-dev", "zlib1g-dev", "liblz4-dev", "liblzo2-dev", "glib-networking",
    "libglib2.0-bin",
]
MULTIARCH = "x86_64-linux-gnu"
# What the image builder generates rather than copies: owned by no package.
GENERATED = ("gschemas.compiled", "loaders.cache", "immodules.cache", "giomodule.cache")


def fail(message):
    sys.exit("buildinfo: " + message)


def output(argv, **kwargs):
    result = subprocess.run(argv, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        fail(f"{' '.join(argv)} failed: {result.stderr.strip()}")
    return result.stdout


def bootstrap_build_packages(source_dir):
    with open(os.path.join(source_dir, "tools", "bootstrap")) as f:
        text = f.read()
    m = re.search(r"^build_packages=\(([^)]*)\)", text, re.M)
    if not m:
        fail("tools/bootstrap names no build_packages")
    return m.group(1).split()


def installed_packages():
    """name -> (version, depends, essential) of every installed package, and virtual name ->
    the installed packages that provide it."""
    fields = "${Package}\\t${Version}\\t${db:Status-Abbrev}\\t${Essential}\\t${Pre-Depends}, ${Depends}\\t${Provides}\\n"
    packages, provides = {}, {}
    for line in output(["dpkg-query", "-W", "-f", fields]).splitlines():
        name, version, status, essential, depends, provided = line.split("\t")
        if not status.startswith("ii"):
            continue
        packages[name] = (version, depends, essential == "yes")
        for entry in provided.split(","):
            virtual = entry.strip().split(" ")[0]
            if virtual:
                provides.setdefault(virtual, []).append(name)
    return packages, provides


def closure(roots, packages, provides):
    """The installed packages of roots and of everything they depend on: of each alternative, the
    first that is installed."""
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        if name not in packages:
            fail(f"the package {name} is not installed")
        seen.add(name)
        for dependency in packages[name][1].split(","):
            for alternative in dependency.split("|"):
                wanted = alternative.strip().split(" ")[0].split(":")[0]
                if not wanted:
                    continue
                found = [wanted] if wanted in packages else provides.get(wanted, [])
                if found:
                    todo.extend(found[:1])
                    break
    return seen


def owner(path):
    """The package that holds path (the merged /usr and the unmerged name tried both), or None."""
    names = [path]
    for merged in ("/lib/", "/bin/", "/sbin/"):
        if path.startswith("/usr" + merged):
            names.append(path[len("/usr"):])
    names += [os.path.realpath(p) for p in names]
    for name in dict.fromkeys(names):
        result = subprocess.run(["dpkg-query", "-S", name], capture_output=True, text=True)
        if result.returncode == 0:
            for line in result.stdout.splitlines():
                packages, _, listed = line.partition(": ")
                if listed == name and "diversion" not in packages:
                    return packages.split(",")[0].strip().split(":")[0]
    return None


def host_file(relative):
    """Where on the builder's system a file of the AppDir's usr (relative to it) came from."""
    candidates = ["/usr/" + relative]
    if relative.startswith("lib/"):
        rest = relative[len("lib/"):]
        candidates += [f"/usr/lib/{MULTIARCH}/{rest}", f"/lib/{MULTIARCH}/{rest}"]
    return next((c for c in candidates if os.path.lexists(c)), None)


def bundled_packages(appdir, installed):
    """The packages of the files in the image that the install tree did not put there."""
    owners = set()
    usr = os.path.join(appdir, "usr")
    for dirpath, dirnames, filenames in os.walk(usr):
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            relative = os.path.relpath(path, usr)
            if path in installed or name in GENERATED or os.path.islink(path):
                continue
            host = host_file(relative)
            package = owner(host) if host else None
            if package:
                owners.add(package)
            elif is_elf(path):
                fail(f"no Debian package holds the bundled {relative}")
    return owners


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def install_manifest(appdir):
    """The files that `cmake --install` put into the AppDir (the build directory's manifest)."""
    manifest = os.path.join(os.path.dirname(appdir), "install_manifest.txt")
    if not os.path.exists(manifest):
        return set()
    with open(manifest) as f:
        return {line.strip() for line in f if line.strip()}


def commit(source_dir):
    result = subprocess.run(["git", "-C", source_dir, "rev-parse", "HEAD"], capture_output=True,
                            text=True)
    if result.returncode != 0:
        return "unknown (no git data)"
    dirty = subprocess.run(["git", "-C", source_dir, "status", "--porcelain",
                            "--untracked-files=no"], capture_output=True, text=True).stdout
    return result.stdout.strip() + (" (with changes not committed)" if dirty.strip() else "")


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def listed(field, packages, versions):
    lines = [f" {name} (= {versions[name][0]})" for name in sorted(packages)]
    return f"{field}:\n" + ",\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--appdir", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--files", nargs="+", required=True, metavar=("DIR", "NAME"))
    parser.add_argument("settings", nargs="*")
    arguments = parser.parse_args()
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch.isdigit():
        fail("SOURCE_DATE_EPOCH is not set")

    packages, provides = installed_packages()
    essential = [name for name, (_, _, is_essential) in packages.items() if is_essential]
    roots = essential + PACKAGING_PACKAGES + bootstrap_build_packages(arguments.source_dir)
    build = closure(roots, packages, provides)
    appdir = os.path.abspath(arguments.appdir)
    bundled = bundled_packages(appdir, install_manifest(appdir))

    directory, names = arguments.files[0], arguments.files[1:]
    settings = [s for s in arguments.settings if not re.match(r"-DVELTO_UPDATE_SIGNING_KEYS[:=]", s)]
    arch = output(["dpkg-architecture", "-qDEB_HOST_ARCH"]).strip()
    text = ("Format: 1.0\n"
            "Source: velto-wallet\n"
            f"Architecture: {arch}\n"
            f"Git-Commit: {commit(arguments.source_dir)}\n"
            f"Source-Date-Epoch: {epoch}\n"
            # One a line: a value may hold spaces.
            "Build-Settings:\n" + "".join(f" {s}\n" for s in settings)
            + "Checksums-Sha256:\n"
            + "".join(f" {sha256(os.path.join(directory, n))} "
                      f"{os.path.getsize(os.path.join(directory, n))} {n}\n" for n in names)
            + listed("Bundled-Packages", bundled, packages)
            + listed("Installed-Build-Depends", build, packages))
    with open(arguments.output + ".new", "w") as f:
        f.write(text)
    os.chmod(arguments.output + ".new", 0o644)
    os.replace(arguments.output + ".new", arguments.output)


if __name__ == "__main__":
    main()
