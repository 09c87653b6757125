#!/usr/bin/env python3
"""Compares a published package with a rebuild of it (tools/package compare).

    compare.py PUBLISHED REBUILT

Application images: the same bytes, with the two signature sections of each (.sha256_sig and
.sig_key) read as zeros, so that a signed image matches its unsigned rebuild. Debian packages: the
same members, headers and contents, in the same order, apart from the signature member
_gpgorigin. Exits 0 and says so when they match; otherwise exits 1 with one line on where they
differ (2: a file cannot be read or is neither kind)."""

import io
import os
import subprocess
import sys
import tarfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "appimage"))
import sign_image  # noqa: E402

DEB_SIGNATURE = "_gpgorigin"
CHUNK = 1 << 20


class Unreadable(Exception):
    pass


def kind(path):
    try:
        with open(path, "rb") as f:
            head = f.read(24)
    except OSError as e:
        raise Unreadable(f"{path}: {e.strerror} (os error {e.errno})")
    if head.startswith(b"\x7fELF") and head[8:11] == b"AI\x02":
        return "image"
    if head.startswith(b"!<arch>\ndebian-binary"):
        return "deb"
    raise Unreadable(f"{path} is neither an application image nor a Debian package")


def zeroed_chunks(path):
    """The image's bytes in chunks, the signature sections' bytes as zeros."""
    try:
        sections = sign_image.signature_sections(path)
    except sign_image.SigningError as e:
        raise Unreadable(str(e))
    with open(path, "rb") as f:
        offset = 0
        while chunk := f.read(CHUNK):
            chunk = bytearray(chunk)
            for start, length in sections.values():
                lo, hi = max(start, offset), min(start + length, offset + len(chunk))
                if lo < hi:
                    chunk[lo - offset:hi - offset] = bytes(hi - lo)
            yield offset, bytes(chunk)
            offset += len(chunk)


def squashfs_offset(path):
    """Where the image's file system starts: the end of the runtime's ELF file (the section
    header table is its last part)."""
    with open(path, "rb") as f:
        header = f.read(64)
    shoff = int.from_bytes(header[0x28:0x30], "little")
    shentsize = int.from_bytes(header[0x3A:0x3C], "little")
    shnum = int.from_bytes(header[0x3C:0x3E], "little")
    return shoff + shentsize * shnum


def compare_images(published, rebuilt):
    sizes = os.path.getsize(published), os.path.getsize(rebuilt)
    ours = zeroed_chunks(rebuilt)
    for offset, chunk in zeroed_chunks(published):
        other = next(ours, (offset, b""))[1]
        if chunk != other:
            at = offset + next(i for i in range(min(len(chunk), len(other)) + 1)
                               if i == min(len(chunk), len(other)) or chunk[i] != other[i])
            start = squashfs_offset(published)
            where = (f"in the runtime (byte {at})" if at < start
                     else f"in the file system, {at - start} bytes into it (byte {at})")
            if at >= min(sizes):
                where = f"in length ({sizes[0]} and {sizes[1]} bytes)"
            return f"the images differ {where}"
    if next(ours, None) is not None:
        return f"the images differ in length ({sizes[0]} and {sizes[1]} bytes)"
    return None


def ar(arguments):
    result = subprocess.run(["ar", *arguments], capture_output=True)
    if result.returncode != 0:
        raise Unreadable(f"ar {' '.join(arguments)}: "
                         + result.stderr.decode(errors="replace").strip())
    return result.stdout


def members(path):
    """[(name, header line of `ar tv`)] of a package, without its signature."""
    listing = ar(["tv", path]).decode(errors="replace").splitlines()
    names = ar(["t", path]).decode(errors="replace").splitlines()
    return [(name, line) for name, line in zip(names, listing) if name != DEB_SIGNATURE]


def tar_difference(member, published, rebuilt):
    """The first entry of two tar members that differs, or None if the reader cannot tell."""
    try:
        with tarfile.open(fileobj=io.BytesIO(published)) as a, \
                tarfile.open(fileobj=io.BytesIO(rebuilt)) as b:
            left, right = a.getmembers(), b.getmembers()
            for x, y in zip(left, right):
                if x.get_info() != y.get_info():
                    return f"{member}: {x.name} differs in its entry (name, mode, owner or time)"
                if x.isfile() and a.extractfile(x).read() != b.extractfile(y).read():
                    return f"{member}: {x.name} differs"
            if len(left) != len(right):
                return f"{member}: {len(left)} and {len(right)} entries"
    except Exception:  # noqa: BLE001 - a damaged member (bad compression, say) has no entries to name
        return None
    return None


def compare_debs(published, rebuilt):
    ours, theirs = members(published), members(rebuilt)
    if [n for n, _ in ours] != [n for n, _ in theirs]:
        return ("the packages have other members: " + " ".join(n for n, _ in ours) + " and "
                + " ".join(n for n, _ in theirs))
    for (name, header), (_, other_header) in zip(ours, theirs):
        if header != other_header:
            return f"the packages differ in the header of {name}: {header} and {other_header}"
        a, b = ar(["p", published, name]), ar(["p", rebuilt, name])
        if a != b:
            inner = tar_difference(name, a, b) if ".tar" in name else None
            return "the packages differ in " + (inner or name)
    return None


def main():
    if len(sys.argv) != 3:
        print("usage: tools/package compare PUBLISHED REBUILT", file=sys.stderr)
        return 2
    published, rebuilt = sys.argv[1:]
    try:
        kinds = kind(published), kind(rebuilt)
        if kinds[0] != kinds[1]:
            names = {"image": "an application image", "deb": "a Debian package"}
            print(f"{published} is {names[kinds[0]]}, {rebuilt} {names[kinds[1]]}")
            return 1
        difference = (compare_images if kinds[0] == "image" else compare_debs)(published, rebuilt)
    except Unreadable as e:
        print(f"compare: {e}", file=sys.stderr)
        return 2
    if difference:
        print(f"{os.path.basename(published)}: {difference}")
        return 1
    print(f"{os.path.basename(published)}: the same as the rebuild, signatures aside")
    return 0


if __name__ == "__main__":
    sys.exit(main())
