"""The saved credentials through the driver: auth.json on disk, the token
sealed with the system's per-user protection (on Linux a key in a real Secret
Service, which scripts/test runs on a private bus with an unlocked
gnome-keyring; on Windows DPAPI). What happens when the Secret Service is out
of reach is in credentials_posix_test.py.
"""

import json
import os
import shutil
import stat
import tempfile
import unittest

from driver_client import APP_ID, Driver
from native import NO_ACL, UNDER_WINE, os_error

TOKEN = "tok-\u0421\u0435\u043a\u0440\u0435\u0442-9f8e7d6c"



def mode(path):
    return stat.S_IMODE(os.stat(path).st_mode)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def write_bytes(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class TempFolders(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillow-creds-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def folder(self, name):
        path = os.path.join(self.tmp, name)
        os.makedirs(path, exist_ok=True)
        return path

    def driver(self, data_home, env=None):
        d = Driver(data_home=data_home, env=env)
        self.addCleanup(d.close)
        return d


class SavedCredentials(TempFolders):
    def test_round_trip_on_a_fresh_profile(self):
        # Parents missing too: under Wine the new user's AppData and Roaming.
        d = self.driver(None if UNDER_WINE else os.path.join(self.tmp, "new", "share"))
        data_home = d.data_home
        self.assertEqual(d.call("save_authtoken", {"domain": "quillow.example", "authtoken": TOKEN}),
                         ("ok", None))

        path = os.path.join(d.data_dir, "auth.json")
        self.assertEqual(os.listdir(d.data_dir), ["auth.json"])

        raw = read_bytes(path)
        saved = json.loads(raw)
        self.assertEqual(list(saved), ["domain", "authtoken"])
        self.assertEqual(saved["domain"], "quillow.example")
        self.assertEqual(raw, json.dumps(saved, separators=(",", ":")).encode())
        for form in (TOKEN.encode(), json.dumps(TOKEN).encode(), b"9f8e7d6c"):
            self.assertNotIn(form, raw)

        value = d.ok("load_authtoken")
        self.assertEqual(list(value), ["domain", "authtoken"])
        self.assertEqual(value, {"domain": "quillow.example", "authtoken": TOKEN})
        d.exit()

        # After a restart, and after a second save that replaces the first.
        d = self.driver(data_home)
        self.assertEqual(d.ok("load_authtoken"), {"domain": "quillow.example", "authtoken": TOKEN})
        d.ok("save_authtoken", {"domain": "other.example", "authtoken": "second"})
        self.assertEqual(d.ok("load_authtoken"), {"domain": "other.example", "authtoken": "second"})
        self.assertEqual(os.listdir(d.data_dir), ["auth.json"])

    @unittest.skipIf(UNDER_WINE, NO_ACL)
    def test_the_folders_and_the_file_are_the_users_alone(self):
        data_home = os.path.join(self.tmp, "new", "share")  # parents missing too
        d = self.driver(data_home)
        d.ok("save_authtoken", {"domain": "quillow.example", "authtoken": TOKEN})
        path = os.path.join(d.data_dir, "auth.json")
        for folder in (os.path.join(self.tmp, "new"), data_home, d.data_dir):
            self.assertEqual(mode(folder), 0o700, folder)
        self.assertEqual(mode(path), 0o600)
        d.ok("save_authtoken", {"domain": "other.example", "authtoken": "second"})
        self.assertEqual(mode(path), 0o600)

    def test_a_clear_text_file_loads_and_the_next_save_protects_it(self):
        data_home = self.folder("data")
        path = os.path.join(data_home, APP_ID, "auth.json")
        clear = b'{"domain":"d.example","authtoken":"plain-token-42"}'
        write_bytes(path, clear)
        d = self.driver(data_home)
        self.assertEqual(d.ok("load_authtoken"), {"domain": "d.example", "authtoken": "plain-token-42"})
        self.assertEqual(read_bytes(path), clear)

        d.ok("save_authtoken", {"domain": "d.example", "authtoken": "plain-token-42"})
        self.assertNotIn(b"plain-token-42", read_bytes(path))
        self.assertEqual(d.ok("load_authtoken"), {"domain": "d.example", "authtoken": "plain-token-42"})

    def test_the_reader_answers_and_never_changes_the_file(self):
        rows = [
            (b"", "err", "EOF while parsing a value at line 1 column 0"),
            (b"{}", "err", "missing field `domain` at line 1 column 2"),
            (b'{"domain":"a"}', "err", "missing field `authtoken` at line 1 column 14"),
            (b'{"domain":"a","domain":"b","authtoken":"t"}', "err",
             "duplicate field `domain` at line 1 column 22"),
            (b'{"domain":"a","authtoken":"t","authtoken":"u"}', "err",
             "duplicate field `authtoken` at line 1 column 41"),
            (b'{"domain":"a","authtoken":"t"}\n,', "err", "trailing characters at line 2 column 1"),
            (b'["a","t"]', "err", "invalid type: sequence, expected struct SavedAuth at line 1 column 9"),
            (b'"a"', "err", 'invalid type: string "a", expected struct SavedAuth at line 1 column 3'),
            (b'{"domain":"\xff","authtoken":"t"}', "err", "stream did not contain valid UTF-8"),
            (b'{"domain":"a","x":[{"y":null}],"authtoken":"t"}', "ok", {"domain": "a", "authtoken": "t"}),
            (b' {"authtoken":"t", "domain":"a"}\n', "ok", {"domain": "a", "authtoken": "t"}),
        ]
        data_home = self.folder("data")
        path = os.path.join(data_home, APP_ID, "auth.json")
        d = self.driver(data_home)
        for content, kind, expected in rows:
            with self.subTest(content=content):
                write_bytes(path, content)
                before = os.stat(path)
                self.assertEqual(d.call("load_authtoken"), (kind, expected))
                self.assertEqual(read_bytes(path), content)
                self.assertEqual(os.stat(path).st_mtime_ns, before.st_mtime_ns)

    def test_load_and_clear_without_a_folder_answer_null_and_create_nothing(self):
        data_home = self.folder("data")
        d = self.driver(data_home)
        self.assertEqual(d.call("load_authtoken"), ("ok", None))
        self.assertEqual(d.call("clear_authtoken"), ("ok", None))
        self.assertEqual(d.call("clear_authtoken"), ("ok", None))
        self.assertEqual(os.listdir(data_home), [])

        os.mkdir(d.data_dir)
        self.assertEqual(d.call("load_authtoken"), ("ok", None))
        d.ok("save_authtoken", {"domain": "a", "authtoken": "t"})
        self.assertEqual(d.call("clear_authtoken"), ("ok", None))
        self.assertEqual(d.call("clear_authtoken"), ("ok", None))
        self.assertEqual(d.call("load_authtoken"), ("ok", None))
        self.assertEqual(os.listdir(d.data_dir), [])  # the folder stays

    def test_what_the_system_refuses_is_its_own_error(self):
        data_home = self.folder("data")
        d = self.driver(data_home)
        os.makedirs(os.path.join(d.data_dir, "auth.json"))  # a folder where the file goes
        # Loading reads only a regular file (NotARegularFileOfAtMost64KiB).
        for name, args in (("clear_authtoken", {}),
                           ("save_authtoken", {"domain": "a", "authtoken": "t"})):
            with self.subTest(name):
                kind, text = d.call(name, args)
                self.assertEqual(kind, "err")
                if UNDER_WINE:
                    # Wine opens a folder where Windows refuses to: each call fails its own way.
                    self.assertRegex(text, r"^\S.* \(os error [1-9][0-9]*\)$")
                else:
                    self.assertEqual(text, os_error("is a folder"))
        self.assertEqual(os.listdir(d.data_dir), ["auth.json"])


class NotARegularFileOfAtMost64KiB(TempFolders):
    def test_anything_else_is_nothing_saved_and_is_left_alone(self):
        data_home = self.folder("data")
        d = self.driver(data_home)
        path = os.path.join(d.data_dir, "auth.json")
        small = b'{"domain":"d.example","authtoken":"' + b"t" * 100 + b'"}'
        # The largest file read, padded with the whitespace the reader skips.
        largest = small + b" " * (64 * 1024 - len(small))
        cases = [
            ("1 MiB", small + b" " * (1024 * 1024)),
            ("one byte too many", largest + b" "),
            ("a folder", None),
        ]
        for name, content in cases:
            with self.subTest(name):
                if content is None:
                    os.remove(path)
                    os.makedirs(path)
                else:
                    write_bytes(path, content)
                self.assertEqual(d.call("load_authtoken"), ("ok", None))
                if content is None:
                    self.assertTrue(os.path.isdir(path))
                    os.rmdir(path)
                else:
                    self.assertEqual(read_bytes(path), content)
        self.assertEqual(d.stderr.count("no saved sign-in is read"), len(cases))
        write_bytes(path, largest)
        self.assertEqual(d.ok("load_authtoken"), {"domain": "d.example", "authtoken": "t" * 100})


if __name__ == "__main__":
    unittest.main()
