"""Builds every variant of variants.VARIANTS (the CTest fixture that runs before the tests)."""

import sys
import time

from . import variants


def main():
    for name, settings in variants.VARIANTS.items():
        start = time.monotonic()
        path = variants.program(name)
        print(f"{name}: {path} ({time.monotonic() - start:.1f} s)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
