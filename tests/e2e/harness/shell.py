"""Building variants of the program with given build settings.

All variants are built in one build directory of the tests' own (the "workbench"), reconfigured
for each variant, so that switching variants recompiles only what the settings reach; each
result is copied to a directory keyed by the settings. A copy is reused while the sources it was
built from are unchanged. The build directory of the project itself is never touched.

A variant may also carry a source overlay: files that replace (or add to) files of the source tree.
Those are built from a copy of the tree with the overlay applied, in a second workbench, so that
the tree itself is never written to. The copy is kept in step file by file, and a file is only
rewritten when what it should hold has changed, so switching overlays recompiles just what they
reach.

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
EXTENSION_DIR = "web-extension"
SETTINGS = ("VELTO_PANEL_URL", "VELTO_APP_HOST", "VELTO_PLATFORM_DOMAIN", "VELTO_PACKAGING_TYPE",
            "VELTO_UPDATE_SIGNING_KEYS")
# What the program's binary is made from; tests and benchmarks are left out of the fingerprint.
_NOT_INPUTS = {".git", "tests", "bench", "build"}


def source_dir():
    return os.environ.get("VELTO_E2E_SOURCE_DIR") or os.path.abspath(
        os.path.join(os.path.dirname(__file__), "..", "..", ".."))


def cache_dir():
    return os.environ.get("VELTO_E2E_CACHE_DIR") or "/tmp/velto-e2e-cache"


class BuildError(AssertionError):
    pass


def build_variant(settings, overlay=None):
    """Returns the path of a program built with `settings`, a dict of build settings (-D names
    to values). A setting that is absent, or None, is left unset so the build's default applies;
    the empty text is a value like any other.

    overlay: None, or a dict of paths relative to the source tree (with "/") to their contents
    (text, written as UTF-8, or bytes); the program is then built from a copy of the tree in
    which those files are replaced or added. Variants are keyed by settings and overlay."""
    settings = {k: v for k, v in settings.items() if v is not None}
    overlay = _overlay_contents(overlay or {})
    root = cache_dir()
    os.makedirs(root, exist_ok=True)
    identity = json.dumps(sorted(settings.items()))
    if overlay:
        identity += "\0" + json.dumps(sorted((path, _digest(data)) for path, data in overlay.items()))
    key = hashlib.sha256(identity.encode()).hexdigest()[:16]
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
        if overlay:
            # A build directory belongs to one source directory, hence a workbench of its own.
            copy = os.path.join(root, "overlay-source")
            _sync_copy(src, copy, overlay, os.path.join(root, "overlay-source.json"))
            src, workbench = copy, os.path.join(root, "workbench-overlay")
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
        # The shell's web process extension is found beside the program.
        extension = os.path.join(variant_dir, EXTENSION_DIR)
        shutil.rmtree(extension, ignore_errors=True)
        shutil.copytree(os.path.join(workbench, EXTENSION_DIR), extension)
        with open(os.path.join(variant_dir, "settings.json"), "w") as f:
            json.dump(settings, f, indent=1, ensure_ascii=False)
        if overlay:
            with open(os.path.join(variant_dir, "overlay.json"), "w") as f:
                json.dump({path: _digest(data) for path, data in overlay.items()}, f, indent=1)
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


def _tree_files(src):
    """(path relative to src, stat) of the regular files that a copy of the tree needs: all but
    hidden folders, build directories and links (those at the root point into a build)."""
    for dirpath, dirnames, filenames in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        dirnames[:] = sorted(d for d in dirnames
                             if not (rel == "." and d == "build") and not d.startswith(".")
                             and not os.path.exists(os.path.join(dirpath, d, "CMakeCache.txt")))
        for name in sorted(filenames):
            try:
                st = os.lstat(os.path.join(dirpath, name))
            except FileNotFoundError:
                continue
            if stat.S_ISREG(st.st_mode):
                yield os.path.normpath(os.path.join(rel, name)), st


def _overlay_contents(overlay):
    contents = {}
    for path, data in overlay.items():
        rel = os.path.normpath(path)
        if os.path.isabs(rel) or rel == "." or rel.split(os.sep)[0] == "..":
            raise ValueError(f"overlay path {path!r} is not inside the source tree")
        contents[rel] = data.encode("utf-8") if isinstance(data, str) else bytes(data)
    return contents


def _digest(data):
    return hashlib.sha256(data).hexdigest()


def _sync_copy(src, copy, overlay, manifest_path):
    """Makes `copy` hold the tree of `src` (the test and benchmark folders too, since the build
    configures them) with `overlay` applied. The manifest says what each file of the copy was
    written from; a file whose origin changed is written anew with the current time, so the
    build sees it as newer than anything made from it, even when it goes back to older content."""
    try:
        with open(manifest_path) as f:
            written = json.load(f)
    except (FileNotFoundError, ValueError):
        written = {}
    wanted = {rel: f"tree:{st.st_size}:{st.st_mtime_ns}:{stat.S_IMODE(st.st_mode):o}"
              for rel, st in _tree_files(src)}
    for rel, data in overlay.items():
        wanted[rel] = "overlay:" + _digest(data)
    for rel in set(written) - set(wanted):
        try:
            os.unlink(os.path.join(copy, rel))
        except FileNotFoundError:
            pass
        del written[rel]
    try:
        for rel, origin in sorted(wanted.items()):
            target = os.path.join(copy, rel)
            if written.get(rel) == origin and os.path.isfile(target):
                continue
            written.pop(rel, None)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            if os.path.lexists(target):
                os.unlink(target)
            if rel in overlay:
                with open(target, "wb") as f:
                    f.write(overlay[rel])
            else:
                shutil.copyfile(os.path.join(src, rel), target)
                shutil.copymode(os.path.join(src, rel), target)
            written[rel] = origin
    finally:
        with open(manifest_path + ".new", "w") as f:
            json.dump(written, f)
        os.replace(manifest_path + ".new", manifest_path)


def _read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return None


def _tail(path, lines):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])
