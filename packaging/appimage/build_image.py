#!/usr/bin/env python3
"""Builds the application image from an installed Release build.

    build_image.py --appdir DIR --runtime FILE --output FILE --version VERSION [--sign KEYID]

1. The AppDir holds the install tree under usr (`cmake --install BUILD --prefix DIR/usr`).
2. The engine's helper programs, its injected bundle, GIO's TLS module, the compiled settings
   schemas of the toolkit and a MIME database are added, with empty caches for image loaders and
   input methods.
3. Every ELF file's library closure is bundled in usr/lib, except the host's libraries
   (host-libraries.txt); each bundled ELF gets a RUNPATH relative to $ORIGIN.
4. The helper path compiled into the bundled engine library is rewritten to a relative path of the
   same length, to a link at the AppDir's root, which AppRun makes valid by changing into the AppDir.
5. AppRun, the desktop entry (with the version as X-AppImage-Version) and the icon go to the AppDir's root; mksquashfs packs it (modes
   settled, owners root's, times SOURCE_DATE_EPOCH when set) and the runtime is put in front of it,
   told the oldest C library release that the ELF files' version needs ask for (its .glibc_needed
   section), so that it can refuse an older host in words.
6. With --sign, gpg signs the image in place (sign_image.py)."""

import argparse
import fnmatch
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

import sign_image

HERE = os.path.dirname(os.path.abspath(__file__))
APP_ID = "io.velto.desktop.wallet"
PROGRAM = "velto-wallet"
MULTIARCH = "/usr/lib/x86_64-linux-gnu"
ENGINE_DIR = MULTIARCH + "/webkit2gtk-4.1"
ENGINE_LIBRARY = "libwebkit2gtk-4.1.so.0"
# Inside the AppDir, relative to it.
BUNDLED_ENGINE_DIR = "usr/lib/webkit2gtk-4.1"
# A link to it at the AppDir's root, which the engine library names instead of its compiled helper
# directory. The engine binds that directory into its sandbox at the same (relative) path, which
# bubblewrap takes from the sandbox's root: at the root it can make the mount point, under the
# system's read-only /usr it could not.
ENGINE_LINK = "webkit2gtk-4.1"
# TLS, and the proxy settings of the environment (http_proxy, https_proxy, no_proxy) through
# libproxy, from glib-networking.
GIO_MODULES = [MULTIARCH + "/gio/modules/libgiognutls.so", MULTIARCH + "/gio/modules/libgiolibproxy.so"]
SCHEMAS = "/usr/share/glib-2.0/schemas"
# gdk-pixbuf tells an image's format by GIO's content type, which comes from the shared MIME
# database: a host without one (shared-mime-info) reads no image at all, not even the toolkit's own
# PNG icons. Debian's gdk-pixbuf has its PNG and JPEG loaders built in, and the toolkit uses an SVG
# icon only when a loader reads SVG, so no loader modules are bundled (their cache stays empty).
# The database is made here from shared-mime-info's definitions alone, in a data directory of its
# own that AppRun puts last in XDG_DATA_DIRS: the host's database, when there is one, comes first.
MIME_DEFINITIONS = "/usr/share/mime/packages/freedesktop.org.xml"
MIME_DATA_DIR = "usr/share/mime-database"
# 128 KiB blocks: a page the program touches costs the decompression of one block; larger blocks
# pack smaller but make every first touch of a page pay for more. LZ4 (high compression) rather
# than zstd or xz: each start decompresses what it touches anew (a fresh mount has a cold page
# cache), and LZ4 decompresses several times faster; the image is 116 MB instead of 89 MB with
# zstd. Measured side by side (the start-up benchmark, --appimage --image): zstd at level 15
# started slower, and 64 or 32 KiB blocks no faster, for a larger image (docs/benchmarks.md).
BLOCK_SIZE = "128K"
COMPRESSION = ["-comp", "lz4", "-Xhc"]
# The runtime reads ahead, through its mount while the program starts, what a start reads of the
# ELF files (.prefetch), in two rounds:
# 1. for every ELF file, in the order the loader loads the program's libraries, what the loader
#    itself reads: headers, symbol and version tables, relocations, the data it relocates and the
#    last page of the data, which it clears (without this, each library cost the program a wait
#    for one page of it, about 140 a start);
# 2. the code and read-only data of the larger files, smallest first (the engine library last,
#    but in pieces that the threads share out).
# Never: the unwinding tables (read when an exception is thrown: 10 MB of the engine library), the
# resource bundles compiled into the engine and the toolkit (read when a resource is asked for),
# and the code and data of a data library, whose code is a trifle of its size (ICU's tables,
# 31 MB, of which a start reads a few pages).
PREFETCH_MIN_SIZE = 256 * 1024
PREFETCH_SKIP_SECTIONS = (".eh_frame", ".eh_frame_hdr", ".gcc_except_table")
PREFETCH_SKIP_PREFIXES = (".gresource.",)
PREFETCH_LATE_SECTIONS = (".rodata",)
PREFETCH_MERGE_GAP = 64 * 1024
PAGE = 4096
SHF_ALLOC, SHF_EXECINSTR, SHT_NOBITS = 0x2, 0x4, 8


def fail(message):
    sys.exit("build_image: " + message)


def run(argv, **kwargs):
    result = subprocess.run(argv, **kwargs)
    if result.returncode != 0:
        fail("failed: " + " ".join(argv))
    return result


def host_patterns():
    patterns = []
    with open(os.path.join(HERE, "host-libraries.txt")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                patterns.append(line)
    return patterns


def is_elf(path):
    try:
        with open(path, "rb") as f:
            return f.read(4) == b"\x7fELF"
    except OSError:
        return False


def dependencies(path):
    """soname -> resolved path of the whole closure of one ELF file, as the host's loader sees it."""
    out = run(["ldd", path], capture_output=True, text=True).stdout
    found = {}
    for line in out.splitlines():
        m = re.match(r"\s*(\S+)\s+=>\s+(\S+)\s+\(", line)
        if m:
            found[m.group(1)] = m.group(2)
        elif "not found" in line:
            fail(f"{path}: {line.strip()}")
    return found


def elf_sections(path):
    """(name, type, flags, offset, size) of each section of a 64-bit little-endian ELF file."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQ", data, shoff + i * shentsize) for i in range(shnum)]
    if not headers:
        return []
    names_at = headers[shstrndx][4]
    sections = []
    for name, kind, flags, _, offset, size in headers:
        start = names_at + name
        sections.append((data[start:data.index(b"\0", start)].decode(), kind, flags, offset, size))
    return sections


def prefetch_ranges(path, late):
    """Page-aligned, merged (start, end) ranges of an ELF file to read ahead in round 1 (late
    False) or round 2 (late True)."""
    sections = elf_sections(path)
    code = sum(size for _, _, flags, _, size in sections if flags & SHF_EXECINSTR)
    data_library = code * 100 < os.path.getsize(path)
    if late and (data_library or os.path.getsize(path) < PREFETCH_MIN_SIZE):
        return []
    ranges = [] if late else [(0, PAGE)]
    for name, kind, flags, offset, size in sections:
        if not flags & SHF_ALLOC or kind == SHT_NOBITS or size == 0:
            continue
        if name in PREFETCH_SKIP_SECTIONS or name.startswith(PREFETCH_SKIP_PREFIXES):
            continue
        if bool(flags & SHF_EXECINSTR or name in PREFETCH_LATE_SECTIONS) != late:
            continue
        ranges.append((offset // PAGE * PAGE, -(-(offset + size) // PAGE) * PAGE))
    merged = []
    for start, end in sorted(ranges):
        if merged and start <= merged[-1][1] + PREFETCH_MERGE_GAP:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


SHT_GNU_VERNEED = 0x6FFFFFFE
GLIBC_VERSION = re.compile(r"GLIBC_(\d+(?:\.\d+)+)$")
GLIBC_NEEDED_SECTION = ".glibc_needed"
GLIBC_NEEDED_SIZE = 16


def glibc_versions_needed(path):
    """The GNU C library versions (as tuples) that one ELF file asks its loader for: the names of its
    version needs (SHT_GNU_verneed) that read GLIBC_<release>."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    found = set()
    for _, kind, _, _, offset, _, link, count, _, _ in headers:
        if kind != SHT_GNU_VERNEED:
            continue
        strings = headers[link][4]
        at = offset
        for _ in range(count):
            _, aux_count, _, aux, following = struct.unpack_from("<HHIII", data, at)
            aux_at = at + aux
            for _ in range(aux_count):
                _, _, _, name, aux_next = struct.unpack_from("<IHHII", data, aux_at)
                start = strings + name
                m = GLIBC_VERSION.match(data[start:data.index(b"\0", start)].decode(errors="replace"))
                if m:
                    found.add(tuple(int(n) for n in m.group(1).split(".")))
                aux_at += aux_next
            at += following
    return found


def glibc_needed(elf_paths):
    """The oldest C library release that every one of the ELF files loads with, as "2.35"."""
    versions = set().union(*(glibc_versions_needed(p) for p in elf_paths))
    return ".".join(map(str, max(versions))) if versions else None


def write_glibc_needed(image, runtime, version):
    """Writes the release into the runtime's section for it, at the head of the image, where the
    runtime reads it before it starts anything."""
    sections = {name: (kind, offset, size) for name, kind, _, offset, size in elf_sections(runtime)}
    if GLIBC_NEEDED_SECTION not in sections:
        fail(f"{runtime} has no {GLIBC_NEEDED_SECTION} section")
    kind, offset, size = sections[GLIBC_NEEDED_SECTION]
    text = version.encode()
    if kind == SHT_NOBITS or size != GLIBC_NEEDED_SIZE or len(text) >= size:
        fail(f"{runtime}: {GLIBC_NEEDED_SECTION} cannot hold {version}")
    with open(image, "r+b") as f:
        f.seek(offset)
        f.write(text.ljust(size, b"\0"))


def write_prefetch_list(appdir, elf_paths):
    """.prefetch: one range a line, "START LENGTH PATH" (PATH relative to the AppDir). elf_paths
    come in the order the loader loads them."""
    lines = []
    for path in elf_paths:
        lines += [(start, end, path) for start, end in prefetch_ranges(path, late=False)]
    late = [(sum(end - start for start, end in ranges), path, ranges)
            for path in elf_paths for ranges in [prefetch_ranges(path, late=True)] if ranges]
    for _, path, ranges in sorted(late):
        lines += [(start, end, path) for start, end in ranges]
    with open(os.path.join(appdir, ".prefetch"), "w") as f:
        f.writelines(f"{start} {end - start} {os.path.relpath(path, appdir)}\n"
                     for start, end, path in lines)
    return sum(end - start for start, end, _ in lines)


def load_order(program, elf_paths, lib):
    """elf_paths with the program first and then its libraries as the loader loads them (ldd
    lists them in that order), the rest after them."""
    order = [program]
    for soname in dependencies(program):
        path = os.path.join(lib, soname)
        if path in elf_paths and path not in order:
            order.append(path)
    return order + [path for path in elf_paths if path not in order]


def rewrite_engine_paths(library, appdir_relative):
    """Replaces the absolute helper directory in the engine library by a relative path of the same
    length (padded with "./" and, if need be, one more "/")."""
    old = ENGINE_DIR.encode()
    pad = len(old) - len(appdir_relative)
    if pad < 0:
        fail("the bundled helper path is longer than the compiled one")
    new = ("./" * (pad // 2) + ("/" if pad % 2 else "") + appdir_relative).encode()
    assert len(new) == len(old)
    with open(library, "rb") as f:
        data = f.read()
    count = data.count(old)
    if count == 0:
        fail(f"{library} holds no {ENGINE_DIR}")
    with open(library, "wb") as f:
        f.write(data.replace(old, new))
    return count


def add_mime_database(appdir):
    """Writes mime/mime.cache under MIME_DATA_DIR; the database's other files, which GIO reads
    only when there is no cache, are left out."""
    if not os.path.exists(MIME_DEFINITIONS):
        fail(f"{MIME_DEFINITIONS} is missing (package shared-mime-info)")
    with tempfile.TemporaryDirectory() as data:
        work = os.path.join(data, "mime")
        os.makedirs(os.path.join(work, "packages"))
        shutil.copyfile(MIME_DEFINITIONS,
                        os.path.join(work, "packages", os.path.basename(MIME_DEFINITIONS)))
        # The data directory named as searched, so that the tool does not say it is not.
        run(["update-mime-database", work], stdout=subprocess.DEVNULL,
            env={**os.environ, "XDG_DATA_HOME": data, "XDG_DATA_DIRS": data,
                 "PKGSYSTEM_ENABLES_FSYNC": "0"})
        mime = os.path.join(appdir, MIME_DATA_DIR, "mime")
        os.makedirs(mime)
        shutil.copyfile(os.path.join(work, "mime.cache"), os.path.join(mime, "mime.cache"))


def add_version(entry, version):
    """X-AppImage-Version in the [Desktop Entry] group, where the desktop's tools read an image's
    version (and the program reads an update's)."""
    with open(entry) as f:
        lines = [line for line in f.read().splitlines() if not line.startswith("X-AppImage-Version=")]
    group_end = next((i for i, line in enumerate(lines) if i > 0 and line.startswith("[")), len(lines))
    lines.insert(group_end, "X-AppImage-Version=" + version)
    with open(entry, "w") as f:
        f.write("\n".join(lines) + "\n")


def assemble(appdir, version):
    usr = os.path.join(appdir, "usr")
    program = os.path.join(usr, "bin", PROGRAM)
    if not is_elf(program):
        fail(f"{program} is missing from the install tree")
    lib = os.path.join(usr, "lib")
    os.makedirs(lib, exist_ok=True)

    engine = os.path.join(appdir, BUNDLED_ENGINE_DIR)
    os.makedirs(os.path.join(engine, "injected-bundle"), exist_ok=True)
    for name in ("WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess"):
        if os.path.exists(os.path.join(ENGINE_DIR, name)):
            shutil.copy2(os.path.join(ENGINE_DIR, name), engine)
    shutil.copy2(os.path.join(ENGINE_DIR, "injected-bundle", "libwebkit2gtkinjectedbundle.so"),
                 os.path.join(engine, "injected-bundle"))

    modules = os.path.join(lib, "gio", "modules")
    os.makedirs(modules)
    for module in GIO_MODULES:
        if not os.path.exists(module):
            fail(f"{module} is missing (package glib-networking)")
        shutil.copy2(module, modules)

    schemas = os.path.join(usr, "share", "glib-2.0", "schemas")
    os.makedirs(schemas, exist_ok=True)
    for name in sorted(os.listdir(SCHEMAS)):
        if name.startswith("org.gtk.") and name.endswith(".gschema.xml"):
            shutil.copy2(os.path.join(SCHEMAS, name), schemas)
    run(["glib-compile-schemas", "--strict", schemas])

    add_mime_database(appdir)
    for cache in ("gdk-pixbuf-2.0/loaders.cache", "gtk-3.0/immodules.cache"):
        os.makedirs(os.path.dirname(os.path.join(lib, cache)), exist_ok=True)
        open(os.path.join(lib, cache), "w").close()
    os.makedirs(os.path.join(lib, "gstreamer-1.0"), exist_ok=True)

    # The closure, as the host's loader resolves it for each of our ELF files.
    patterns = host_patterns()
    roots = []
    for dirpath, dirnames, filenames in os.walk(usr):
        # In name order, not the file system's: the order reaches the read-ahead list.
        dirnames.sort()
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            if not os.path.islink(path) and is_elf(path):
                roots.append(path)
    bundled = {}
    for root in roots:
        for soname, path in dependencies(root).items():
            if not any(fnmatch.fnmatchcase(soname, p) for p in patterns):
                bundled[soname] = path
    for soname, path in sorted(bundled.items()):
        shutil.copy2(os.path.realpath(path), os.path.join(lib, soname))

    # Each ELF file finds its libraries beside it (usr/lib) or relative to its own place.
    for path in roots + [os.path.join(lib, s) for s in bundled]:
        relative = os.path.relpath(lib, os.path.dirname(path))
        runpath = "$ORIGIN" if relative == "." else "$ORIGIN/" + relative
        os.chmod(path, os.stat(path).st_mode | 0o200)
        run(["patchelf", "--set-rpath", runpath, path])
    os.symlink(BUNDLED_ENGINE_DIR, os.path.join(appdir, ENGINE_LINK))
    rewritten = rewrite_engine_paths(os.path.join(lib, ENGINE_LIBRARY), ENGINE_LINK)

    prefetched = write_prefetch_list(
        appdir, load_order(program, roots + [os.path.join(lib, s) for s in bundled], lib))

    shutil.copy2(os.path.join(HERE, "AppRun"), appdir)
    os.chmod(os.path.join(appdir, "AppRun"), 0o755)
    root_files = []
    desktop = os.path.join(usr, "share", "applications", APP_ID + ".desktop")
    if os.path.exists(desktop):
        shutil.copy2(desktop, appdir)
        add_version(os.path.join(appdir, os.path.basename(desktop)), version)
        root_files.append(os.path.basename(desktop))
    icon = os.path.join(usr, "share", "icons", "hicolor", "256x256", "apps", APP_ID + ".png")
    if os.path.exists(icon):
        shutil.copy2(icon, appdir)
        os.symlink(APP_ID + ".png", os.path.join(appdir, ".DirIcon"))
        root_files.append(os.path.basename(icon))
    if len(root_files) < 2:
        print("build_image: warning: the install tree has no desktop entry or icon; the image has "
              "none at its root", file=sys.stderr)
    return {"libraries": sorted(bundled), "engine paths rewritten": rewritten,
            "read ahead": prefetched,
            "glibc": glibc_needed(roots + [os.path.join(lib, s) for s in bundled])}


# --- Reproducibility: what the image holds does not depend on the builder's umask, user, file
# system or clock.
def settle_modes(appdir):
    """Directories 0755, files 0755 when anyone may run them and else 0644, whatever umask made
    them or their sources."""
    for dirpath, dirnames, filenames in os.walk(appdir):
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            if os.path.islink(path):
                continue
            mode = os.stat(path).st_mode
            os.chmod(path, 0o755 if os.path.isdir(path) or mode & 0o111 else 0o644)
    os.chmod(appdir, 0o755)


def squashfs_settings():
    """mksquashfs's options for owners, times and extended attributes, and its environment: every
    entry root's, every time (the file system's own too) SOURCE_DATE_EPOCH when it is set, no
    extended attributes of the builder's file system. mksquashfs refuses SOURCE_DATE_EPOCH beside
    the time options, so it gets only the options."""
    options = ["-all-root", "-no-xattrs"]
    environment = dict(os.environ)
    epoch = environment.pop("SOURCE_DATE_EPOCH", "")
    if epoch:
        if not epoch.isdigit():
            fail(f"SOURCE_DATE_EPOCH is not a number of seconds: {epoch}")
        options += ["-mkfs-time", epoch, "-all-time", epoch]
    return options, environment
# --- End of reproducibility.


def pack(appdir, runtime, output, key_id, glibc):
    squashfs = output + ".squashfs"
    if os.path.exists(squashfs):
        os.unlink(squashfs)
    settle_modes(appdir)
    reproducible, environment = squashfs_settings()
    # Directories are packed in name order; the output does not depend on -processors.
    run(["mksquashfs", appdir, squashfs, *reproducible, "-noappend", "-quiet", "-no-progress",
         *COMPRESSION, "-b", BLOCK_SIZE,
         "-processors", str(max(1, len(os.sched_getaffinity(0))))], stdout=subprocess.DEVNULL,
        env=environment)
    partial = output + ".part"
    with open(partial, "wb") as out:
        for part in (runtime, squashfs):
            with open(part, "rb") as f:
                shutil.copyfileobj(f, out, 1 << 20)
    os.unlink(squashfs)
    if glibc:
        write_glibc_needed(partial, runtime, glibc)
    if key_id:
        try:
            sign_image.sign(partial, key_id)
        except sign_image.SigningError as e:
            os.unlink(partial)
            fail(str(e))
    os.chmod(partial, 0o755)
    os.replace(partial, output)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--appdir", required=True)
    parser.add_argument("--runtime", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("--version", required=True, help="the program's version")
    parser.add_argument("--sign", metavar="KEYID", help="sign the image with this gpg key")
    arguments = parser.parse_args()
    output = os.path.abspath(arguments.output)
    appdir = os.path.abspath(arguments.appdir)
    os.makedirs(os.path.dirname(output), exist_ok=True)
    info = assemble(appdir, arguments.version)
    pack(appdir, arguments.runtime, output, arguments.sign, info["glibc"])
    print(f"{output}: {os.path.getsize(output) / 1e6:.1f} MB, {len(info['libraries'])} bundled "
          f"libraries, {info['read ahead'] / 1e6:.1f} MB read ahead at start, needs glibc "
          f"{info['glibc']} or later"
          + (f", signed by {arguments.sign}" if arguments.sign else ", not signed"))


if __name__ == "__main__":
    main()
