"""A minimal Debian root (Debian 12 unless another suite is named) with what a desktop has without a
web engine, made once with debootstrap and kept under /var/cache (outside any build tree), keyed by
its suite and package list, so later runs reuse it. A second root adds what a desktop has for the
engine's sandbox (SANDBOX_PACKAGES).

    python3 fresh_root.py [--suite SUITE] [PACKAGE...]   # makes (or finds) the root

The mirror is read from this machine's apt sources when the root is made. The root must not hold the
toolkit, the web engine or the libraries the application image brings itself; `check()` says so."""

import fcntl
import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys

SUITE = "bookworm"
# Packages that carry another name in a suite than in Debian 12.
RENAMED = {
    "trixie": {"libasound2": "libasound2t64"},
    "sid": {"libasound2": "libasound2t64"},
}
VARIANT = "minbase"
CACHE = os.environ.get("VELTO_FRESH_ROOT_CACHE", "/var/cache/velto-fresh-root")

# What a desktop has without the web engine.
PACKAGES = sorted([
    # X11, xcb and Wayland client libraries
    "libx11-6", "libx11-xcb1", "libxcb1", "libxext6", "libxrender1", "libxrandr2", "libxi6",
    "libxfixes3", "libxcursor1", "libxcomposite1", "libxdamage1", "libxinerama1", "libxkbcommon0",
    "libwayland-client0", "libwayland-cursor0", "libwayland-egl1",
    # Mesa
    "libgl1", "libegl1", "libgles2", "libgbm1", "libgl1-mesa-dri", "libglx-mesa0", "libegl-mesa0",
    # fonts
    "fontconfig", "fonts-dejavu-core",
    # sound, FUSE, certificates, the message bus
    "libasound2", "fuse3", "ca-certificates", "dbus",
    # the signature checker every Debian system has (Priority: required), which checks updates
    "gpgv",
])

# What the engine's sandbox needs of the host: bubblewrap and the bus proxy it starts.
SANDBOX_PACKAGES = ["bubblewrap", "xdg-dbus-proxy"]

# Name patterns of packages that must not be in the root: the image brings these itself.
FORBIDDEN = [r"^libgtk", r"^libwebkit", r"^libjavascriptcore", r"^libsoup", r"^libgdk-pixbuf",
             r"^glib-networking", r"^libgstreamer", r"^gstreamer1\.0"]


# Changes of the steps after debootstrap change this, so a cached root made the old way is not used.
RECIPE = "2"


def packages(extra=(), suite=SUITE):
    renamed = RENAMED.get(suite, {})
    return sorted({renamed.get(p, p) for p in PACKAGES} | set(extra))


def key(extra=(), suite=SUITE):
    text = "\n".join([suite, VARIANT, RECIPE] + packages(extra, suite))
    return hashlib.sha256(text.encode()).hexdigest()[:16]


def path(extra=(), suite=SUITE):
    return os.path.join(CACHE, key(extra, suite), "root")


def mirror():
    """The first Debian archive named for Debian 12 in this machine's apt sources (deb822 or one-line
    form); the archive holds the other suites too."""
    candidates = []
    for name in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*")):
        try:
            with open(name) as f:
                text = f.read()
        except OSError:
            continue
        for stanza in re.split(r"\n\s*\n", text):
            uris = re.search(r"^URIs:\s*(.+)$", stanza, re.M)
            suites = re.search(r"^Suites:\s*(.+)$", stanza, re.M)
            if uris and suites and SUITE in suites.group(1).split():
                candidates += uris.group(1).split()
        for line in text.splitlines():
            m = re.match(r"^\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)", line)
            if m and m.group(2) == SUITE:
                candidates.append(m.group(1))
    for uri in candidates:
        if not uri.rstrip("/").endswith("-security"):
            return uri
    raise RuntimeError(f"no apt source for {SUITE} on this machine")


def installed(root):
    out = subprocess.run(["chroot", root, "dpkg-query", "-W", "-f", "${Package}\\n"],
                         capture_output=True, text=True, check=True).stdout
    return sorted(out.split())


def check(root):
    """Packages of the root that must not be there (an empty list when the root is right)."""
    return [p for p in installed(root) if any(re.search(f, p) for f in FORBIDDEN)]


def make(log=sys.stderr, extra=(), suite=SUITE):
    """Returns the path of the root of `suite` (with the packages `extra` too), making it first when
    it is not in the cache."""
    target = path(extra, suite)
    if os.path.exists(os.path.join(target, ".complete")):
        return target
    os.makedirs(os.path.dirname(target), exist_ok=True)
    with open(os.path.join(os.path.dirname(target), "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(os.path.join(target, ".complete")):
            return target
        work = target + ".new"
        shutil.rmtree(work, ignore_errors=True)
        argv = ["debootstrap", "--variant=" + VARIANT, "--include=" + ",".join(packages(extra, suite)), suite,
                work, mirror()]
        print("making the fresh root: " + " ".join(argv), file=log, flush=True)
        subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=True)
        # A desktop's init system links the mount table here; fusermount3 needs it to unmount.
        if not os.path.lexists(os.path.join(work, "etc", "mtab")):
            os.symlink("../proc/self/mounts", os.path.join(work, "etc", "mtab"))
        # An ordinary user to run as.
        subprocess.run(["chroot", work, "useradd", "--create-home", "--uid", "1000", "desktop"], check=True)
        with open(os.path.join(work, "etc", "machine-id"), "w") as f:
            f.write(hashlib.md5(key(extra, suite).encode()).hexdigest() + "\n")
        wrong = check(work)
        if wrong:
            raise RuntimeError(f"the fresh root holds packages it must not: {wrong}")
        with open(os.path.join(work, "etc", "velto-fresh-root.packages"), "w") as f:
            f.write("\n".join(installed(work)) + "\n")
        shutil.rmtree(target, ignore_errors=True)
        os.rename(work, target)
        with open(os.path.join(target, ".complete"), "w") as f:
            f.write(key(extra, suite) + "\n")
    return target


if __name__ == "__main__":
    args = sys.argv[1:]
    suite = SUITE
    if args[:1] == ["--suite"]:
        suite, args = args[1], args[2:]
    print(make(extra=args, suite=suite))
