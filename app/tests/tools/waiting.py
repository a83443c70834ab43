"""Polling for what no event tells, such as the end of a process outside the driver."""

import os
import time

# Longer under Wine, which is slower at everything (see driver_client.py).
DEFAULT_TIMEOUT = 60.0 if os.environ.get("QUILLOW_WINE") else 15.0


def wait_until(test, what, timeout=DEFAULT_TIMEOUT):
    """Polls test() until it gives a true value, and returns that value."""
    deadline = time.monotonic() + timeout
    while True:
        value = test()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.02)
