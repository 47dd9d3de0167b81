"""The version record the build stamps into quillpost."""

import os
import pathlib
import re
import subprocess
import tempfile
import unittest

import harness

STAMP = pathlib.Path(__file__).resolve().parents[2] / "cmake" / "StampVersion.cmake"


def git(repo, *args, env=None):
    subprocess.run(["git", "-C", str(repo), *args], check=True, capture_output=True,
                   env={**os.environ, **(env or {})})


def stamp(source):
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["cmake", f"-DSOURCE_DIR={source}", f"-DOUTPUT={out}/v.cpp",
                        f"-DOUTPUT_TEXT={out}/v.txt", "-P", str(STAMP)], check=True)
        return pathlib.Path(out, "v.txt").read_text().strip()


class VersionStamp(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.repo = pathlib.Path(self.tmp.name)
        self.addCleanup(self.tmp.cleanup)

    def commit(self):
        (self.repo / "f").write_text("x")
        git(self.repo, "add", "f")
        when = "2026-03-01T14:05:09+02:00"
        git(self.repo, "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-qm", "c",
            env={"GIT_COMMITTER_DATE": when, "GIT_AUTHOR_DATE": when})

    def test_not_a_checkout(self):
        self.assertEqual(stamp(self.repo), "(devel)")

    def test_commit_without_tag_gives_a_pseudo_version_in_utc(self):
        git(self.repo, "init", "-q")
        self.commit()
        head = subprocess.run(["git", "-C", str(self.repo), "rev-parse", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(stamp(self.repo), f"v0.0.0-20260301120509-{head[:12]}")
        (self.repo / "f").write_text("changed")
        self.assertEqual(stamp(self.repo), f"v0.0.0-20260301120509-{head[:12]}+dirty")

    def test_release_tag(self):
        git(self.repo, "init", "-q")
        self.commit()
        git(self.repo, "tag", "v1.4.2")
        self.assertEqual(stamp(self.repo), "v1.4.2")


class VersionInTheProgram(unittest.TestCase):
    def test_entry_carries_the_stamped_version(self):
        version = harness.built_version()
        self.assertRegex(version, r"^(v\d+\.\d+\.\d+.*|\(devel\))$")
        r = harness.run([], b"Subject: v\n\nbody\n")
        self.assertEqual(r.entries[0]["QUILLPOST_VERSION"], version.encode())


if __name__ == "__main__":
    unittest.main()
