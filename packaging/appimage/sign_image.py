#!/usr/bin/env python3
"""Signs an application image in place with gpg.

    sign_image.py --key KEYID IMAGE

The runtime at the head of the image has two zero-filled sections: .sha256_sig receives an armored
detached signature over the 64-character lowercase hex SHA-256 of the whole file, computed with the
bytes of both sections taken as zeros, and .sig_key the signer's armored public key (informative).
Both are NUL-padded. gpg runs in batch mode and honours GNUPGHOME, so a key without a passphrase
signs unattended. Signing an image that is signed already replaces its signature."""

import argparse
import hashlib
import os
import struct
import subprocess
import sys

SIGNATURE_SECTION = ".sha256_sig"
KEY_SECTION = ".sig_key"
SIZES = {SIGNATURE_SECTION: 1024, KEY_SECTION: 8192}
SHT_PROGBITS = 1


class SigningError(Exception):
    pass


def signature_sections(path):
    """{name: (offset, size)} of the two sections, read from the ELF section headers."""
    with open(path, "rb") as f:
        header = f.read(64)
        if len(header) < 64 or header[:4] != b"\x7fELF" or header[4] != 2 or header[5] != 1:
            raise SigningError(f"{path} is not a 64-bit little-endian ELF file")
        shoff, = struct.unpack_from("<Q", header, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", header, 0x3A)
        f.seek(shoff)
        table = f.read(shentsize * shnum)
        if shentsize < 64 or len(table) < shentsize * shnum or shstrndx >= shnum:
            raise SigningError(f"{path} has a broken section header table")
        headers = [struct.unpack_from("<IIQQQQ", table, i * shentsize) for i in range(shnum)]
        names_at, names_size = headers[shstrndx][4], headers[shstrndx][5]
        f.seek(names_at)
        names = f.read(names_size)
    size = os.path.getsize(path)
    found = {}
    for name_at, kind, _, _, offset, length in headers:
        end = names.find(b"\0", name_at)
        name = names[name_at:end if end >= 0 else None].decode(errors="replace")
        if name in SIZES:
            if kind != SHT_PROGBITS or length != SIZES[name] or offset + length > size:
                raise SigningError(f"{path}: section {name} is not {SIZES[name]} bytes of file "
                                   "contents")
            found[name] = (offset, length)
    missing = sorted(set(SIZES) - set(found))
    if missing:
        raise SigningError(f"{path}: the runtime has no {' or '.join(missing)} section")
    return found


def image_digest(path, sections):
    """Lowercase hex SHA-256 of the file with the sections' bytes taken as zeros."""
    head_end = max(offset + length for offset, length in sections.values())
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        head = bytearray(f.read(head_end))
        for offset, length in sections.values():
            head[offset:offset + length] = bytes(length)
        digest.update(head)
        while chunk := f.read(1 << 20):
            digest.update(chunk)
    return digest.hexdigest()


def gpg(arguments, data=b""):
    result = subprocess.run(["gpg", "--batch", *arguments], input=data, capture_output=True)
    if result.returncode != 0 or not result.stdout:
        raise SigningError(f"gpg {' '.join(arguments)} failed: "
                           + result.stderr.decode(errors="replace").strip())
    return result.stdout


def padded(data, section, size):
    # One NUL at least, so a reader finds the end of the text.
    if len(data) >= size:
        raise SigningError(f"{len(data)} bytes do not fit into {section} ({size} bytes)")
    return data + bytes(size - len(data))


def sign(path, key_id):
    """Writes the signature and the public key of key_id into the image at path."""
    sections = signature_sections(path)
    digest = image_digest(path, sections)
    signature = gpg(["--armor", "--detach-sign", "--local-user", key_id, "--output", "-"],
                    digest.encode())
    public_key = gpg(["--armor", "--export-options", "export-minimal", "--export", "--", key_id])
    contents = [(sections[section][0], padded(data, section, sections[section][1]))
                for section, data in ((SIGNATURE_SECTION, signature), (KEY_SECTION, public_key))]
    with open(path, "r+b") as f:
        for offset, data in contents:
            f.seek(offset)
            f.write(data)
    return digest


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--key", required=True, help="the gpg key to sign with")
    parser.add_argument("image")
    arguments = parser.parse_args()
    try:
        sign(arguments.image, arguments.key)
    except (SigningError, OSError) as e:
        sys.exit(f"sign_image: {e}")


if __name__ == "__main__":
    main()
