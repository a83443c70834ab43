"""The exit sequence with tunnel clients running, through the driver and the frpc double."""

import glob
import json
import os
import shutil
import tempfile
import unittest

from doubles import double_pids, kill_doubles
from driver_client import Driver, wait_until
from native import native_path


class ExitWithTunnelsTest(unittest.TestCase):
    def setUp(self):
        self.frpc_dir = tempfile.mkdtemp(prefix="quillow-frpc-")
        self.addCleanup(shutil.rmtree, self.frpc_dir, True)
        self.d = Driver(env={"FRPC_DOUBLE_DIR": native_path(self.frpc_dir)})
        self.addCleanup(self.d.close)
        self.addCleanup(kill_doubles, self.frpc_dir)

    def runs(self):
        """The run record of every frpc double started so far."""
        out = []
        for path in sorted(glob.glob(os.path.join(self.frpc_dir, "run-*.json"))):
            with open(path) as f:
                out.append(json.load(f))
        return out

    def gone(self, run):
        # A killed child of the ended driver may linger as a zombie until it is reaped.
        return not double_pids(self.frpc_dir, run["args"])

    def script(self, key, steps):
        with open(os.path.join(self.frpc_dir, f"tunnel-{key}.toml.script.json"), "w") as f:
            json.dump(steps, f)

    def start_tunnel(self, row):
        self.assertEqual(
            self.d.call("start_tunnel", {"id": row, "domain": "example.ru", "authtoken": "tok",
                                         "subdomain": "demo", "localPort": 3000}),
            ("ok", None))

    def test_every_tunnel_client_is_killed_and_the_configurations_stay(self):
        rows = ["row-1", "row-2"]
        for row in rows:
            self.start_tunnel(row)
        shared = os.path.join(self.frpc_dir, "shared.txt")
        with open(shared, "w") as f:
            f.write("x")
        kind, items = self.d.call("start_share", {"paths": [native_path(shared)], "subdomain": "files",
                                                  "domain": "example.ru", "authtoken": "tok"})
        self.assertEqual(kind, "ok", items)
        runs = wait_until(lambda: len(self.runs()) == 3 and self.runs(), "three frpc runs")
        before = self.d.state()
        self.assertEqual(sorted(before["tunnels"]), rows + ["share-files-0"])
        self.assertIsNotNone(before["server"])
        for run in runs:
            self.assertFalse(self.gone(run))

        state = self.d.exit()

        self.assertTrue(state["exiting"])
        self.assertEqual(state["tunnels"], [])
        self.assertEqual(state["pending_tunnels"], [])
        self.assertIsNone(state["server"])
        for run in runs:
            wait_until(lambda: self.gone(run), f"frpc {run['args']} to end")
        for key in rows + ["share-files-0"]:
            self.assertTrue(os.path.isfile(os.path.join(self.d.data_dir, f"tunnel-{key}.toml")))

    def test_a_tunnel_client_that_ended_by_itself_does_not_stop_the_exit(self):
        self.script("ended", [{"out": "bye\n"}, {"exit": 3}])
        self.start_tunnel("ended")
        self.start_tunnel("running")
        self.d.wait_event("frpc-exit", lambda p: p["id"] == "ended")
        runs = wait_until(lambda: len(self.runs()) == 2 and self.runs(), "two frpc runs")

        state = self.d.exit()

        self.assertEqual(state["tunnels"], [])
        for run in runs:
            wait_until(lambda: self.gone(run), f"frpc {run['args']} to end")


if __name__ == "__main__":
    unittest.main()
