"""The file server in a process of its own, `quillow-file-server-host`
(QUILLOW_TOOLS_DIR), whose share registry a test fills over stdin."""

import os
import subprocess
import threading

from tool_command import tool_command


class Host:
    def __init__(self, wrapper=(), env=None):
        """`wrapper`: a command line the host runs under (such as prlimit's)."""
        tools = os.environ["QUILLOW_TOOLS_DIR"]
        self.proc = subprocess.Popen([*wrapper, *tool_command(tools, "quillow-file-server-host")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env=env)
        self.lock = threading.Lock()

    def cmd(self, line):
        with self.lock:
            self.proc.stdin.write(line + "\n")
            self.proc.stdin.flush()
            answer = self.proc.stdout.readline()
        if not answer:
            raise AssertionError(f"host ended on {line!r}")
        return answer.rstrip("\n")

    def start(self):
        answer = self.cmd("start")
        assert answer.startswith("port "), answer
        return int(answer.split()[1])

    def counts(self):
        pairs = (p.split("=") for p in self.cmd("counts").split())
        return {k: int(v) for k, v in pairs}

    def zips(self):
        _, live, _, blocked = self.cmd("zips").split()
        return int(live), int(blocked)

    def status(self, key):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
        raise AssertionError(key)

    def threads(self):
        """Threads of the host process (under Wine its Linux threads)."""
        return len(os.listdir(f"/proc/{self.proc.pid}/task"))

    def handles(self):
        """Handles (descriptors) the host holds open, as its system counts them."""
        return int(self.cmd("handles"))

    def maps_library(self, name):
        with open(f"/proc/{self.proc.pid}/maps") as f:
            return any(name in line for line in f)

    def open_paths(self):
        fd_dir = f"/proc/{self.proc.pid}/fd"
        out = []
        for fd in os.listdir(fd_dir):
            try:
                out.append(os.readlink(os.path.join(fd_dir, fd)))
            except OSError:
                pass
        return out

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)
        self.proc.stdout.close()
        if self.proc.returncode != 0:
            raise AssertionError(f"host ended with {self.proc.returncode}")
