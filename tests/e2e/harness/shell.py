"""Building variants of the program with given build settings.

All variants are built in one build directory of the tests' own (the "workbench"), reconfigured
for each variant, so that switching variants recompiles only what the settings reach; each
result is copied to a directory keyed by the settings. A copy is reused while the sources it was
built from are unchanged. The build directory of the project itself is never touched.

Where things live: VELTO_E2E_SOURCE_DIR (default: this checkout) and VELTO_E2E_CACHE_DIR (CTest
passes a directory under the CMake binary dir)."""

import fcntl
import hashlib
import json
import os
import shutil
import stat
import subprocess

PROGRAM = "velto-wallet"
SETTINGS = ("VELTO_PANEL_URL", "VELTO_APP_HOST", "VELTO_PLATFORM_DOMAIN")
# What the program's binary is made from; tests and benchmarks are left out of the fingerprint.
_NOT_INPUTS = {".git", "tests", "bench", "build"}


def source_dir():
    return os.environ.get("VELTO_E2E_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def cache_dir():
    return os.environ.get("VELTO_E2E_CACHE_DIR") or "/tmp/velto-e2e-cache"


class BuildError(AssertionError):
    pass


def build_variant(settings):
    """Returns the path of a program built with `settings`, a dict of build settings (-D names
    to values). A setting that is absent, or None, is left unset so the build's default applies;
    the empty text is a value like any other."""
    settings = {k: v for k, v in settings.items() if v is not None}
    root = cache_dir()
    os.makedirs(root, exist_ok=True)
    key = hashlib.sha256(json.dumps(sorted(settings.items())).encode()).hexdigest()[:16]
    variant_dir = os.path.join(root, "variants", key)
    program = os.path.join(variant_dir, PROGRAM)
    src = source_dir()
    with open(os.path.join(root, "workbench.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        fingerprint = _fingerprint(src)
        stamp = os.path.join(variant_dir, "sources.sha256")
        if os.path.exists(program) and _read(stamp) == fingerprint:
            return program
        workbench = os.path.join(root, "workbench")
        log_path = os.path.join(root, "build.log")
        # Only the program is built here, so the test and benchmark folders stay unconfigured.
        configure = ["cmake", "-S", src, "-B", workbench, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=TRUE",
                     "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=TRUE"]
        for name in SETTINGS:
            configure += ["-U", name]
        for name, value in sorted(settings.items()):
            configure.append(f"-D{name}:STRING={value}")
        build = ["cmake", "--build", workbench, "--target", PROGRAM, "-j", str(len(os.sched_getaffinity(0)))]
        with open(log_path, "w") as log:
            for argv in (configure, build):
                log.write("$ " + " ".join(repr(a) if " " in a or not a else a for a in argv) + "\n")
                log.flush()
                res = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
                if res.returncode != 0:
                    log.flush()
                    raise BuildError(f"building {PROGRAM} with {settings} failed; end of {log_path}:\n"
                                     + _tail(log_path, 40))
        _check_settings(os.path.join(workbench, "CMakeCache.txt"), settings)
        os.makedirs(variant_dir, exist_ok=True)
        shutil.copy2(os.path.join(workbench, PROGRAM), program + ".new")
        os.replace(program + ".new", program)
        with open(os.path.join(variant_dir, "settings.json"), "w") as f:
            json.dump(settings, f, indent=1, ensure_ascii=False)
        with open(stamp, "w") as f:
            f.write(fingerprint)
        return program


def _check_settings(cache_path, settings):
    """The workbench must hold exactly the requested values, not ones left from another variant."""
    found = {}
    with open(cache_path, encoding="utf-8", errors="replace") as f:
        for line in f:
            name, sep, value = line.rstrip("\n").partition("=")
            if sep and name.split(":")[0] in settings:
                found[name.split(":")[0]] = value
    for name, value in settings.items():
        if found.get(name) != value:
            raise BuildError(f"workbench has {name}={found.get(name)!r}, wanted {value!r}")


def _fingerprint(src):
    digest = hashlib.sha256()
    for dirpath, dirnames, filenames in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        dirnames[:] = sorted(d for d in dirnames
                             if not (rel == "." and d in _NOT_INPUTS) and not d.startswith(".")
                             and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            try:
                st = os.lstat(path)
            except FileNotFoundError:
                continue
            if stat.S_ISLNK(st.st_mode):
                continue  # links at the root point into build directories, not at sources
            digest.update(f"{os.path.join(rel, name)}\0{st.st_size}\0{st.st_mtime_ns}\n".encode())
    return digest.hexdigest()


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def _tail(path, lines):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])
