"""A local stand-in for the Sentry service (and for an HTTP proxy): an HTTP or
HTTPS server on 127.0.0.1 that records every request and answers each as the
test says, down to answers no real server would give. `port` takes a given
port again, for a service that comes back after an outage.

    from receiver import Answer, Receiver
    with Receiver(answers=[Answer(429, [("Retry-After", "60")])]) as service:
        dsn = service.dsn(secret="sec", project="7")
        ...  # run quillpost with that DSN
        first = service.requests[0]
        envelope = first.envelope()  # (header, [(item header, payload bytes)])

Answers are taken in order, one per request; when the list runs out, the
`default` answer applies (200 with a small JSON body). It only ever listens on
127.0.0.1, on a port the system picks.
"""

import gzip
import json
import pathlib
import socket
import ssl
import subprocess
import threading
import time
import zlib
from dataclasses import dataclass, field


@dataclass
class Answer:
    status: int = 200
    headers: list = field(default_factory=list)  # [(name, value)]
    body: bytes = b'{"id":"00000000000000000000000000000000"}'
    hang: bool = False        # say nothing until the receiver stops
    reset: bool = False       # reset the connection instead of answering
    raw: bytes = None         # send these bytes instead of an HTTP answer, then close
    body_size: int = None     # stream this many bytes of body (never held in memory)
    delay: float = 0.0        # seconds to wait before answering


@dataclass
class Request:
    method: str
    target: str               # as on the request line: a path, or a URL through a proxy
    version: str
    headers: list             # [(name, value)] in order, as sent
    body: bytes               # after undoing Content-Encoding
    raw_body: bytes
    received_at: float

    def header(self, name):
        """The value of the first header called `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    @property
    def path(self):
        if self.target.startswith(("http://", "https://")):
            rest = self.target.split("://", 1)[1]
            return "/" + rest.split("/", 1)[1] if "/" in rest else "/"
        return self.target

    def envelope(self):
        """The body taken apart as an envelope: (header dict, [(item header
        dict, payload bytes)]). Raises ValueError when it is not one."""
        return parse_envelope(self.body)

    def event(self):
        """The event payload of a one-event envelope, decoded."""
        _, items = self.envelope()
        events = [payload for header, payload in items if header.get("type") == "event"]
        if len(events) != 1:
            raise ValueError(f"expected one event item, found {len(events)}")
        return json.loads(events[0])


def parse_envelope(data):
    """Takes an envelope apart strictly: a JSON header line, then items, each a
    JSON header line and a payload of exactly `length` bytes (or up to the next
    line feed without a length), each payload followed by a line feed or the
    end."""
    end = data.find(b"\n")
    header_line = data if end < 0 else data[:end]
    header = json.loads(header_line)
    if not isinstance(header, dict):
        raise ValueError("envelope header is not an object")
    pos = len(data) if end < 0 else end + 1
    items = []
    while pos < len(data):
        end = data.find(b"\n", pos)
        if end < 0:
            raise ValueError("item header without a line feed")
        item = json.loads(data[pos:end])
        if not isinstance(item, dict) or "type" not in item:
            raise ValueError("item header without a type")
        pos = end + 1
        if "length" in item:
            length = item["length"]
            payload = data[pos:pos + length]
            if len(payload) != length:
                raise ValueError("payload shorter than its length")
            pos += length
            if pos < len(data):
                if data[pos:pos + 1] != b"\n":
                    raise ValueError("payload longer than its length")
                pos += 1
        else:
            end = data.find(b"\n", pos)
            end = len(data) if end < 0 else end
            payload = data[pos:end]
            pos = end + 1
        items.append((item, payload))
    return header, items


class _Closed(Exception):
    pass


class Receiver:
    """See the module comment. `tls` is (certificate file, key file) for HTTPS."""

    def __init__(self, answers=(), *, tls=None, default=None, port=0):
        self.answers = list(answers)
        self.default = default or Answer()
        self.requests = []
        self.connections = 0
        self.streamed = 0  # body bytes written by answers with body_size
        self._lock = threading.Lock()
        self._changed = threading.Condition(self._lock)
        self._stop = threading.Event()
        self._tls = None
        if tls:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.load_cert_chain(*tls)
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(16)
        self._listener.settimeout(0.1)
        self.port = self._listener.getsockname()[1]
        self._threads = []

    # Life cycle.

    def start(self):
        t = threading.Thread(target=self._serve, daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def stop(self):
        self._stop.set()
        for t in list(self._threads):
            t.join(timeout=10)
        self._listener.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # What tests use.

    @property
    def scheme(self):
        return "https" if self._tls else "http"

    @property
    def url(self):
        return f"{self.scheme}://127.0.0.1:{self.port}"

    def dsn(self, public="pub", secret=None, project="1", prefix=""):
        user = public + (":" + secret if secret is not None else "")
        return f"{self.scheme}://{user}@127.0.0.1:{self.port}{prefix}/{project}"

    def wait_for(self, count, timeout=10.0):
        """Waits until `count` requests have arrived; returns the requests."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while len(self.requests) < count and time.monotonic() < deadline:
                self._changed.wait(deadline - time.monotonic())
            return list(self.requests)

    # The server.

    def _serve(self):
        while not self._stop.is_set():
            try:
                conn, _ = self._listener.accept()
            except (socket.timeout, OSError):
                continue
            with self._lock:
                self.connections += 1
            t = threading.Thread(target=self._handle, args=(conn,), daemon=True)
            t.start()
            self._threads.append(t)

    def _next_answer(self):
        with self._lock:
            return self.answers.pop(0) if self.answers else self.default

    def _handle(self, conn):
        conn.settimeout(0.2)
        try:
            if self._tls:
                try:
                    conn = self._handshake(conn)
                except (ssl.SSLError, OSError, _Closed):
                    return
            reader = _Reader(conn, self._stop)
            while not self._stop.is_set():
                request = self._read_request(reader)
                if request is None:
                    return
                with self._changed:
                    self.requests.append(request)
                    self._changed.notify_all()
                if not self._answer(conn, self._next_answer(), request):
                    return
        except (_Closed, OSError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def _handshake(self, conn):
        conn.settimeout(5)
        wrapped = self._tls.wrap_socket(conn, server_side=True)
        wrapped.settimeout(0.2)
        return wrapped

    def _read_request(self, reader):
        try:
            head = reader.read_until(b"\r\n\r\n", limit=1 << 20)
        except _Closed:
            return None
        lines = head.decode("latin-1").split("\r\n")
        parts = lines[0].split(" ")
        if len(parts) != 3:
            raise _Closed()
        method, target, version = parts
        headers = []
        for line in lines[1:]:
            if not line:
                continue
            name, _, value = line.partition(":")
            headers.append((name, value.strip()))
        lookup = {k.lower(): v for k, v in headers}
        if lookup.get("expect", "").lower() == "100-continue":
            reader.conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n")
        if lookup.get("transfer-encoding", "").lower() == "chunked":
            raw = b""
            while True:
                size = int(reader.read_until(b"\r\n", limit=100).split(b";")[0], 16)
                if size == 0:
                    while reader.read_until(b"\r\n", limit=1 << 16):
                        pass  # trailer fields
                    break
                raw += reader.read_exactly(size + 2)[:-2]
        else:
            raw = reader.read_exactly(int(lookup.get("content-length", "0")))
        body = raw
        encoding = lookup.get("content-encoding", "").lower()
        if encoding == "gzip":
            body = gzip.decompress(raw)
        elif encoding == "deflate":
            body = zlib.decompress(raw)
        return Request(method, target, version, headers, body, raw, time.time())

    def _answer(self, conn, answer, request):
        """Writes `answer`; returns whether the connection stays open."""
        if answer.delay:
            self._stop.wait(answer.delay)
        if answer.hang:
            while not self._stop.is_set():
                self._stop.wait(0.1)
            return False
        if answer.reset:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
            return False
        if answer.raw is not None:
            conn.sendall(answer.raw)
            return False
        reasons = {200: "OK", 302: "Found", 413: "Payload Too Large", 429: "Too Many Requests",
                   500: "Internal Server Error"}
        head = f"HTTP/1.1 {answer.status} {reasons.get(answer.status, 'Answer')}\r\n"
        length = answer.body_size if answer.body_size is not None else len(answer.body)
        for name, value in answer.headers:
            head += f"{name}: {value}\r\n"
        head += f"Content-Length: {length}\r\n\r\n"
        conn.sendall(head.encode("latin-1"))
        if answer.body_size is None:
            conn.sendall(answer.body)
            return request.header("Connection") != "close"
        chunk = b"\0" * 65536
        left = answer.body_size
        conn.settimeout(5)
        while left > 0 and not self._stop.is_set():
            n = conn.send(chunk[:min(left, len(chunk))])
            left -= n
            with self._lock:
                self.streamed += n
        return False


class _Reader:
    """Buffered reads from a socket with a short timeout, giving up when the
    receiver stops."""

    def __init__(self, conn, stop):
        self.conn, self.stop, self.buffer = conn, stop, b""

    def _more(self):
        while not self.stop.is_set():
            try:
                data = self.conn.recv(65536)
            except (socket.timeout, ssl.SSLWantReadError):
                continue
            if not data:
                raise _Closed()
            self.buffer += data
            return
        raise _Closed()

    def read_until(self, marker, limit):
        while marker not in self.buffer:
            if len(self.buffer) > limit:
                raise _Closed()
            self._more()
        head, _, self.buffer = self.buffer.partition(marker)
        return head

    def read_exactly(self, size):
        while len(self.buffer) < size:
            self._more()
        data, self.buffer = self.buffer[:size], self.buffer[size:]
        return data


def make_certificates(directory):
    """Writes a test CA, a server certificate for 127.0.0.1 that it signed, and
    a self-signed one, with the openssl command. Returns a dict of paths: ca,
    cert, key (signed by the CA), self_cert, self_key (self-signed), ca_dir (a
    hashed directory holding the CA, for SSL_CERT_DIR)."""
    d = pathlib.Path(directory)
    d.mkdir(parents=True, exist_ok=True)
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=d)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=quillpost test CA",
        "-keyout", "ca.key", "-out", "ca.pem")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server.key",
        "-out", "server.csr")
    (d / "ext.cnf").write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-days", "2", "-extfile", "ext.cnf", "-out", "server.pem")
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=127.0.0.1",
        "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", "self.key", "-out", "self.pem")
    (d / "cadir").mkdir(exist_ok=True)
    (d / "cadir" / "ca.pem").write_bytes((d / "ca.pem").read_bytes())
    run("rehash", str(d / "cadir"))
    return {"ca": str(d / "ca.pem"), "cert": str(d / "server.pem"), "key": str(d / "server.key"),
            "self_cert": str(d / "self.pem"), "self_key": str(d / "self.key"),
            "ca_dir": str(d / "cadir")}
