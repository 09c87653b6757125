"""Bounded waits for a condition that is polled; no fixed sleeps."""

import time


def wait_until(condition, timeout, what, interval=0.05):
    """Polls `condition` until it returns something truthy and returns that; raises
    AssertionError naming `what` when `timeout` seconds pass first."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise AssertionError(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)
