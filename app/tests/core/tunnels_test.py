"""Page tunnels through the headless driver, with the frpc double as the tunnel client.

The double is told what to print by script files in its control folder
($FRPC_DOUBLE_DIR, inherited from the driver) and records each run there:
its arguments, its environment and a copy of the configuration it was given
(see tools/frpc_double/main.cpp).
"""

import glob
import json
import os
import shutil
import stat
import tempfile
import tomllib
import unittest
from unittest import mock

from doubles import double_pids, kill_doubles
from driver_client import Driver, wait_until
from native import NO_ACL, UNDER_WINE, native_path, os_error, path_module

TEMPLATE = "{{ .Envs.QUILLOW_AUTHTOKEN }}"
RUNNING = "tunnel already running — stop it first"
BAD_SUBDOMAIN = "некорректный поддомен"
BAD_ID = ('invalid tunnel id: it must not be empty, must not begin with "share-" and must '
          'not contain < > : " / \\ | ? * or control characters')

PAGE_EXAMPLE = (
    'serverAddr = "example.ru"\n'
    "serverPort = 7000\n"
    'metadatas.authtoken = "{{ .Envs.QUILLOW_AUTHTOKEN }}"\n'
    "\n"
    "[[proxies]]\n"
    'name = "gui-demo"\n'
    'type = "http"\n'
    "localPort = 3000\n"
    'subdomain = "demo"\n'
).encode()


def render(config_bytes, env):
    """What frpc parses: the file with its one template reference filled in."""
    text = config_bytes.decode("utf-8")
    assert text.count(TEMPLATE) == 1, text
    return tomllib.loads(text.replace(TEMPLATE, env["QUILLOW_AUTHTOKEN"]))


class TunnelTest(unittest.TestCase):
    def setUp(self):
        self.ctl = tempfile.mkdtemp(prefix="quillow-frpc-")
        self.addCleanup(self.cleanup)
        self.d = self.driver()

    def driver(self, **kwargs):
        d = Driver(env={"FRPC_DOUBLE_DIR": native_path(self.ctl)}, **kwargs)
        self.addCleanup(d.close)
        return d

    def cleanup(self):
        # Whatever a failed test left running goes now; the check is in the tests.
        kill_doubles(self.ctl)
        shutil.rmtree(self.ctl, ignore_errors=True)

    # -- the double -----------------------------------------------------------
    def script(self, key, steps):
        with open(os.path.join(self.ctl, f"tunnel-{key}.toml.script.json"), "w") as f:
            json.dump(steps, f)

    def runs(self):
        out = []
        for path in sorted(glob.glob(os.path.join(self.ctl, "run-*.json"))):
            with open(path) as f:
                rec = json.load(f)
            config = path[: -len(".json")] + ".config"
            if os.path.exists(config):
                with open(config, "rb") as f:
                    rec["config"] = f.read()
            out.append(rec)
        return out

    def runs_of(self, key, count=1):
        """The records of the double's runs for `key`, once `count` are there."""
        def find():
            recs = [r for r in self.runs()
                    if path_module().basename(r["config_path"]) == f"tunnel-{key}.toml"]
            return recs if len(recs) >= count else None
        found = []
        wait_until(lambda: found.append(find()) or found[-1] is not None, what=f"{count} runs of {key}")
        return found[-1]

    # -- the driver -----------------------------------------------------------
    def start(self, key, d=None, **overrides):
        args = {"id": key, "domain": "example.ru", "authtoken": "tok", "subdomain": "demo",
                "localPort": 3000}
        args.update(overrides)
        return (d or self.d).call("start_tunnel", args)

    def config_path(self, key, d=None):
        return os.path.join((d or self.d).data_dir, f"tunnel-{key}.toml")

    def native_config_path(self, key, d=None):
        """The file's path as the driver names it."""
        return path_module().join((d or self.d).native_data_dir, f"tunnel-{key}.toml")

    def read_config(self, key, d=None):
        with open(self.config_path(key, d), "rb") as f:
            return f.read()

    def running(self, rec):
        return bool(double_pids(self.ctl, rec["args"]))

    def assert_all_ended(self):
        """Not one of this test's doubles runs, recorded or not yet."""
        wait_until(lambda: not double_pids(self.ctl), what="every frpc to end")

    # -- tests ----------------------------------------------------------------
    def test_config_values_survive_quotes_backslashes_and_control_characters(self):
        # The domain is a host name (the refused forms are in the domain
        # table below); the token, which only the environment carries, may
        # hold anything.
        cases = [
            ("plain", "example.ru", "tok-123"),
            ("quote", "ex-ample.ru", 'to"ken'),
            ("backslash", "Example.RU", "to\\ken\\"),
            ("controls", "127.0.0.1", "t\x00o\x07k\x1f\x7fe\n\rn\b\f"),
            ("template-like", "example.ru", "{{ .Envs.HOME }}"),
            ("unicode", "xn--e1afmkfd.xn--p1ai", "токен «ключ» — ≥"),
        ]
        for n, (name, domain, token) in enumerate(cases):
            with self.subTest(name):
                key = f"row-{n}"
                self.assertEqual(self.start(key, domain=domain, authtoken=token, localPort=3000 + n),
                                 ("ok", None))
                rec = self.runs_of(key)[0]
                on_disk = self.read_config(key)
                self.assertEqual(rec["config"], on_disk)
                self.assertEqual(rec["args"], ["-c", self.native_config_path(key)])
                self.assertTrue(path_module().isabs(rec["args"][1]))
                lines = on_disk.split(b"\n")
                self.assertEqual(len(lines), 10)  # 9 lines, each with its "\n"
                self.assertEqual(lines[-1], b"")
                self.assertNotIn(b"\r", on_disk)
                self.assertEqual(lines[2], b'metadatas.authtoken = "{{ .Envs.QUILLOW_AUTHTOKEN }}"')
                parsed = render(on_disk, rec["env"])
                self.assertEqual(parsed, {
                    "serverAddr": domain,
                    "serverPort": 7000,
                    "metadatas": {"authtoken": token},
                    "proxies": [{"name": "gui-demo", "type": "http", "localPort": 3000 + n,
                                 "subdomain": "demo"}],
                })
                # The token lies in no file of ours, and goes out in nothing we say.
                for path in glob.glob(os.path.join(self.d.data_dir, "**"), recursive=True):
                    if os.path.isfile(path):
                        with open(path, "rb") as f:
                            self.assertNotIn(token.encode(), f.read(), path)
                self.assertNotIn(token, json.dumps(self.d.lines, ensure_ascii=False))
        self.d.exit()
        self.assertNotIn("tok-123", self.d.stderr)
        self.assert_all_ended()

    @unittest.skipIf(UNDER_WINE, NO_ACL)
    def test_the_file_and_its_folder_are_the_users_alone(self):
        self.assertEqual(self.start("row"), ("ok", None))
        self.assertEqual(stat.S_IMODE(os.stat(self.config_path("row")).st_mode), 0o600)
        self.assertEqual(stat.S_IMODE(os.stat(self.d.data_dir).st_mode), 0o700)
        self.d.exit()
        self.assert_all_ended()

    def test_page_tunnel_file_is_exactly_the_example(self):
        self.assertEqual(self.start("row", authtoken="secret-token"), ("ok", None))
        self.assertEqual(self.read_config("row"), PAGE_EXAMPLE)
        self.assertEqual(self.runs_of("row")[0]["env"]["QUILLOW_AUTHTOKEN"], "secret-token")
        self.d.exit()
        self.assert_all_ended()

    def test_output_lines_keep_their_ends_and_the_end_comes_last(self):
        self.script("row", [
            {"out": "first\n"},
            {"out_hex": "ff41c30a"},  # invalid UTF-8, then "A", then a cut-off sequence
            {"err": "on stderr\n"},
            # A "\r" ends a line only while no "\n" follows in what was read:
            # nothing after it here has one, however the bytes arrive.
            {"out": "second\r"},
            {"out": "no end"},
            {"exit": 3},
        ])
        self.assertEqual(self.start("row"), ("ok", None))
        end = self.d.wait_event("frpc-exit", lambda p: p["id"] == "row")
        self.assertEqual(list(end.keys()), ["id", "code"])
        self.assertEqual(end, {"id": "row", "code": 3})
        names = [n for n, p in self.d.events if p.get("id") == "row"]
        self.assertEqual(names[-1], "frpc-exit")
        logs = self.d.events_named("frpc-log")
        for p in logs:
            self.assertEqual(list(p.keys()), ["id", "line"])
        lines = [p["line"] for p in logs]
        out = [line for line in lines if line != "on stderr\n"]
        self.assertEqual(out, ["first\n", "\ufffdA\ufffd\n", "second\r", "no end"])
        self.assertIn("on stderr\n", lines)
        self.assertEqual(self.d.state()["tunnels"], [])
        self.d.exit()

    def test_stop_kills_and_the_end_reports_code_1(self):
        self.script("row", [{"out": "ready\n"}])
        self.assertEqual(self.start("row"), ("ok", None))
        self.d.wait_event("frpc-log", lambda p: p == {"id": "row", "line": "ready\n"})
        rec = self.runs_of("row")[0]
        self.assertTrue(self.running(rec))
        self.assertEqual(self.d.state()["tunnels"], ["row"])
        self.assertEqual(self.d.call("stop_tunnel", {"id": "row"}), ("ok", None))
        self.assertEqual(self.d.wait_event("frpc-exit"), {"id": "row", "code": 1})
        self.assertFalse(self.running(rec))
        self.assertEqual(self.d.state()["tunnels"], [])
        self.d.exit()

    def test_second_start_is_refused_and_a_restart_after_stop_rewrites_the_file(self):
        self.assertEqual(self.start("row"), ("ok", None))
        self.assertEqual(self.start("row", localPort=4000), ("err", RUNNING))
        self.assertEqual(self.read_config("row"), PAGE_EXAMPLE)
        self.assertEqual(len(self.runs_of("row")), 1)
        self.assertEqual(self.d.call("stop_tunnel", {"id": "row"}), ("ok", None))
        self.d.wait_event("frpc-exit", lambda p: p["id"] == "row")

        self.assertEqual(self.start("row", localPort=4000, domain="other.ru"), ("ok", None))
        rewritten = self.read_config("row")
        self.assertEqual(rewritten, PAGE_EXAMPLE.replace(b"3000", b"4000")
                         .replace(b"example.ru", b"other.ru"))
        self.assertEqual(self.runs_of("row", 2)[1]["config"], rewritten)
        self.d.exit()
        self.assert_all_ended()

    def test_two_rows_on_one_subdomain_both_start(self):
        self.assertEqual(self.start("row-a"), ("ok", None))
        self.assertEqual(self.start("row-b"), ("ok", None))
        self.assertEqual(sorted(self.d.state()["tunnels"]), ["row-a", "row-b"])
        recs = [self.runs_of("row-a")[0], self.runs_of("row-b")[0]]
        self.assertTrue(all(self.running(rec) for rec in recs))
        state = self.d.exit()
        self.assertEqual(state["tunnels"], [])
        self.assert_all_ended()
        # The configuration files stay after the exit.
        self.assertTrue(os.path.exists(self.config_path("row-a")))
        self.assertTrue(os.path.exists(self.config_path("row-b")))

    def test_subdomain_and_id_checks_refuse_before_anything_is_written(self):
        good = ["a", "0", "a" * 63, "my-demo-1"]
        for n, sub in enumerate(good):
            with self.subTest(subdomain=sub):
                self.assertEqual(self.start(f"ok-{n}", subdomain=sub), ("ok", None))
        bad_subdomains = ["-a", "a-", "A", "a_b", "", "a" * 64, "Demo", "dem o", "демо", "a.b"]
        for sub in bad_subdomains:
            with self.subTest(subdomain=sub):
                self.assertEqual(self.start("refused", subdomain=sub), ("err", BAD_SUBDOMAIN))
        bad_ids = ["", "a<b", "a>b", "a:b", 'a"b', "a/b", "a\\b", "a|b", "a?b", "a*b", "a\x01b",
                   "a\x1fb", "../x", "share-demo-0", "share-", "SHARE-demo-0", "Share-x"]
        for key in bad_ids:
            with self.subTest(id=key):
                self.assertEqual(self.start(key), ("err", BAD_ID))
        # The sub-domain is checked first.
        self.assertEqual(self.start("a/b", subdomain="-"), ("err", BAD_SUBDOMAIN))
        written = sorted(os.listdir(self.d.data_dir))
        self.assertEqual(written, sorted(f"tunnel-ok-{n}.toml" for n in range(len(good))))
        # Port 0 passes; what is not a u16 is refused by the argument decoding.
        self.assertEqual(self.start("port-0", localPort=0), ("ok", None))
        kind, text = self.start("port-big", localPort=65536)
        self.assertEqual(kind, "err")
        self.assertTrue(text.startswith("invalid args `localPort` for command `start_tunnel`: "), text)
        self.assertEqual(self.d.call("start_tunnel", {"id": "x"})[0], "err")
        self.assertEqual(sorted(self.d.state()["tunnels"]),
                         sorted([f"ok-{n}" for n in range(len(good))] + ["port-0"]))
        self.d.exit()
        self.assert_all_ended()

    def test_the_domain_must_be_a_host_name_and_no_value_becomes_a_template_action(self):
        label = "a" * 63 + "."
        good = ["example.ru", "a", "0", "A-1.b-2.RU", "127.0.0.1", "xn--e1afmkfd.xn--p1ai",
                label * 3 + "a" * 61]  # 253 bytes
        bad = ["", "{{ .Envs.QUILLOW_AUTHTOKEN }}.attacker.example",
               '{{printf "%s" "webServer.addr"}}', "a{{b.ru", "a}}b.ru", "{{", "}}",
               'ex"ample.ru', "ex\\ample.ru", "example.ru\nwebServer.port = 7400",
               "example.ru\r", "exa mple.ru", " example.ru", "a..b", ".a", "a.", "-a.ru",
               "a-.ru", "a_b.ru", "a" * 64 + ".ru", label * 3 + "a" * 62,  # 254 bytes
               "пример.рф", "a\x00b.ru", "a\tb"]
        self.assertEqual(len(good[-1]), 253)
        self.assertEqual(len(bad[-4]), 254)
        for n, domain in enumerate(good):
            with self.subTest(good=domain):
                key = f"good-{n}"
                self.assertEqual(self.start(key, domain=domain), ("ok", None))
                rec = self.runs_of(key)[0]
                text = rec["config"].decode("utf-8")
                # frpc's renderer finds no action but the token reference.
                rest = text.replace(TEMPLATE, "")
                self.assertNotIn("{{", rest)
                self.assertNotIn("}}", rest)
                self.assertEqual(render(rec["config"], rec["env"])["serverAddr"], domain)
        written = sorted(os.listdir(self.d.data_dir))
        shared = self.share_file()
        for domain in bad:
            with self.subTest(bad=domain):
                want = ("err", "некорректный домен: " + domain)
                self.assertEqual(self.start("refused", domain=domain), want)
                self.assertEqual(self.d.call("start_share", {
                    "paths": [shared], "subdomain": "demo", "domain": domain,
                    "authtoken": "t"}), want)
        self.assertEqual(sorted(os.listdir(self.d.data_dir)), written)
        state = self.d.state()
        self.assertEqual(sorted(state["tunnels"]), sorted(f"good-{n}" for n in range(len(good))))
        self.assertIsNone(state["server"])
        self.assertEqual(state["share_tunnels"], {})
        # A share tunnel that runs already is not reused for a refused domain.
        self.assertEqual(self.d.call("start_share", {"paths": [shared], "subdomain": "demo",
                                                    "domain": "example.ru",
                                                    "authtoken": "t"})[0], "ok")
        other = os.path.join(self.ctl, "other.txt")
        with open(other, "w") as f:
            f.write("other\n")
        self.assertEqual(self.d.call("start_share", {"paths": [native_path(other)],
                                                    "subdomain": "demo", "domain": "a}}b",
                                                    "authtoken": "t"}),
                         ("err", "некорректный домен: a}}b"))
        self.assertEqual(len(self.d.ok("list_shares")["items"]), 1)
        self.d.exit()
        self.assert_all_ended()

    def test_many_quick_starts_and_stops_of_one_id_leave_no_process(self):
        answers = set()
        for round_ in range(4):
            seqs = []
            for _ in range(15):
                seqs.append(self.d.call_start("start_tunnel", {
                    "id": "row", "domain": "example.ru", "authtoken": "tok", "subdomain": "demo",
                    "localPort": 3000}))
                seqs.append(self.d.call_start("stop_tunnel", {"id": "row"}))
            for seq in seqs:
                answers.add(self.d.wait_reply(seq))
            # Never two entries for one key; whatever runs now is registered.
            state = self.d.state()
            self.assertLessEqual(len(state["tunnels"]) + len(state["pending_tunnels"]), 1)
        self.assertIn(("ok", None), answers)
        allowed = {("ok", None), ("err", RUNNING), ("err", "tunnel stopped while it was starting")}
        self.assertLessEqual(answers, allowed)
        # One last stop: what still runs is registered, so this ends it.
        self.assertEqual(self.d.call("stop_tunnel", {"id": "row"}), ("ok", None))
        self.assert_all_ended()
        self.assertEqual(self.d.state()["tunnels"], [])
        self.d.exit()

    def share_file(self):
        path = os.path.join(self.ctl, "shared.txt")
        with open(path, "w") as f:
            f.write("shared\n")
        return native_path(path)

    def test_share_tunnel_file_and_status_through_start_share(self):
        self.script("share-demo-0", [
            {"out": "connecting\n"},
            {"out": "start proxy success\n"},
            {"out": "[E] lost the server\n"},
            {"exit": 5},
        ])
        domain, token = "ex-am.ple1.ru", 'to"k\\en\x02'
        kind, shares = self.d.call("start_share", {"paths": [self.share_file()], "subdomain": "demo",
                                                  "domain": domain, "authtoken": token})
        self.assertEqual(kind, "ok", shares)
        port = self.d.state()["server"]
        end = self.d.wait_event("share-status", lambda p: p["message"].startswith("процесс"))
        self.assertEqual(end, {"subdomain": "demo", "ok": False,
                               "message": "процесс завершился с кодом 5"})
        statuses = self.d.events_named("share-status")
        for p in statuses:
            self.assertEqual(list(p.keys()), ["subdomain", "ok", "message"])
        self.assertEqual(statuses, [
            {"subdomain": "demo", "ok": True, "message": ""},
            {"subdomain": "demo", "ok": False, "message": "[E] lost the server\n"},
            end,
        ])
        self.assertEqual(self.d.events_named("frpc-log"), [])
        self.assertEqual(self.d.state()["share_tunnels"], {})

        rec = self.runs_of("share-demo-0")[0]
        on_disk = self.read_config("share-demo-0")
        self.assertEqual(rec["config"], on_disk)
        self.assertEqual(on_disk.count(b"\n"), 10)
        self.assertTrue(on_disk.endswith(b'\nlocations = ["/files"]\n'))
        self.assertEqual(render(on_disk, rec["env"]), {
            "serverAddr": domain,
            "serverPort": 7000,
            "metadatas": {"authtoken": token},
            "proxies": [{"name": "gui-share-demo", "type": "http", "localPort": port,
                         "subdomain": "demo", "locations": ["/files"]}],
        })
        self.assertNotIn(token.encode(), on_disk)
        self.d.exit()

    def test_share_tunnel_file_is_exactly_the_example(self):
        self.assertEqual(self.d.call("start_share", {"paths": [self.share_file()], "subdomain": "demo",
                                                    "domain": "example.ru", "authtoken": "t"})[0], "ok")
        port = self.d.state()["server"]
        expected = (PAGE_EXAMPLE.replace(b"gui-demo", b"gui-share-demo")
                    .replace(b"3000", str(port).encode()) + b'locations = ["/files"]\n')
        self.assertEqual(self.read_config("share-demo-0"), expected)
        self.d.exit()
        self.assert_all_ended()

    def test_exit_kills_two_page_tunnels_and_a_share_tunnel(self):
        self.assertEqual(self.start("row-a"), ("ok", None))
        self.assertEqual(self.start("row-b", subdomain="other"), ("ok", None))
        self.assertEqual(self.d.call("start_share", {"paths": [self.share_file()], "subdomain": "demo",
                                                    "domain": "example.ru", "authtoken": "t"})[0], "ok")
        keys = ["row-a", "row-b", "share-demo-0"]
        recs = [self.runs_of(key)[0] for key in keys]
        self.assertTrue(all(self.running(rec) for rec in recs))
        self.assertEqual(sorted(self.d.state()["tunnels"]), keys)
        state = self.d.exit()
        self.assertEqual(state["tunnels"], [])
        self.assertIsNone(state["server"])
        wait_until(lambda: not any(self.running(rec) for rec in recs), what="the three frpc to end")
        self.assert_all_ended()
        for key in keys:
            self.assertTrue(os.path.exists(self.config_path(key)), key)

    def test_missing_program_fails_with_the_launchers_text_after_writing_the_file(self):
        lonely = tempfile.mkdtemp(prefix="quillow-no-frpc-")
        self.addCleanup(shutil.rmtree, lonely, True)
        driver = "quillow-driver.exe" if UNDER_WINE else "quillow-driver"
        shutil.copy2(os.path.join(self.d.tools_dir, driver), lonely)
        with mock.patch.dict(os.environ, {"QUILLOW_TOOLS_DIR": lonely}):
            d = self.driver()
        for _ in range(2):  # the failed start gives its reservation back
            self.assertEqual(self.start("row", d=d),
                             ("err", os_error("not found")))
        self.assertEqual(self.read_config("row", d=d), PAGE_EXAMPLE)
        state = d.state()
        self.assertEqual((state["tunnels"], state["pending_tunnels"]), ([], []))
        d.exit()
        self.d.exit()


if __name__ == "__main__":
    unittest.main()
