"""The descriptor limit a tunnel client gets: Linux alone lets a test start
a process under a limit of its choosing (prlimit) and read another's limit.
The program raises its own soft limit to the hard one for its visitors'
connections; the frpc it starts keeps the limit the program was given."""

import json
import os
import resource
import shutil
import tempfile
import unittest

from doubles import double_pids, kill_doubles
from driver_client import Driver, wait_until

HARD = min(4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1])


@unittest.skipIf(HARD <= 1024, f"the test needs a hard descriptor limit over 1024, not {HARD}")
class DescriptorLimitTest(unittest.TestCase):
    def setUp(self):
        self.ctl = tempfile.mkdtemp(prefix="quillow-frpc-")
        self.addCleanup(shutil.rmtree, self.ctl, True)
        self.addCleanup(kill_doubles, self.ctl)

    def test_the_program_raises_its_limit_and_frpc_keeps_the_given_one(self):
        d = Driver(env={"FRPC_DOUBLE_DIR": self.ctl}, wrapper=("prlimit", f"--nofile=1024:{HARD}", "--"))
        self.addCleanup(d.close)
        with open(os.path.join(self.ctl, "tunnel-row.toml.script.json"), "w") as f:
            json.dump([{"out": "ready\n"}], f)
        args = {"id": "row", "domain": "example.ru", "authtoken": "tok", "subdomain": "demo",
                "localPort": 3000}
        self.assertEqual(d.call("start_tunnel", args), ("ok", None))
        d.wait_event("frpc-log", lambda p: p == {"id": "row", "line": "ready\n"})
        pids = wait_until(lambda: double_pids(self.ctl), "the frpc double")
        self.assertEqual(resource.prlimit(d.proc.pid, resource.RLIMIT_NOFILE), (HARD, HARD))
        self.assertEqual(resource.prlimit(pids[0], resource.RLIMIT_NOFILE), (1024, HARD))
        d.exit()


if __name__ == "__main__":
    unittest.main()
