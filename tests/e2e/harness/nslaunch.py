"""Runs inside `unshare --mount --propagation private` and then becomes the program, keeping its
process id. What it mounts is seen by this process tree only:

- a CA bundle that includes the run's throwaway authority, over the system bundle;
- a resolver configuration that names only the loopback address, so that every host name the
  program meets is reached through the test proxy or not at all (nothing leaves the machine).

    unshare --mount --propagation private -- python3 nslaunch.py BUNDLE|- PROGRAM [ARG...]
"""

import os
import subprocess
import sys
import tempfile

SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
RESOLVER = "/etc/resolv.conf"


def bind(source, target):
    subprocess.run(["mount", "--bind", source, target], check=True)


def main():
    bundle, argv = sys.argv[1], sys.argv[2:]
    if bundle != "-":
        if not os.path.isfile(SYSTEM_BUNDLE):
            sys.exit(f"nslaunch: {SYSTEM_BUNDLE} is missing (package ca-certificates)")
        bind(bundle, SYSTEM_BUNDLE)
    # The file only needs to exist while it is mounted: the mount holds it.
    with tempfile.NamedTemporaryFile("w", prefix="velto-e2e-resolv-", suffix=".conf") as resolv:
        resolv.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        resolv.flush()
        if os.path.exists(RESOLVER):
            bind(resolv.name, RESOLVER)
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
