"""A strict peer reads what quillpost sends: Sentry's own command-line client
(sentry-cli, installed by scripts/setup-sentry-cli.sh) parses each kind of
envelope the receiver captured and sends it on to a second receiver; the
event it sends on must be ours."""

import json
import pathlib
import subprocess
import tempfile
import unittest

from fixtures import sentry_cli
from harness import run
from receiver import Receiver

MAIL = b"From: cron\nTo: root\nSubject: nightly\n\nbackup finished\n"
ENABLED = {"QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true"}

# Each kind of envelope quillpost sends: (name, stdin, extra environment,
# journal running, how many envelopes the run sends).
KINDS = [
    ("message event with a breadcrumb", MAIL, ENABLED, True, 1),
    ("message and failure events", MAIL, ENABLED, False, 2),
    ("failure event alone", MAIL, {}, False, 1),
    ("usage-error event", b"Subject: empty\n\n  \n", ENABLED, True, 1),
    ("mail that cannot be read", b"", ENABLED, True, 1),
    ("tags and environment", MAIL, dict(ENABLED, SENTRY_TAGS_site="ops", SENTRY_TAGS_Team="db",
                                        SENTRY_ENVIRONMENT="production"), True, 1),
    ("body that is not UTF-8", b"Subject: \xff\xfe\n\nbad \xc3\x28 bytes \xff\n", ENABLED, True, 1),
]


def essentials(event):
    """The parts of an event that a re-send must keep unchanged."""
    exception = [(e.get("type"), e.get("value")) for e in event.get("exception", {}).get("values", [])]
    crumbs = [(b.get("category"), b.get("message"), b.get("data"))
              for b in event.get("breadcrumbs", {}).get("values", [])]
    tags = event.get("tags")
    if isinstance(tags, list):
        tags = {k: v for k, v in tags}
    return {
        "event_id": event["event_id"].replace("-", ""),
        "level": event.get("level"),
        "message": event.get("message") if isinstance(event.get("message"), str)
        else (event.get("logentry") or {}).get("formatted") or (event.get("logentry") or {}).get("message"),
        "release": event.get("release"),
        "environment": event.get("environment"),
        "exception": exception,
        "breadcrumbs": crumbs,
        "tags": tags or {},
        "trace": {k: event["contexts"]["trace"][k] for k in ("trace_id", "span_id")},
    }


class StrictPeer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cli = sentry_cli()
        if not cls.cli:
            raise unittest.SkipTest("sentry-cli is not installed and the npm registry could not be "
                                    "reached (scripts/setup-sentry-cli.sh); strict-peer tests skipped")

    def test_sentry_cli_accepts_and_resends_every_kind_of_envelope(self):
        for name, stdin, env, journal, count in KINDS:
            with self.subTest(name), Receiver() as service, Receiver() as peer, \
                    tempfile.TemporaryDirectory() as home:
                r = run(["root"], stdin, env=dict(env, QUILLPOST_SENTRY__DSN=service.dsn(secret="sec")),
                        journal=journal)
                self.assertEqual(r.status, 0)
                captured = service.wait_for(count)
                self.assertEqual(len(captured), count)
                for i, request in enumerate(captured):
                    path = pathlib.Path(home) / f"{i}.envelope"
                    path.write_bytes(request.body)
                    done = subprocess.run(
                        [self.cli, "send-envelope", str(path)],
                        env={"PATH": "/usr/bin:/bin", "HOME": home, "SENTRY_DSN": peer.dsn()},
                        capture_output=True, timeout=60)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    resent = peer.wait_for(i + 1)
                    self.assertEqual(len(resent), i + 1, "sentry-cli sent nothing on")
                    header, _ = resent[i].envelope()
                    ours, theirs = request.event(), resent[i].event()
                    self.assertEqual(essentials(theirs), essentials(ours))
                    self.assertEqual(header["trace"], request.envelope()[0]["trace"])
                    self.assertEqual(header["event_id"].replace("-", ""), ours["event_id"])


if __name__ == "__main__":
    unittest.main()
