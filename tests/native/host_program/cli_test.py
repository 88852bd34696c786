#!/usr/bin/env python3
"""vorlix-host as a script uses it: --version, info and voices with --json
(parsed with the json module), and settings FILE with a file it cannot read.

usage: cli_test.py VORLIX_HOST PROJECT_VERSION MACHINES_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import unittest

HOST, VERSION, MACHINES = sys.argv[1:4]


def run(*args):
    """Runs the host program; (exit status, stdout, stderr)."""
    done = subprocess.run([HOST, *args], capture_output=True, timeout=60)
    return done.returncode, done.stdout.decode("ascii"), done.stderr.decode("utf-8", "replace")


def run_json(*args):
    status, out, err = run(*args)
    if status != 0:
        raise AssertionError(f"{args}: exit {status}: {err}")
    return json.loads(out)


class HostProgramTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text, encoding="utf-8"):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding=encoding) as f:
            f.write(text)
        return path

    def test_version_is_the_projects(self):
        status, out, _ = run("--version")
        self.assertEqual(status, 0)
        self.assertEqual(out, f"vorlix-host {VERSION}\n")

    def test_info_json_holds_the_initialized_values(self):
        info = run_json("info", "--json")
        self.assertEqual(info["initialize"], 0)
        self.assertEqual(info["interface_version"], 0x03200000)
        self.assertEqual(info["synthesizer_name"], "Vorlix")
        self.assertEqual(info["default_voice"], "Anna")
        self.assertEqual(info["default_language"], "English")
        self.assertEqual(info["speed"], {"min": 0, "max": 20, "step": 1})
        self.assertEqual(info["pitch"], {"min": 0, "max": 200, "step": 1})
        self.assertEqual(info["volume"], {"min": 0, "max": 100, "step": 1})
        self.assertEqual(info["words_in_clause"], {"min": 10, "max": 500})
        self.assertEqual((info["punctuation"], info["capital_pitch_rise"]), (1, 50))
        # The table says the same.
        status, out, _ = run("info")
        self.assertEqual(status, 0)
        self.assertIn('synthesizer name      "Vorlix"\n', out)
        self.assertIn("speed range           0..20 step 1\n", out)

    def test_info_before_initialize_is_the_fresh_driver(self):
        info = run_json("info", "--json", "--before-initialize")
        self.assertIsNone(info["initialize"])
        self.assertEqual(info["interface_version"], 0x03200000)
        self.assertEqual((info["synthesizer_name"], info["default_voice"]), ("", ""))
        self.assertEqual((info["default_speed"], info["punctuation"], info["capital_pitch_rise"]), (0, 0, 0))
        self.assertEqual((info["speed"]["step"], info["words_in_clause"]), (0, {"min": 0, "max": 0}))

    def test_voices_json_decodes_the_ansi_code_page(self):
        voices = run_json("--machine", os.path.join(MACHINES, "three-voices-de.machine"), "voices", "--json")
        self.assertEqual(voices["initialize"], 0)
        self.assertEqual(voices["default_voice"], "Jürgen")
        self.assertEqual(voices["voices"][:2], ["Vorlix Klara (Deutsch)", "Vorlix Jürgen (Deutsch)"])

        # Code page 932, and the characters JSON must escape.
        machine = self.write("cp932.machine", "\n".join([
            "ansi-codepage 932",
            "voice Tokens\\A",
            'value (default) = 日本 "quoted" back\\slash',
            "name 日本",
            "voice Tokens\\B",
            "value (default) = plain",
            "name B",
            "",
        ]))
        status, out, err = run("--machine", machine, "voices", "--json")
        self.assertEqual(status, 0, err)
        self.assertTrue(out.isascii())
        voices = json.loads(out)
        self.assertEqual(voices["voices"], ['日本 "quoted" back\\slash', "plain"])
        self.assertEqual(voices["default_voice"], "日本")

    def test_voices_json_with_no_voice(self):
        machine = self.write("none.machine", "default-voice none\n")
        status, out, err = run("--machine", machine, "voices", "--json")
        # No voice: Initialize fails, which a script sees in the status.
        self.assertEqual(status, 1, out)
        self.assertIn("Initialize returned", err)

    def test_settings_file_that_cannot_be_read_is_said(self):
        missing = os.path.join(self.dir.name, "no-such.ini")
        status, out, err = run("settings", missing)
        self.assertEqual(status, 3)
        self.assertIn(f"cannot read {missing}", err)
        self.assertIn('synthesizer name      "Vorlix"', out, "the values are printed all the same")

        readable = self.write("good.ini", "[DefaultValues]\nSpeed=7\nLanguage=Deutsch\n[General]\nMaxIndexDiff=42\n")
        status, out, err = run("settings", "--json", readable)
        self.assertEqual((status, err), (0, ""))
        info = json.loads(out)
        self.assertEqual((info["default_speed"], info["default_language"]), (7, "Deutsch"))
        self.assertEqual(info["max_index_difference"], 42)
        # Settings are read after Initialize, so Initialize does not undo them.
        self.assertEqual(info["initialize"], 0)
        self.assertEqual(info["synthesizer_name"], "Vorlix")

    def test_say_shows_every_bookmark_whatever_the_voice_reports(self):
        # Anna reports every bookmark, Skipper none directly followed by
        # another, Mute none: the window gets 1 2 3 4 from each.
        machine = os.path.join(MACHINES, "dropped-bookmarks.machine")
        for voice in ("Anna", "Skipper", "Mute"):
            with self.subTest(voice=voice):
                text = (f'<voice required="Name={voice}"/><bookmark mark="1"/><bookmark mark="2"/>'
                        'one <bookmark mark="3"/>two <bookmark mark="4"/>')
                status, out, err = run("--machine", machine, "say", text)
                self.assertEqual(status, 0, err)
                marks = [line for line in out.splitlines() if line.startswith("bookmark ")]
                self.assertEqual(marks, [f"bookmark {n} (wParam 0)" for n in (1, 2, 3, 4)], out)

    def test_usage_errors(self):
        for args in (["info", "extra"], ["voices", "--jsn"], ["settings"], ["--no-such-option", "info"]):
            with self.subTest(args=args):
                status, _, err = run(*args)
                self.assertEqual(status, 2)
                self.assertIn("usage", err)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
