"""Polling for what no event tells, such as the end of a process outside the driver."""

import time


def wait_until(test, what, timeout=15.0):
    """Polls test() until it gives a true value, and returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)
