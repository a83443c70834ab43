"""What differs when the tools under test are the Windows build run through
Wine (QUILLOW_WINE is set; scripts/test-windows): the paths they take and give
back, where their data folder lies, the system's error texts, and what Wine
cannot do. The tests themselves run on Linux either way.
"""

import hashlib
import ntpath
import os
import posixpath
import secrets

UNDER_WINE = bool(os.environ.get("QUILLOW_WINE"))

# The reasons a case may skip under Wine, and only these.
NO_LINKS = ("Wine makes no symbolic links and shows a Unix one as what it leads to, "
            "so a link cannot be told from its target")
NO_ACL = "Wine keeps no real access control lists to check"

# The system's texts as our code words them: "<message> (os error N)".
_ERRORS = {
    "not found": ("No such file or directory (os error 2)",
                  "File not found. (os error 2)"),
    "is a folder": ("Is a directory (os error 21)", "Access denied. (os error 5)"),
    "bad name": ("Invalid argument (os error 22)", "Invalid name. (os error 123)"),
}


def os_error(kind):
    """The text of the system's error `kind` on the system under test."""
    return _ERRORS[kind][1 if UNDER_WINE else 0]


def native_path(path):
    """`path` (a Linux path) as the tools under test name it: under Wine
    the same place on Wine's drive Z:, which is the Linux root."""
    if not UNDER_WINE:
        return path
    return "Z:" + path.replace("/", "\\")


def path_module():
    """os.path of the system under test (ntpath under Wine)."""
    return ntpath if UNDER_WINE else posixpath


def wine_prefix():
    return os.environ.get("WINEPREFIX") or os.path.join(os.path.expanduser("~"), ".wine")


def new_wine_user():
    """A Wine user of its own, that is a roaming application data folder of
    its own: (user name, its profile folder as a Linux path). Wine takes the
    user's name from $USER."""
    name = "quillow-" + secrets.token_hex(6)
    return name, os.path.join(wine_prefix(), "drive_c", "users", name)


def wine_user_of(data_home):
    """The Wine user whose roaming application data folder is `data_home`
    (a Linux path): the user of that profile, else one named after it."""
    users = os.path.join(wine_prefix(), "drive_c", "users")
    parent = os.path.dirname(os.path.dirname(data_home))
    if os.path.dirname(parent) == users and data_home == os.path.join(parent, "AppData", "Roaming"):
        return os.path.basename(parent), parent
    name = "quillow-" + hashlib.sha256(data_home.encode()).hexdigest()[:12]
    return name, os.path.join(users, name)
