"""The command line that starts one of the test tools (QUILLOW_TOOLS_DIR).

For the Windows build QUILLOW_WINE names the emulator: the tool is the
".exe" beside, run through Wine.
"""

import os


def tool_command(tools_dir, name):
    wine = os.environ.get("QUILLOW_WINE")
    if wine:
        return [wine, os.path.join(tools_dir, name + ".exe")]
    return [os.path.join(tools_dir, name)]
