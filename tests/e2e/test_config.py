"""Configuration loading end to end: files in /etc and under HOME, variables,
and what a user sees when the chosen file is broken."""

import os
import re
import shutil
import tempfile
import unittest

from harness import LINE, QUILLPOST, run

MAIL = b"Subject: x\n\nbody\n"
JOURNAL_OFF = b"[destinations]\njournal_enabled = false\n"


class ConfigSearch(unittest.TestCase):
    def test_choice_of_file(self):
        cases = [
            ("no file anywhere", {}, {}, {}, True),
            ("/etc/brindle before /etc",
             {"brindle/quillpost.toml": JOURNAL_OFF, "quillpost.toml": b""}, {}, {}, False),
            ("a directory named quillpost.toml is passed over",
             {"brindle/quillpost.toml": None, "brindle/quillpost.yaml": JOURNAL_OFF}, {}, {},
             False),
            ("the name without extension, read as TOML", {"quillpost": JOURNAL_OFF}, {}, {},
             False),
            ("HOME first", {"brindle/quillpost.toml": b""},
             {"home/.config/brindle/quillpost.ini": JOURNAL_OFF}, {"HOME": "{tmp}/home"}, False),
            ("empty HOME: .config/brindle under the working directory", {},
             {".config/brindle/quillpost.toml": JOURNAL_OFF}, {"HOME": ""}, False),
            ("HOME unset: the home directory is not searched", {},
             {".config/brindle/quillpost.toml": JOURNAL_OFF}, {}, True),
            ("a FIFO without writer reads as empty", {"quillpost.toml": "fifo"}, {}, {}, True),
        ]
        for name, etc, files, env, journal in cases:
            with self.subTest(name):
                r = run([], MAIL, etc=etc, files=files, env=env)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
                self.assertEqual(len(r.entries), 1 if journal else 0)

    def test_variables_override_the_file(self):
        cases = [
            ("own variable", {"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "true"}, True),
            ("empty variable is ignored", {"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": ""}, False),
            ("table variable hides the file's table", {"QUILLPOST_DESTINATIONS": "x"}, False),
        ]
        for name, env, journal in cases:
            with self.subTest(name):
                on = b"[destinations]\njournal_enabled = true\n"
                r = run([], MAIL, etc={"brindle/quillpost.toml": on if name.startswith("table")
                                       else JOURNAL_OFF}, env=env)
                self.assertEqual((r.status, r.stderr), (0, b""))
                self.assertEqual(len(r.entries), 1 if journal else 0)


class ConfigFailures(unittest.TestCase):
    def assertFatal(self, r, lines, panic):
        self.assertEqual(r.status, 2)
        self.assertEqual(r.stdout, b"")
        self.assertEqual(r.entries, [])
        text = r.stderr.decode()
        for expected in lines:
            first, text = text.split("\n", 1)
            self.assertRegex(first, "^" + LINE + re.escape(expected) + "$")
        self.assertTrue(text.startswith("panic: " + panic + "\n\n"), r.stderr)

    def test_json_chosen_before_toml_and_parsed_as_toml(self):
        r = run([], MAIL, etc={"brindle/quillpost.json": b'{"sentry": {"dsn": "x"}}\n',
                               "brindle/quillpost.toml": b""})
        error = ("While parsing config: toml: line 1, column 1: Error while parsing root table: "
                 "expected keys, tables, whitespace or comments, saw '{'")
        self.assertFatal(r, ['Error reading configuration file path=/etc/brindle/quillpost.json '
                             'error="' + error + '"'], error)

    def test_unreadable_file(self):
        error = "open /etc/brindle/quillpost.toml: permission denied"
        # Run as another user, the binary must be reachable wherever the
        # checkout lives, such as under /root (mode 0700).
        with tempfile.TemporaryDirectory() as private:
            os.chmod(private, 0o700)
            cases = [
                ("binary as built", QUILLPOST),
                ("binary in a directory only root can enter", shutil.copy2(QUILLPOST, private)),
            ]
            for name, binary in cases:
                with self.subTest(name):
                    r = run([], MAIL, etc={"brindle/quillpost.toml": (b"", 0o000)},
                            user="65534:65534", binary=binary)
                    self.assertFatal(r, ['Error reading configuration file '
                                         'path=/etc/brindle/quillpost.toml error="' + error + '"'],
                                     error)

    def test_value_that_does_not_convert(self):
        r = run([], MAIL, env={"QUILLPOST_DESTINATIONS__JOURNAL_ENABLED": "yes"})
        self.assertFatal(r, [], "unmarshal: decoding failed due to the following error(s):\n\t\n\t"
                         "'destinations.journal_enabled' cannot parse value as 'bool': "
                         'parseBool: parsing "yes": invalid syntax')

    def test_secret_typed_into_a_flag_is_masked(self):
        r = run([], MAIL, env={"QUILLPOST_DESTINATIONS__SENTRY_ENABLED":
                               "https://pub:SECRET@o1.ingest.example/1"})
        self.assertFatal(r, [], "unmarshal: decoding failed due to the following error(s):\n\t\n\t"
                         "'destinations.sentry_enabled' cannot parse value as 'bool': "
                         'parseBool: parsing "https://pub:xxxxx@o1.ingest.example/1": invalid syntax')
        self.assertNotIn(b"SECRET", r.stderr)

    def test_dsn_of_a_broken_file_stays_out_of_stderr(self):
        r = run([], MAIL, etc={"quillpost.toml": b'[sentry]\ndsn = "https://0123456789abcdef'
                                                 b'@o1.ingest.example/1" trailing\n'})
        self.assertEqual(r.status, 2)
        self.assertNotIn(b"0123456789abcdef", r.stderr)


if __name__ == "__main__":
    unittest.main()
