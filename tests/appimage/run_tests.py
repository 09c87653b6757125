"""Runs one test module verbosely (or the named classes or tests of it); exits 77 (CTest's skip)
when a test was skipped and none failed, so a missing piece of the machine shows as a skip with its
reason, never as a silent pass.

    run_tests.py MODULE [CLASS[.TEST]...]"""

import sys
import unittest

result = unittest.main(module=sys.argv[1], argv=[sys.argv[0], "-v", *sys.argv[2:]], exit=False).result
if not result.wasSuccessful():
    sys.exit(1)
if result.skipped:
    for test, reason in result.skipped:
        print(f"skipped: {test.id()}: {reason}")
    sys.exit(77)
