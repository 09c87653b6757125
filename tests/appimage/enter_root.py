"""Enters a root file system as an ordinary user, the way a container does: run as root inside
`unshare --mount --propagation private`, it mounts a writable overlay of the root (the root itself
stays untouched), gives it /proc, /sys, a small /dev, an empty /tmp with the host's X11 sockets,
the directories asked for, makes it the root with pivot_root, adds a CA to the root's own
certificate store, and becomes the user to run the command.

    unshare --mount --propagation private -- python3 enter_root.py --root DIR --work DIR
        [--bind HOST:INSIDE[:ro]]... [--fuse] [--ca FILE] [--wayland SOCKET] [--env NAME=VALUE]...
        -- COMMAND...

--fuse gives the user a /dev/fuse they may open (as on a desktop); without it there is none.
--wayland binds a compositor's socket into the user's runtime directory as `wayland-0`, where a
desktop session has it."""

import argparse
import ctypes
import os
import shutil
import subprocess
import sys

libc = ctypes.CDLL(None, use_errno=True)
SYS_PIVOT_ROOT = 155  # x86_64
MNT_DETACH = 2


def mount(*argv):
    subprocess.run(["mount", *argv], check=True)


def device(root, name, major, minor, mode=0o666):
    path = os.path.join(root, "dev", name)
    os.mknod(path, 0o020000 | mode, os.makedev(major, minor))
    os.chmod(path, mode)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--bind", action="append", default=[])
    parser.add_argument("--fuse", action="store_true")
    parser.add_argument("--ca")
    parser.add_argument("--wayland")
    parser.add_argument("--user", default="desktop")
    parser.add_argument("--env", action="append", default=[])
    parser.add_argument("command", nargs="+")
    a = parser.parse_args()

    upper, work, new = (os.path.join(a.work, d) for d in ("upper", "overlay-work", "root"))
    for d in (upper, work, new):
        os.makedirs(d, exist_ok=True)
    mount("-t", "overlay", "overlay", "-o", f"lowerdir={a.root},upperdir={upper},workdir={work}", new)
    mount("-t", "proc", "proc", os.path.join(new, "proc"))
    mount("--rbind", "/sys", os.path.join(new, "sys"))
    dev = os.path.join(new, "dev")
    mount("-t", "tmpfs", "-o", "mode=755,nosuid", "tmpfs", dev)
    for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                               ("urandom", 1, 9), ("tty", 5, 0)):
        device(new, name, major, minor)
    if a.fuse:
        device(new, "fuse", 10, 229)
    os.makedirs(os.path.join(dev, "shm"))
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", os.path.join(dev, "shm"))
    os.makedirs(os.path.join(dev, "pts"))
    mount("-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=620", "devpts", os.path.join(dev, "pts"))
    os.symlink("pts/ptmx", os.path.join(dev, "ptmx"))
    for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                         ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
        os.symlink(target, os.path.join(dev, name))
    mount("-t", "tmpfs", "-o", "mode=1777,nosuid,nodev", "tmpfs", os.path.join(new, "tmp"))
    os.makedirs(os.path.join(new, "tmp", ".X11-unix"))
    mount("--bind", "/tmp/.X11-unix", os.path.join(new, "tmp", ".X11-unix"))
    mount("-t", "tmpfs", "-o", "mode=755,nosuid,nodev", "tmpfs", os.path.join(new, "run"))
    for binding in a.bind:
        source, target, *flags = binding.split(":")
        inside = os.path.join(new, target.lstrip("/"))
        os.makedirs(inside, exist_ok=True)
        mount("--bind", source, inside)
        if "ro" in flags:
            mount("-o", "remount,bind,ro", inside)
    if a.ca:
        shutil.copy(a.ca, os.path.join(new, "usr/local/share/ca-certificates/velto-test-ca.crt"))

    user = None
    with open(os.path.join(new, "etc", "passwd")) as f:
        for line in f:
            fields = line.rstrip("\n").split(":")
            if fields[0] == a.user:
                user = fields
    if user is None:
        sys.exit(f"enter_root: no user {a.user} in {a.root}")
    uid, gid, home = int(user[2]), int(user[3]), user[5]
    runtime_dir = os.path.join(new, "run", "user", str(uid))
    os.makedirs(runtime_dir, mode=0o700)
    os.chown(runtime_dir, uid, gid)
    if a.wayland:
        inside = os.path.join(runtime_dir, "wayland-0")
        open(inside, "w").close()
        mount("--bind", a.wayland, inside)

    os.chdir(new)
    os.makedirs(".old-root", exist_ok=True)
    if libc.syscall(SYS_PIVOT_ROOT, b".", b".old-root") != 0:
        sys.exit("enter_root: pivot_root: " + os.strerror(ctypes.get_errno()))
    os.chdir("/")
    if libc.umount2(b"/.old-root", MNT_DETACH) != 0:
        sys.exit("enter_root: umount of the old root: " + os.strerror(ctypes.get_errno()))
    os.rmdir("/.old-root")
    if a.ca:
        subprocess.run(["update-ca-certificates"], check=True, stdout=subprocess.DEVNULL)

    env = {"HOME": home, "USER": a.user, "LOGNAME": a.user, "SHELL": "/bin/sh",
           "PATH": "/usr/local/bin:/usr/bin:/bin", "TMPDIR": "/tmp", "LANG": "C.UTF-8",
           "XDG_RUNTIME_DIR": f"/run/user/{uid}"}
    env.update(item.split("=", 1) for item in a.env)
    os.setgroups([])
    os.setgid(gid)
    os.setuid(uid)
    os.chdir(home)
    os.execve(a.command[0], a.command, env)


if __name__ == "__main__":
    main()
