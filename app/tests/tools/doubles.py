"""The frpc doubles of a test among the running Linux processes, found by the
control folder in the environment they started with and by their arguments.

A pid in a double's run record is the system's own: under Wine a Windows pid,
which names nothing in Linux's /proc. The environment and the command line of
a Wine process are those of its Windows process, so they find it either way.
"""

import os

from native import native_path


def _read(pid, name):
    with open(f"/proc/{pid}/{name}", "rb") as f:
        return f.read()


def double_pids(control_dir, args=None):
    """Linux pids of the doubles started with FRPC_DOUBLE_DIR=control_dir
    that have not ended (a zombie has ended); only those whose arguments are
    `args` when it is given."""
    mark = b"FRPC_DOUBLE_DIR=" + native_path(control_dir).encode()
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            env = _read(entry, "environ").split(b"\0")
            argv = _read(entry, "cmdline").split(b"\0")
            stat = _read(entry, "stat")
        except OSError:
            continue
        if mark not in env or stat.rsplit(b")", 1)[1].split()[0] == b"Z":
            continue
        while argv and argv[-1] == b"":  # Wine pads its command line with NULs
            argv.pop()
        argv = [a.decode("utf-8", errors="replace") for a in argv]
        # The driver runs with the same environment; the double alone has "-c".
        if argv[1:2] != ["-c"] or (args is not None and argv[1:] != list(args)):
            continue
        out.append(int(entry))
    return out


def kill_doubles(control_dir):
    """Kills what a failed test left running; the tests check for that themselves."""
    for pid in double_pids(control_dir):
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
