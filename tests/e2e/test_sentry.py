"""Delivery to Sentry end to end: quillpost runs against a local receiver on
127.0.0.1 that records what arrives and answers as each test says."""

import json
import os
import shutil
import tempfile
import unittest

import harness
from harness import run
from receiver import Answer, Receiver, make_certificates

MAIL = b"From: cron\nTo: root\nSubject: nightly\n\nbackup finished\n"
CLIENT = "sentry.native.quillpost/1.0.0"
SECRET = "d0ntsh0wm3"


def sentry_env(dsn=None, enabled=True, **extra):
    env = {"QUILLPOST_DESTINATIONS__SENTRY_ENABLED": "true" if enabled else "false"}
    if dsn:
        env["QUILLPOST_SENTRY__DSN"] = dsn
    env.update(extra)
    return env


class Events(unittest.TestCase):
    def test_message_event(self):
        with Receiver() as service:
            r = run(["root"], MAIL, env=sentry_env(service.dsn(secret=SECRET)))
            requests = service.wait_for(1)
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(len(r.entries), 1)
        self.assertEqual(len(requests), 1)
        request = requests[0]
        self.assertEqual((request.method, request.target), ("POST", "/api/1/envelope/"))
        self.assertEqual(request.header("Content-Type"), "application/x-sentry-envelope")
        self.assertEqual(request.header("User-Agent"), CLIENT)
        header, items = request.envelope()
        event = request.event()
        self.assertEqual(event["level"], "info")
        self.assertEqual(event["message"], "backup finished")
        self.assertEqual([i[0] for i in items], [{"type": "event", "length": len(items[0][1])}])
        self.assertEqual(header["event_id"], event["event_id"])
        self.assertEqual(header["dsn"], service.dsn(secret=SECRET))
        self.assertEqual(header["sdk"], {"name": "sentry.native.quillpost", "version": "1.0.0"})
        self.assertRegex(header["sent_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
        self.assertEqual(header["trace"], {"trace_id": event["contexts"]["trace"]["trace_id"],
                                           "public_key": "pub",
                                           "release": harness.built_version()})

    def test_environment_travels_in_the_trace(self):
        with Receiver() as service:
            run(["root"], MAIL, env=sentry_env(service.dsn(), SENTRY_ENVIRONMENT="staging"))
            header, _ = service.wait_for(1)[0].envelope()
        self.assertEqual(header["trace"]["environment"], "staging")

    def test_journal_failure_sends_the_message_then_the_failure(self):
        with Receiver() as service:
            r = run(["root"], MAIL, env=sentry_env(service.dsn()), journal=False)
            requests = service.wait_for(2)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
        self.assertEqual(len(requests), 2)
        message, failure = (q.event() for q in requests)
        self.assertEqual((message["level"], failure["level"]), ("info", "fatal"))
        self.assertEqual(message["message"], "backup finished")
        self.assertIn("exception", failure)
        self.assertNotEqual(message["event_id"], failure["event_id"])
        self.assertEqual(message["contexts"]["trace"]["trace_id"], failure["contexts"]["trace"]["trace_id"])
        self.assertEqual(message["contexts"]["trace"]["span_id"], failure["contexts"]["trace"]["span_id"])
        for q in requests:
            self.assertEqual(q.envelope()[0]["trace"]["trace_id"], message["contexts"]["trace"]["trace_id"])

    def test_failure_event_alone_when_sentry_is_disabled(self):
        with Receiver() as service:
            r = run(["root"], MAIL, env=sentry_env(service.dsn(), enabled=False), journal=False)
            requests = service.wait_for(1)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(requests), 1)
        event = requests[0].event()
        self.assertEqual(event["level"], "fatal")
        self.assertEqual(event["breadcrumbs"]["values"][0]["message"], "Mail header parsed")

    def test_libraries_are_loaded_only_when_needed(self):
        # A run that sends nothing and names no frame loads no library beyond
        # those it links; a failure event loads libcurl to send, libdw to name
        # its frames.
        with Receiver() as service:
            cases = [("journal only", {}, True, False),
                     ("failure event", sentry_env(service.dsn(), enabled=False), False, True)]
            for name, env, journal, loaded in cases:
                with self.subTest(name):
                    r = run(["root"], MAIL, env={**env, "LD_DEBUG": "libs"}, journal=journal)
                    self.assertEqual(r.status, 0)
                    for library in (b"libcurl.so.4", b"libdw.so.1"):
                        self.assertEqual(b"find library=" + library in r.stderr, loaded, library)

    def test_failure_event_from_a_binary_that_cannot_be_read(self):
        # Its debug information cannot be read, so no frame has a name or a
        # line; each keeps its address and the event still goes out.
        with tempfile.TemporaryDirectory() as d, Receiver() as service:
            os.chmod(d, 0o755)
            binary = os.path.join(d, "quillpost")
            shutil.copy(harness.QUILLPOST, binary)
            os.chmod(binary, 0o111)
            r = run(["root"], MAIL, env=sentry_env(service.dsn(), enabled=False), journal=False,
                    binary=binary, user="65534:65534")
            requests = service.wait_for(1)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(requests), 1)
        frames = requests[0].event()["exception"]["values"][-1]["stacktrace"]["frames"]
        self.assertTrue(frames)
        for frame in frames:
            self.assertRegex(frame["instruction_addr"], r"^0x[0-9a-f]+$")
            self.assertNotIn("abs_path", frame)

    def test_no_request_without_a_dsn_or_when_disabled_without_failure(self):
        with Receiver() as service:
            cases = [("no DSN", sentry_env(None), True),
                     ("no DSN, journal failure", sentry_env(None), False),
                     ("disabled, no failure", sentry_env(service.dsn(), enabled=False), True)]
            for name, env, journal in cases:
                with self.subTest(name):
                    r = run(["root"], MAIL, env=env, journal=journal)
                    self.assertEqual(r.status, 0)
                    self.assertLess(r.elapsed, 5)
            service.wait_for(1, timeout=0.5)
            self.assertEqual(service.connections, 0)


class Endpoint(unittest.TestCase):
    def test_path_prefix_port_and_auth_header(self):
        cases = [
            (None, "Sentry sentry_version=7, sentry_client=" + CLIENT + ", sentry_key=pub"),
            ("sec", "Sentry sentry_version=7, sentry_client=" + CLIENT + ", sentry_key=pub, sentry_secret=sec"),
        ]
        for secret, auth in cases:
            with self.subTest(secret=secret), Receiver() as service:
                run(["root"], MAIL, env=sentry_env(service.dsn(secret=secret, prefix="/relay/x", project="42")))
                request = service.wait_for(1)[0]
                self.assertEqual(request.target, "/relay/x/api/42/envelope/")
                self.assertEqual(request.header("Host"), f"127.0.0.1:{service.port}")
                self.assertEqual(request.header("X-Sentry-Auth"), auth)


class RateLimits(unittest.TestCase):
    def test_limit_on_the_first_event_drops_the_second_for_this_run_only(self):
        cases = [
            ("429 with Retry-After", Answer(429, [("Retry-After", "60")])),
            ("429 without Retry-After", Answer(429)),
            ("200 with X-Sentry-Rate-Limits", Answer(200, [("X-Sentry-Rate-Limits", "60:error;default:key")])),
        ]
        for name, answer in cases:
            with self.subTest(name):
                with Receiver([answer]) as service:
                    r = run(["root"], MAIL, env=sentry_env(service.dsn()), journal=False)
                    service.wait_for(2, timeout=1)
                    self.assertEqual(r.status, 0)
                    self.assertEqual(len(r.stderr_lines), 1)
                    self.assertEqual(len(service.requests), 1)
                    self.assertEqual(service.requests[0].event()["level"], "info")
                    run(["root"], MAIL, env=sentry_env(service.dsn()), journal=False)
                    self.assertEqual(len(service.wait_for(3)), 3)


class Unreachable(unittest.TestCase):
    def test_hanging_service_ends_the_run_ten_seconds_into_the_flush(self):
        with Receiver(default=Answer(hang=True)) as service:
            r = run(["root"], MAIL, env=sentry_env(service.dsn(secret=SECRET)))
        self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
        self.assertEqual(len(r.entries), 1)
        self.assertGreater(r.elapsed, 9.5)
        self.assertLess(r.elapsed, 13)

    def test_unreachable_service(self):
        with Receiver() as closed:
            dsn = closed.dsn()
        r = run(["root"], MAIL, env=sentry_env(dsn), journal=False)
        self.assertEqual(r.status, 0)
        self.assertEqual(len(r.stderr_lines), 1)
        self.assertLess(r.elapsed, 5)


class BadAnswers(unittest.TestCase):
    def test_no_answer_changes_the_outcome(self):
        cases = [
            ("no status line", Answer(raw=b"garbage\r\n\r\n"), 2),
            ("huge headers", Answer(raw=b"HTTP/1.1 200 OK\r\nX-Big: " + b"a" * 400000 + b"\r\n\r\n"), 2),
            ("garbage rate limits", Answer(429, [("X-Sentry-Rate-Limits", "garbage, :::, 1e99:error, -5::"),
                                                 ("Retry-After", "Thu, 99 Zzz")]), 2),
            ("garbage Retry-After", Answer(429, [("Retry-After", "\u00e9\u00e9 tomorrow")]), 1),
            ("a 1 GB body", Answer(body_size=1 << 30), 2),
            ("a reset", Answer(reset=True), 2),
            ("a redirect", Answer(302, [("Location", "/elsewhere")]), 2),
            ("a server error", Answer(500), 2),
        ]
        for name, answer, requests in cases:
            with self.subTest(name), Receiver(default=answer) as service:
                r = run(["root"], MAIL, env=sentry_env(service.dsn(secret=SECRET)), journal=False)
                service.wait_for(requests + 1, timeout=0.5)
                self.assertEqual((r.status, r.stdout), (0, b""))
                self.assertEqual(len(r.stderr_lines), 1, r.stderr_lines)
                self.assertNotIn(SECRET.encode(), r.stderr)
                self.assertLess(r.elapsed, 9)
                self.assertEqual([q.path for q in service.requests], ["/api/1/envelope/"] * requests)
                self.assertLess(service.streamed, 64 << 20)


class Proxies(unittest.TestCase):
    def test_http_proxy_and_no_proxy(self):
        cases = [
            ("HTTP_PROXY", {"HTTP_PROXY": "{proxy}"}, True),
            ("http_proxy", {"http_proxy": "{proxy}"}, True),
            ("HTTPS_PROXY is for https only", {"HTTPS_PROXY": "{proxy}"}, False),
            ("NO_PROXY", {"HTTP_PROXY": "{proxy}", "NO_PROXY": "example.com, 127.0.0.1"}, False),
            ("no_proxy with the port", {"HTTP_PROXY": "{proxy}", "no_proxy": "127.0.0.1:{port}"}, False),
        ]
        for name, variables, proxied in cases:
            with self.subTest(name), Receiver() as service, Receiver() as proxy:
                env = sentry_env(service.dsn())
                env.update({k: v.replace("{proxy}", proxy.url).replace("{port}", str(service.port))
                            for k, v in variables.items()})
                r = run(["root"], MAIL, env=env)
                self.assertEqual((r.status, r.stderr), (0, b""))
                (proxy if proxied else service).wait_for(1)
                via_proxy = [q.target for q in proxy.requests]
                direct = [q.target for q in service.requests]
                if proxied:
                    self.assertEqual((via_proxy, direct), ([service.url + "/api/1/envelope/"], []))
                else:
                    self.assertEqual((via_proxy, direct), ([], ["/api/1/envelope/"]))


class Tls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.certs = make_certificates(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_certificates_are_verified(self):
        c = self.certs
        cases = [
            ("test CA through SSL_CERT_FILE", (c["cert"], c["key"]), {"SSL_CERT_FILE": c["ca"]}, 1),
            ("test CA through SSL_CERT_DIR", (c["cert"], c["key"]), {"SSL_CERT_DIR": c["ca_dir"]}, 1),
            ("test CA not trusted", (c["cert"], c["key"]), {}, 0),
            ("self-signed", (c["self_cert"], c["self_key"]), {"SSL_CERT_FILE": c["ca"]}, 0),
        ]
        for name, tls, variables, requests in cases:
            with self.subTest(name), Receiver(tls=tls) as service:
                r = run(["root"], MAIL, env=sentry_env(service.dsn(secret=SECRET), **variables))
                service.wait_for(requests + 1, timeout=0.5)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
                self.assertEqual(len(service.requests), requests)
                if requests:
                    self.assertEqual(service.requests[0].event()["message"], "backup finished")

    def test_system_roots_come_from_the_hashed_directory(self):
        # The test CA only among the system's hashed roots, not in its bundle
        # file: trusted, since the roots are looked up in that directory.
        c = self.certs
        hashed = [n for n in os.listdir(c["ca_dir"]) if n.endswith(".0")]
        with open(c["ca"], "rb") as ca:
            etc = {"ssl/certs/" + hashed[0]: ca.read()}
        for name, tls, requests in [("test CA", (c["cert"], c["key"]), 1),
                                    ("self-signed", (c["self_cert"], c["self_key"]), 0)]:
            with self.subTest(name), Receiver(tls=tls) as service:
                r = run(["root"], MAIL, env=sentry_env(service.dsn(secret=SECRET)), etc=etc)
                service.wait_for(requests + 1, timeout=0.5)
                self.assertEqual((r.status, r.stdout, r.stderr), (0, b"", b""))
                self.assertEqual(len(service.requests), requests)
                if requests:
                    self.assertEqual(service.requests[0].event()["message"], "backup finished")


if __name__ == "__main__":
    unittest.main()
