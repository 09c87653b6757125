"""Starting and stopping helper processes by their process id."""

import os
import signal
import subprocess
import time


def stop_process(proc: subprocess.Popen, grace: float = 3.0) -> None:
    """Ends a process that we started, and its process group if it leads one.

    Each process is started in a session of its own, so its group holds only what it started
    itself (the web engine's helper processes, for instance)."""
    if proc is None:
        return
    group = _own_group(proc)
    if proc.poll() is None:
        _signal(proc, group, signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            _signal(proc, group, signal.SIGKILL)
            proc.wait()
    if group is not None and _group_alive(group):
        # Helpers of an exited leader (the web engine's processes) share its group id.
        _signal(None, group, signal.SIGTERM)
        _reap_group(group, grace)


def _own_group(proc: subprocess.Popen):
    try:
        return proc.pid if os.getpgid(proc.pid) == proc.pid else None
    except ProcessLookupError:
        # Already reaped or gone: its group id was its pid, since we start each in a new session.
        return proc.pid


def _signal(proc, group, sig) -> None:
    try:
        if group is not None:
            os.killpg(group, sig)
        else:
            proc.send_signal(sig)
    except ProcessLookupError:
        pass


def process_stats():
    """(pid, command name, the stat fields after the name: state, ppid, pgrp, ...) of every
    process that can still be read."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        yield int(entry), stat[stat.find("(") + 1:stat.rfind(")")], stat.rsplit(")", 1)[-1].split()


def _group_alive(group: int) -> bool:
    """Whether a process of the group still runs; zombies waiting for their new parent to reap
    them do not count."""
    return any(len(fields) > 2 and int(fields[2]) == group and fields[0] not in ("Z", "X")
               for _, _, fields in process_stats())


def _reap_group(group: int, grace: float) -> None:
    deadline = time.monotonic() + grace
    while _group_alive(group) and time.monotonic() < deadline:
        time.sleep(0.05)
    if _group_alive(group):
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass


def descendants(pid: int):
    """The live processes below `pid`, as (pid, command name) pairs."""
    children = {}
    for child, name, fields in process_stats():
        if len(fields) > 1 and fields[0] not in ("Z", "X"):
            children.setdefault(int(fields[1]), []).append((child, name))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child[0])
    return found
