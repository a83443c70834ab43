"""cmake --install of the test build into a fresh prefix: the program, its
desktop entry and its icons where a desktop looks for them."""

import configparser
import os
import shutil
import struct
import subprocess
import tempfile
import unittest

APP_ID = "ru.ostrelwerk.quillow"


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{path} is no PNG")
    return struct.unpack(">II", head[16:24])


class Install(unittest.TestCase):
    def test_the_program_its_desktop_entry_and_icons(self):
        build = os.path.dirname(os.path.dirname(os.path.dirname(os.environ["QUILLOW_TOOLS_DIR"])))
        prefix = tempfile.mkdtemp(prefix="quillow-install-")
        self.addCleanup(shutil.rmtree, prefix, ignore_errors=True)
        subprocess.run(["cmake", "--install", build, "--prefix", prefix], check=True,
                       capture_output=True, timeout=120)

        program = os.path.join(prefix, "bin", "quillow-gui")
        self.assertTrue(os.access(program, os.X_OK), program)

        entry = configparser.ConfigParser(interpolation=None)
        entry.optionxform = str
        entry.read(os.path.join(prefix, "share", "applications", APP_ID + ".desktop"))
        desktop = entry["Desktop Entry"]
        self.assertEqual(desktop["Type"], "Application")
        self.assertEqual(desktop["Exec"], "quillow-gui")
        self.assertEqual(desktop["Icon"], APP_ID)
        self.assertEqual(desktop["StartupWMClass"], "quillow-gui")

        for size in (32, 128, 256):
            icon = os.path.join(prefix, "share", "icons", "hicolor", f"{size}x{size}", "apps",
                                APP_ID + ".png")
            self.assertEqual(png_size(icon), (size, size), icon)


if __name__ == "__main__":
    unittest.main()
