"""Shares end to end: start_share, list_shares, share_counters and remove_share
through the headless driver, the shared folders fetched with a real HTTP client
from the real file server, share tunnels run by the frpc double."""

import json
import os
import shutil
import tempfile
import unittest

from doubles import double_pids
from driver_client import Driver, wait_until
from loopback_http import get
from native import NO_LINKS, UNDER_WINE, native_path, os_error, path_module

SUB = "demo"
# A name to escape on the page; Windows allows no "<" or ">" in a name.
FOLDER, TITLE = (("Фото & «co»", "Фото &amp; «co»") if UNDER_WINE
                 else ("Фото & <co>", "Фото &amp; &lt;co&gt;"))


def share_args(paths, subdomain=SUB):
    """The paths as the driver names them."""
    return {"paths": [native_path(p) for p in paths], "subdomain": subdomain,
            "domain": "example.test", "authtoken": "tok"}


def refused(port):
    try:
        get(port, "/files")
    except ConnectionRefusedError:
        return True
    except OSError:
        return False
    return False


class SharesTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="quillow-shares-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.control = os.path.join(self.tmp, "frpc-control")
        os.makedirs(self.control)
        self.driver = Driver(env={"FRPC_DOUBLE_DIR": native_path(self.control),
                                  "FRPC_DOUBLE_LIFETIME": "120"})
        self.addCleanup(self.driver.close)

    def make_folder(self, name, files):
        root = os.path.join(self.tmp, name)
        for rel, content in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(content)
        os.makedirs(root, exist_ok=True)
        return root

    def script(self, key, steps):
        """What the frpc double of this tunnel key does."""
        with open(os.path.join(self.control, f"tunnel-{key}.toml.script.json"), "w") as f:
            json.dump(steps, f)

    def config(self, key):
        return os.path.join(self.driver.data_dir, f"tunnel-{key}.toml")

    def frpc_pids(self, key):
        """The doubles that run with this tunnel's configuration file."""
        path = path_module().join(self.driver.native_data_dir, f"tunnel-{key}.toml")
        return double_pids(self.control, ["-c", path])

    def assert_nothing_left(self):
        state = self.driver.state()
        self.assertEqual(state["shares"], [])
        self.assertIsNone(state["server"])
        self.assertEqual(state["tunnels"], [])
        self.assertEqual(state["share_tunnels"], {})

    def test_share_browse_download_and_remove(self):
        d = self.driver
        folder = self.make_folder(FOLDER, {"inner/кот.txt": b"meow" * 100, "top.bin": b"\x00" * 2048})
        other = self.make_folder("other", {"x": b"x"})
        items = d.ok("start_share", share_args([folder, other]))
        self.assertEqual(len(items), 2)
        item = items[0]
        self.assertEqual(list(item), ["id", "kind", "name", "size", "downloads", "subdomain"])
        self.assertEqual(
            {k: item[k] for k in ("kind", "name", "size", "downloads", "subdomain")},
            {"kind": "folder", "name": FOLDER, "size": None, "downloads": 0, "subdomain": SUB},
        )
        self.assertRegex(item["id"], r"^[A-Za-z0-9_-]{22}$")
        share_id = item["id"]

        state = d.state()
        port = state["server"]
        self.assertEqual(state["share_tunnels"], {SUB: f"share-{SUB}-0"})
        self.assertEqual(state["tunnels"], [f"share-{SUB}-0"])
        with open(self.config(f"share-{SUB}-0"), encoding="utf-8") as f:
            self.assertIn(f"localPort = {port}\n", f.read())

        status, page = get(port, f"/files?id={share_id}")
        self.assertEqual(status, 200)
        page = page.decode("utf-8")
        self.assertIn(f"<title>{TITLE}</title>", page)
        self.assertIn(f'href="/files?id={share_id}&amp;path=inner">inner/</a><span class="s">400 Б</span>', page)
        self.assertIn('<span class="s">2.0 КБ</span>', page)

        status, sub_page = get(port, f"/files?id={share_id}&path=inner")
        self.assertEqual(status, 200)
        self.assertIn(
            f'href="/files?id={share_id}&amp;path=inner/%D0%BA%D0%BE%D1%82.txt">кот.txt</a>',
            sub_page.decode("utf-8"),
        )
        status, body = get(port, f"/files?id={share_id}&path=inner/%D0%BA%D0%BE%D1%82.txt")
        self.assertEqual((status, body), (200, b"meow" * 100))
        self.assertEqual(d.ok("share_counters")[share_id], 1)

        listing = d.ok("list_shares")
        self.assertEqual(list(listing), ["browse_enabled", "browse_id", "subdomain", "items", "sizes"])
        self.assertEqual(listing["sizes"][share_id], "2.4 КБ")
        self.assertEqual([i["name"] for i in listing["items"]], ["other", FOLDER])
        self.assertEqual(listing["items"][1]["downloads"], 1)

        self.assertIsNone(d.ok("remove_share", {"id": share_id}))
        status, body = get(port, f"/files?id={share_id}")
        self.assertEqual(status, 404)
        self.assertNotIn(share_id, d.ok("share_counters"))
        # The other share keeps the server and the tunnel going.
        self.assertEqual(d.state()["server"], port)
        self.assertEqual(d.state()["tunnels"], [f"share-{SUB}-0"])

    def test_same_folder_twice_and_on_another_subdomain(self):
        d = self.driver
        folder = self.make_folder("f", {"a": b"1"})
        items = d.ok("start_share", share_args([folder, folder + "/"]))
        self.assertEqual(len(items), 2)
        self.assertEqual(items[0]["id"], items[1]["id"])
        again = d.ok("start_share", share_args([folder]))
        self.assertEqual(again[0]["id"], items[0]["id"])
        other = d.ok("start_share", share_args([folder], "other"))
        self.assertNotEqual(other[0]["id"], items[0]["id"])
        state = d.state()
        self.assertEqual(len(state["shares"]), 2)
        self.assertEqual(state["share_tunnels"], {SUB: f"share-{SUB}-0", "other": "share-other-1"})
        self.assertEqual(sorted(state["tunnels"]), ["share-demo-0", "share-other-1"])

    @unittest.skipIf(UNDER_WINE, NO_LINKS)
    def test_link_to_a_folder_is_shared_as_its_target(self):
        d = self.driver
        folder = self.make_folder("target", {"a": b"1"})
        link = os.path.join(self.tmp, "link")
        os.symlink(folder, link)
        item = d.ok("start_share", share_args([link]))[0]
        self.assertEqual((item["kind"], item["name"]), ("folder", "target"))
        self.assertEqual(d.ok("start_share", share_args([folder]))[0]["id"], item["id"])
        self.assertEqual(len(d.state()["shares"]), 1)

    def test_start_share_errors_leave_nothing(self):
        d = self.driver
        folder = self.make_folder("f", {"a": b"1"})
        missing = os.path.join(self.tmp, "нет такого")
        # The system calls end a path at a NUL: it would share real.txt.
        real = os.path.join(self.tmp, "real.txt")
        with open(real, "wb") as f:
            f.write(b"x")
        cut = real + "\x00.png"
        # The texts name each path as the driver was given it.
        cases = [
            (share_args([]), "нечего расшаривать — перетащите файл или папку"),
            (share_args([], "Bad"), "некорректный поддомен"),
            (share_args([folder], "-a"), "некорректный поддомен"),
            (share_args([folder, missing]),
             f"не удалось открыть «{native_path(missing)}»: {os_error('not found')}"),
            (share_args(["/"]),
             f"имя «{native_path('/')}» нельзя передать приложению — переименуйте его"),
            (share_args([cut]), f"не удалось открыть «{native_path(cut)}»: {os_error('bad name')}"),
            (share_args([folder, cut]),
             f"не удалось открыть «{native_path(cut)}»: {os_error('bad name')}"),
        ]
        for args, text in cases:
            with self.subTest(args=args):
                self.assertEqual(d.err("start_share", args), text)
                self.assert_nothing_left()
        self.assertEqual(d.state()["tunnel_seq"], 0)
        self.assertFalse(os.path.exists(self.config(f"share-{SUB}-0")))

    def test_removing_last_share_of_subdomain_stops_its_tunnel(self):
        d = self.driver
        a = self.make_folder("a", {"x": b"1"})
        b = self.make_folder("b", {"x": b"1"})
        first = d.ok("start_share", share_args([a]))[0]["id"]
        d.ok("start_share", share_args([b], "other"))
        pids = wait_until(lambda: self.frpc_pids("share-demo-0"), "the frpc double to run")
        port = d.state()["server"]
        self.assertIsNone(d.ok("remove_share", {"id": "no-such-id"}))
        self.assertEqual(sorted(d.state()["tunnels"]), ["share-demo-0", "share-other-1"])

        self.assertIsNone(d.ok("remove_share", {"id": first}))
        state = d.state()
        self.assertEqual(state["tunnels"], ["share-other-1"])
        self.assertEqual(state["share_tunnels"], {"other": "share-other-1"})
        self.assertEqual(state["server"], port)
        wait_until(lambda: not self.frpc_pids("share-demo-0"), "the frpc double to end")
        self.assertNotIn(pids[0], self.frpc_pids("share-demo-0"))

        again = d.ok("start_share", share_args([a]))[0]["id"]
        self.assertNotEqual(again, first)
        self.assertEqual(d.state()["share_tunnels"]["demo"], "share-demo-2")
        wait_until(lambda: self.frpc_pids("share-demo-2"), "a new frpc double")
        # A killed tunnel that is no longer current ends silently.
        self.assertFalse([p for p in d.events_named("share-status") if not p["ok"]])

    def test_removing_the_very_last_share_stops_the_server(self):
        d = self.driver
        folder = self.make_folder("f", {"a": b"1"})
        self.assertIsNone(d.ok("set_file_browser", {"enabled": True}))
        share_id = d.ok("start_share", share_args([folder]))[0]["id"]
        port = d.state()["server"]
        browse_id = d.ok("list_shares")["browse_id"]
        self.assertRegex(browse_id, r"^[A-Za-z0-9_-]{22}$")
        self.assertEqual(d.ok("list_shares")["browse_id"], browse_id)
        status, page = get(port, f"/files?id={browse_id}")
        self.assertEqual(status, 200)
        self.assertIn(f'href="/files?id={share_id}">f/</a>', page.decode("utf-8"))

        self.assertIsNone(d.ok("remove_share", {"id": share_id}))
        state = d.state()
        self.assertIsNone(state["server"])
        self.assertIsNone(state["browse_id"])
        self.assertTrue(state["browse_enabled"])
        self.assertEqual(state["tunnels"], [])
        wait_until(lambda: refused(port), "the server to stop listening")
        self.assertEqual(
            d.ok("list_shares"),
            {"browse_enabled": True, "browse_id": None, "subdomain": None, "items": [], "sizes": {}},
        )
        self.assertEqual(d.ok("share_counters"), {})

        d.ok("start_share", share_args([folder]))
        fresh = d.ok("list_shares")["browse_id"]
        self.assertNotEqual(fresh, browse_id)

    def test_listing_order_sizes_and_budget(self):
        d = self.driver
        big = self.make_folder("a-big", {f"f{i}": b"" for i in range(10001)})
        small = self.make_folder("b-small", {"x": b"12345"})
        with open(os.path.join(self.tmp, "Z.txt"), "wb") as f:
            f.write(b"z" * 1536)
        d.ok("start_share", share_args([os.path.join(self.tmp, "Z.txt")], "other"))
        d.ok("start_share", share_args([small, big]))
        listing = d.ok("list_shares")
        self.assertEqual([i["name"] for i in listing["items"]], ["a-big", "b-small", "Z.txt"])
        self.assertEqual(listing["subdomain"], SUB)
        self.assertIsNone(listing["browse_id"])
        by_name = {i["name"]: listing["sizes"][i["id"]] for i in listing["items"]}
        self.assertEqual(by_name, {"a-big": "много", "b-small": "много", "Z.txt": "1.5 КБ"})
        self.assertEqual(listing["items"][2]["size"], 1536)
        os.remove(os.path.join(self.tmp, "Z.txt"))  # the stored length still counts
        self.assertEqual(d.ok("list_shares")["sizes"][listing["items"][2]["id"]], "1.5 КБ")

    def test_tunnel_that_ends_by_itself(self):
        d = self.driver
        folder = self.make_folder("f", {"a": b"1"})
        # More output than a pipe holds: the double cannot end before its reader
        # runs, so the end comes after start_share has answered. 240 KB in long
        # lines: each line costs the launcher an event, under Wine a costly one.
        self.script("share-demo-0", [{"out": "start proxy success\n"},
                                     {"out_repeat": "noise " * 99 + "noise\n", "count": 400},
                                     {"exit": 3}])
        first = d.ok("start_share", share_args([folder]))[0]["id"]
        self.assertEqual(d.wait_event("share-status"), {"subdomain": SUB, "ok": True, "message": ""})
        status = d.wait_event("share-status", lambda p: not p["ok"])
        self.assertEqual(list(status), ["subdomain", "ok", "message"])
        self.assertEqual(status, {"subdomain": SUB, "ok": False, "message": "процесс завершился с кодом 3"})
        wait_until(lambda: d.state()["tunnels"] == [], "the tunnel entry to go")
        self.assertEqual(d.state()["share_tunnels"], {})
        self.assertEqual(len(d.state()["shares"]), 1)
        # Sharing the same folder again keeps its id and starts a new tunnel under a new key.
        again = d.ok("start_share", share_args([folder]))
        self.assertEqual(again[0]["id"], first)
        self.assertEqual(d.state()["share_tunnels"], {SUB: "share-demo-1"})
        wait_until(lambda: self.frpc_pids("share-demo-1"), "a new frpc double")

    def test_many_calls_in_flight(self):
        d = self.driver
        folders = [self.make_folder(f"f{i}", {"a": b"1" * i}) for i in range(12)]
        seqs = [d.call_start("start_share", share_args([f], f"s{i % 3}")) for i, f in enumerate(folders)]
        listings = [d.call_start("list_shares") for _ in range(5)]
        ids = []
        for seq in seqs:
            kind, value = d.wait_reply(seq)
            self.assertEqual(kind, "ok", value)
            ids.append(value[0]["id"])
        for seq in listings:
            self.assertEqual(d.wait_reply(seq)[0], "ok")
        self.assertEqual(len(set(ids)), 12)
        self.assertEqual(sorted(d.state()["tunnels"]), sorted(d.state()["share_tunnels"].values()))
        removals = [d.call_start("remove_share", {"id": i}) for i in ids]
        mid = [d.call_start("list_shares") for _ in range(5)]
        for seq in removals:
            self.assertEqual(d.wait_reply(seq), ("ok", None))
        for seq in mid:
            self.assertEqual(d.wait_reply(seq)[0], "ok")
        self.assert_nothing_left()


if __name__ == "__main__":
    unittest.main()
