"""A program started behind a few set-up commands that run in its private mount namespace first
(`launch` always gives the program one), so what they mount is seen by the program alone: a full
disk under the data home, a stand-in over a system file. The wrapper becomes the program with
`execv`, keeping its process id and its name."""

import os

_WRAPPER = """#!/usr/bin/python3
import os, subprocess, sys
for argv in {steps!r}:
    subprocess.run(argv, check=True, stdin=subprocess.DEVNULL)
os.execv({program!r}, [{program!r}])
"""

# A step that fills the file system holding a path until it is full; the file is the path.
FILL = ["/usr/bin/python3", "-c", """
import errno, sys
with open(sys.argv[1], "wb", buffering=0) as f:
    try:
        while True:
            f.write(bytes(4096))
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
"""]


def behind(directory, program, steps):
    """Writes, into `directory`, a program that runs each argument vector of `steps` (each must
    succeed) and then becomes `program`; returns its path."""
    path = os.path.join(directory, "behind-mounts")
    with open(path, "w") as f:
        f.write(_WRAPPER.format(steps=[list(step) for step in steps],
                                program=os.path.abspath(program)))
    os.chmod(path, 0o755)
    return path
