"""The search for running frpc doubles among the processes of /proc, which
any process may leave between two reads."""

import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

import doubles


class DoublePidsTest(unittest.TestCase):
    def setUp(self):
        self.ctl = tempfile.mkdtemp(prefix="quillow-doubles-")
        self.addCleanup(os.rmdir, self.ctl)
        # Looks like a double to the search: the control folder in its
        # environment and "-c" as its first argument.
        self.proc = subprocess.Popen(
            [sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE,
            env=dict(os.environ, FRPC_DOUBLE_DIR=self.ctl))
        self.addCleanup(self.proc.wait)
        self.addCleanup(self.proc.stdin.close)

    def test_a_process_found_running(self):
        self.assertEqual(doubles.double_pids(self.ctl), [self.proc.pid])

    def test_a_read_that_fails_means_no_such_process(self):
        real = doubles._read
        for ended_at in ("environ", "cmdline", "stat"):
            def read(pid, name):
                if int(pid) == self.proc.pid and name == ended_at:
                    raise ProcessLookupError(3, "No such process")
                return real(pid, name)
            with self.subTest(ended_at=ended_at), mock.patch.object(doubles, "_read", read):
                self.assertEqual(doubles.double_pids(self.ctl), [])


if __name__ == "__main__":
    unittest.main()
