"""The dispatcher and the simple commands as the page sees them, through the driver."""

import unittest

from driver_client import Driver


def not_found(name):
    return ("err", f"Command {name} not found")


def invalid(key, command, reason):
    return ("err", f"invalid args `{key}` for command `{command}`: {reason}")


class DispatchTest(unittest.TestCase):
    def setUp(self):
        self.d = Driver()
        self.addCleanup(self.d.close)

    def test_the_state_starts_empty(self):
        self.assertEqual(self.d.state(), {
            "tunnels": [], "pending_tunnels": [], "share_tunnels": {}, "tunnel_seq": 0,
            "server": None, "shares": [], "browse_enabled": False, "browse_id": None,
            "exiting": False,
        })
        self.d.exit()

    def test_names_that_differ_are_not_found_and_change_nothing(self):
        before = self.d.state()
        names = [
            "Copy_text",
            "COPY_TEXT",
            "copy_textt",
            "copy_tex",
            "stop_tunnels",
            "set_file_browserr",
            "Resize_window",
            "resize-window",
            " stop_tunnel",
            "",
            "команда",
        ]
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(self.d.call(name, {"text": "x", "id": "x", "enabled": True, "height": 5}),
                                 not_found(name))
        self.assertEqual(self.d.state(), before)
        self.assertEqual(self.d.fakes, [])
        self.d.exit()

    def test_stop_tunnel_of_an_unknown_id_answers_null_twice(self):
        for _ in range(2):
            self.assertEqual(self.d.call("stop_tunnel", {"id": "never-ran"}), ("ok", None))
        self.assertEqual(self.d.call("stop_tunnel", {}),
                         invalid("id", "stop_tunnel", "command stop_tunnel missing required key id"))
        self.assertEqual(self.d.call("stop_tunnel", {"id": 7}),
                         invalid("id", "stop_tunnel", "invalid type: integer `7`, expected a string"))
        self.assertEqual(self.d.state()["tunnels"], [])
        self.d.exit()

    def test_set_file_browser_switches_the_flag(self):
        self.assertFalse(self.d.state()["browse_enabled"])
        for enabled in (True, True, False, True, False):
            with self.subTest(enabled=enabled):
                self.assertEqual(self.d.call("set_file_browser", {"enabled": enabled}), ("ok", None))
                state = self.d.state()
                self.assertEqual(state["browse_enabled"], enabled)
                self.assertIsNone(state["browse_id"])
        for bad, reason in [
            ("true", 'invalid type: string "true", expected a boolean'),
            (1, "invalid type: integer `1`, expected a boolean"),
            (None, "invalid type: null, expected a boolean"),
        ]:
            with self.subTest(bad=bad):
                self.assertEqual(self.d.call("set_file_browser", {"enabled": bad}),
                                 invalid("enabled", "set_file_browser", reason))
        self.assertFalse(self.d.state()["browse_enabled"])
        self.d.exit()

    def test_copy_text_puts_the_text_on_the_clipboard(self):
        texts = ["https://demo.example.ru/files?id=AAAAAAAAAAAAAAAAAAAAAA", "«Файлы» — ≥ 1", ""]
        for text in texts:
            self.assertEqual(self.d.call("copy_text", {"text": text}), ("ok", None))
        self.assertEqual(self.d.control_ok("clipboard"), texts)
        self.assertEqual([f["text"] for f in self.d.fakes if f["fake"] == "clipboard"], texts)

        self.d.control_ok("clipboard_error", error="clipboard is busy")
        self.assertEqual(self.d.call("copy_text", {"text": "lost"}), ("err", "clipboard is busy"))
        self.assertEqual(self.d.call("copy_text", {"text": 5}),
                         invalid("text", "copy_text", "invalid type: integer `5`, expected a string"))
        self.assertEqual(self.d.control_ok("clipboard"), texts)
        self.d.exit()


class ResizeWindowTest(unittest.TestCase):
    def setUp(self):
        self.d = Driver()
        self.addCleanup(self.d.close)

    def resize(self, height, scale, width):
        self.d.control_ok("window", scale=scale, width=width, height=777)
        start = len(self.d.fakes)
        answer = self.d.call("resize_window", {"height": height})
        return answer, self.d.fakes[start:]

    def test_height_is_scaled_rounded_up_and_the_width_kept(self):
        cases = [
            (800, 1.25, 585, 1000),
            (601, 1.5, 468, 902),
            (800, 1.75, 819, 1400),
            (0, 1.5, 468, 0),
            (4294967295, 1.5, 468, 4294967295),
        ]
        for height, scale, width, expected in cases:
            with self.subTest(height=height, scale=scale):
                answer, fakes = self.resize(height, scale, width)
                self.assertEqual(answer, ("ok", None))
                self.assertEqual(fakes, [{"fake": "window", "width": width, "height": expected}])
        self.d.exit()

    def test_bad_heights_fail_in_the_bridge_and_keep_the_size(self):
        cases = [
            (-1, "invalid value: integer `-1`, expected u32"),
            (900.5, "invalid type: floating point `900.5`, expected u32"),
            (800.0, "invalid type: floating point `800.0`, expected u32"),
            (4294967296, "invalid value: integer `4294967296`, expected u32"),
            ("800", 'invalid type: string "800", expected u32'),
            (None, "invalid type: null, expected u32"),
        ]
        for height, reason in cases:
            with self.subTest(height=height):
                answer, fakes = self.resize(height, 1.25, 468)
                self.assertEqual(answer, invalid("height", "resize_window", reason))
                self.assertEqual(fakes, [])
                self.assertEqual(self.d.control_ok("window")["height"], 777)
        self.assertEqual(self.d.call("resize_window", {"width": 5}),
                         invalid("height", "resize_window", "command resize_window missing required key height"))
        self.d.exit()

    def test_window_errors_are_answered(self):
        self.d.control_ok("window", errors={"set_inner_size": "the window refused"})
        self.assertEqual(self.d.call("resize_window", {"height": 500}), ("err", "the window refused"))
        self.assertEqual(self.d.control_ok("window")["height"], 800)
        self.d.exit()

    def test_without_a_main_window(self):
        with Driver(args=["--no-window"]) as d:
            self.assertEqual(d.call("resize_window", {"height": 500}), ("err", "no main window"))
            d.exit()


def nested(depth, inner="1"):
    """The JSON text of `depth` arrays one in another; built as text, since
    Python's own writer stops far short of the depths tried here."""
    return "[" * depth + inner + "]" * depth


class DeepArgumentsTest(unittest.TestCase):
    def test_arguments_deeper_than_64_levels_are_refused_before_the_command(self):
        too_deep = "invalid args `{}` for command `{}`: recursion limit exceeded"
        with Driver() as d:
            cases = [
                # The argument object is level 1: 63 arrays in it reach level 64.
                ("copy_text", '{"text":' + nested(63) + "}", "err",
                 "invalid args `text` for command `copy_text`: invalid type: sequence, "
                 "expected a string"),
                ("copy_text", '{"text":' + nested(64) + "}", "err", too_deep.format("text", "copy_text")),
                ("start_share", '{"paths":["a"],"extra":' + nested(131072) + "}", "err",
                 too_deep.format("extra", "start_share")),
                ("load_authtoken", nested(200), "err", too_deep.format("args", "load_authtoken")),
                ("no_such_command", '{"x":' + nested(100) + "}", "err",
                 too_deep.format("x", "no_such_command")),
            ]
            for n, (name, args, kind, expected) in enumerate(cases):
                with self.subTest(name, depth=args.count("[")):
                    seq = 1000 + n
                    d.send_raw(f'{{"seq":{seq},"call":"{name}","args":{args}}}')
                    self.assertEqual(d.wait_reply(seq), (kind, expected))
            # Nothing ran: the refused copy_text left the clipboard alone.
            self.assertEqual(d.control_ok("clipboard"), [])
            d.exit()


class ExitTest(unittest.TestCase):
    def test_exit_line_runs_the_exit_sequence_and_ends_with_code_0(self):
        with Driver() as d:
            d.control_ok("state")
            state = d.exit()
            self.assertTrue(state["exiting"])
            self.assertEqual(state["tunnels"], [])
            self.assertEqual(state["pending_tunnels"], [])
            self.assertIsNone(state["server"])

    def test_end_of_input_exits_too(self):
        with Driver() as d:
            self.assertEqual(d.call("stop_tunnel", {"id": "x"}), ("ok", None))
            state = d.end_input()
            self.assertTrue(state["exiting"])

    def test_unreadable_lines_are_reported_and_the_driver_goes_on(self):
        with Driver() as d:
            d.send_raw("this is not json")
            d.send_raw("[1,2]")
            self.assertEqual(d.call("stop_tunnel", {"id": "x"}), ("ok", None))
            self.assertEqual([line for line in d.lines if "driver_error" in line][:2],
                             [{"driver_error": "not a JSON object: this is not json"},
                              {"driver_error": "not a JSON object: [1,2]"}])
            d.exit()


if __name__ == "__main__":
    unittest.main()
