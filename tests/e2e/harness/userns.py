"""A program started as an ordinary user in a user namespace of its own, whose limit on further
user namespaces the test sets: with 0, bubblewrap meets what it meets on a system that forbids
them to ordinary users. The wrapper becomes the program with `execv`, keeping its process id.

The user's files must be theirs: `chown_profile(profile)` hands a profile to the user."""

import os

ORDINARY_UID = 65534

_WRAPPER = """#!/usr/bin/python3
import ctypes, os
CLONE_NEWUSER = 0x10000000
uid, limit, program = {uid!r}, {limit!r}, {program!r}
libc = ctypes.CDLL(None, use_errno=True)
ready_read, ready_write = os.pipe()
helper = os.fork()
if helper == 0:
    # Only a process outside the new namespace may map more than its own identity into it.
    os.close(ready_write)
    os.read(ready_read, 1)
    target = os.getppid()
    for name in ("uid_map", "gid_map"):
        with open(f"/proc/{{target}}/{{name}}", "w") as f:
            f.write(f"0 0 1\\n{{uid}} {{uid}} 1\\n")
    os._exit(0)
os.close(ready_read)
if libc.unshare(CLONE_NEWUSER) != 0:
    raise OSError(ctypes.get_errno(), "unshare(CLONE_NEWUSER)")
os.write(ready_write, b"!")
os.close(ready_write)
if os.waitpid(helper, 0)[1] != 0:
    raise SystemExit("the identity maps could not be written")
with open("/proc/sys/user/max_user_namespaces", "w") as f:
    f.write(str(limit))
os.setgroups([])
os.setgid(uid)
os.setuid(uid)
os.execv(program, [program])
"""


def as_ordinary_user(directory, program, user_namespaces, uid=ORDINARY_UID):
    """Writes, into `directory`, a program that becomes `uid` in a user namespace that allows
    `user_namespaces` more of them and then becomes `program`; returns its path."""
    path = os.path.join(directory, "as-ordinary-user")
    with open(path, "w") as f:
        f.write(_WRAPPER.format(uid=uid, limit=int(user_namespaces),
                                program=os.path.abspath(program)))
    os.chmod(path, 0o755)
    return path


def chown_profile(profile, uid=ORDINARY_UID):
    for dirpath, dirnames, filenames in os.walk(profile.root):
        os.chown(dirpath, uid, uid)
        for name in filenames:
            os.chown(os.path.join(dirpath, name), uid, uid)
