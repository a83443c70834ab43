"""Storage that is slow or on a mount of its own, made by the tests from
outside the program under test:

- SlowFs: the small FUSE file system of slow_fs/slow_fs.c over a folder,
  whose opens, listings and reads wait when told to (a network folder, a
  disk that has to spin up). Built here with the system's C compiler, so the
  Windows build under Wine meets it too (a Linux mount is on Wine's drive Z:).
- LoopExt4: an ext4 file system in a file, loop-mounted: a share on a second
  local disk.

Each raises unittest.SkipTest with the reason where the machine cannot make it.
"""

import atexit
import os
import shutil
import subprocess
import tempfile
import unittest

_HERE = os.path.dirname(os.path.abspath(__file__))
_built = None


def _slow_fs_program():
    global _built
    if _built:
        return _built
    if not os.access("/dev/fuse", os.R_OK | os.W_OK):
        raise unittest.SkipTest("/dev/fuse is not usable here, so no FUSE file system can be made")
    cc = shutil.which("cc")
    if not cc or not shutil.which("pkg-config"):
        raise unittest.SkipTest("no C compiler or pkg-config to build the slow FUSE file system")
    flags = subprocess.run(["pkg-config", "--cflags", "--libs", "fuse3"], capture_output=True,
                           text=True)
    if flags.returncode != 0:
        raise unittest.SkipTest("libfuse3-dev is not installed (scripts/setup installs it)")
    out_dir = tempfile.mkdtemp(prefix="quillow-slow-fs-")
    atexit.register(shutil.rmtree, out_dir, True)
    program = os.path.join(out_dir, "quillow-slow-fs")
    subprocess.run([cc, "-O1", "-o", program, os.path.join(_HERE, "slow_fs", "slow_fs.c"),
                    *flags.stdout.split()], check=True)
    _built = program
    return program


def _run(*args):
    return subprocess.run(list(args), capture_output=True, text=True)


class SlowFs:
    """`source` seen through a FUSE mount at `mount_point`; with
    `block_device` a fuseblk mount on that device, as ntfs-3g makes."""

    def __init__(self, source, mount_point, block_device=None):
        program = _slow_fs_program()
        self.mount_point = mount_point
        args = [program, source, mount_point] + ([block_device] if block_device else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        ready = self.proc.stdout.readline()
        if ready.strip() != "ready":
            err = self.proc.stderr.read()
            self.proc.wait()
            raise unittest.SkipTest(f"the FUSE file system could not be mounted: {err.strip()}")

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().strip()

    def slow(self, ms, steps="open,list,read"):
        """The steps named ("open": a file's, "list", "read",
        comma-separated) wait `ms`. The system lets one listing of a folder,
        and one read of a page of a file through the page cache (sendfile),
        in at a time: the others wait in the kernel, not in the file system,
        so a test that counts stalled calls gives each its own."""
        assert self.cmd(f"slow {ms} {steps}") == "ok"

    def fast(self):
        """Nothing waits any more; the calls waiting now go on."""
        assert self.cmd("fast") == "ok"

    def stalled(self):
        """Calls of the file system waiting now."""
        return int(self.cmd("stalled"))

    def close(self):
        if self.proc.poll() is None:
            self.cmd("fast")
        # Lazily, so that a handle still open cannot keep it; the daemon ends
        # with its mount.
        _run("umount", "-l", self.mount_point)
        try:
            self.proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            f.close()


class LoopDevice:
    """A loop device over a file of `size` bytes."""

    def __init__(self, image, size):
        with open(image, "wb") as f:
            f.truncate(size)
        if not shutil.which("losetup"):
            raise unittest.SkipTest("losetup is not installed")
        r = _run("losetup", "--find", "--show", image)
        if r.returncode != 0:
            raise unittest.SkipTest(f"no loop device can be made here: {r.stderr.strip()}")
        self.device = r.stdout.strip()

    def close(self):
        _run("losetup", "-d", self.device)


class LoopExt4:
    """An ext4 file system in `image`, mounted at `mount_point`."""

    def __init__(self, image, mount_point, size=64 << 20):
        if not shutil.which("mkfs.ext4"):
            raise unittest.SkipTest("mkfs.ext4 is not installed")
        self.mount_point = mount_point
        self.loop = LoopDevice(image, size)
        try:
            r = _run("mkfs.ext4", "-q", "-F", self.loop.device)
            if r.returncode != 0:
                raise unittest.SkipTest(f"mkfs.ext4 failed: {r.stderr.strip()}")
            r = _run("mount", "-t", "ext4", self.loop.device, mount_point)
            if r.returncode != 0:
                raise unittest.SkipTest(f"an ext4 file system cannot be mounted here: "
                                        f"{r.stderr.strip()}")
        except BaseException:
            self.loop.close()
            raise

    def close(self):
        _run("umount", "-l", self.mount_point)
        self.loop.close()
