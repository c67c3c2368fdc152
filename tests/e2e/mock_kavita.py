"""A stand-in for the Kavita server's plugin API on loopback, answering the way Kavita does:
plugin authentication by API key, scan-folder with its JSON body binding (415 without a JSON
content type, 401 for an unknown key, 400 for a path with ".."). Every request is recorded as it
arrived; a test can replace the answer of either call."""
import json
import threading
import time
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

AUTHENTICATE = "/api/Plugin/authenticate"
SCAN = "/api/Library/scan-folder"
TOKEN = "eyJhbGciOiJIUzUxMiJ9.mock-token.sig"

UNAUTHORIZED = {"status": 401, "message": "Unauthorized", "details": None}


def auth_reply(token=TOKEN, api_key="key"):
    return {"username": "admin", "token": token, "refreshToken": "refresh-token", "apiKey": api_key,
            "preferences": {"theme": {"name": "Dark"}, "bookReaderFontSize": 100},
            "ageRestriction": {"ageRating": 0, "includeUnknowns": True}, "kavitaVersion": "0.8.4.2"}


def split_target(target):
    """Path and query of a request target. urlsplit would take "//api/..." for a host name."""
    if not target.startswith("/"):
        split = urlsplit(target)
        return split.path, split.query
    path, _, query = target.partition("?")
    return path, query


def route(path):
    """Which Kavita call a path reaches: Kavita may sit under a path prefix."""
    for call in (AUTHENTICATE, SCAN):
        if path.endswith(call):
            return call
    return path


@dataclass
class Received:
    method: str
    target: str       # as on the request line: origin form, or absolute form through a proxy
    path: str
    query: str
    headers: list     # (name, value) in the order and spelling received
    body: bytes

    def header(self, name):
        values = [v for n, v in self.headers if n.lower() == name.lower()]
        return values[0] if values else None

    def header_names(self):
        return sorted(n.lower() for n, _ in self.headers)


@dataclass
class Answer:
    status: int
    body: bytes = b""
    content_type: str = "application/json; charset=utf-8"
    headers: tuple = ()
    length: int = None  # a Content-Length other than the body's, then the connection is closed


class _Server(ThreadingHTTPServer):
    # Hundreds of uploads may call at once; the default backlog of 5 would drop their connections.
    request_queue_size = 1024


CLOSE = "close"   # drop the connection without answering
HANG = "hang"     # never answer; hold the connection until the client goes


class MockKavita:
    def __init__(self, api_key="key", tls_context=None):
        self.api_key = api_key
        self.requests = []
        self.closed_early = []  # paths whose connection the client dropped while we held it
        self.overrides = {}     # route -> Answer, CLOSE, HANG, or a function(Received) giving one (None: as Kavita)
        self._lock = threading.Lock()
        self._release = threading.Event()
        mock = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                length = int(self.headers.get("Content-Length", 0))
                body = self.rfile.read(length) if length else b""
                # The request line, not self.path, which folds a leading "//" into "/".
                method, target = self.requestline.split(" ")[:2]
                received = Received(method, target, *split_target(target), list(self.headers.items()), body)
                with mock._lock:
                    mock.requests.append(received)
                answer = mock._answer(received)
                if answer == CLOSE:
                    self.close_connection = True
                    return
                if answer == HANG:
                    self._hold(route(received.path))
                    return
                self.send_response(answer.status)
                if answer.content_type:
                    self.send_header("Content-Type", answer.content_type)
                for name, value in answer.headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(answer.body) if answer.length is None else answer.length))
                self.end_headers()
                self.wfile.write(answer.body)
                if answer.length is not None:
                    self.close_connection = True

            # A 301, 302 or 303 to the authentication turns it into a GET.
            do_GET = do_POST

            def _hold(self, path):
                self.close_connection = True
                self.connection.settimeout(0.1)
                deadline = time.monotonic() + 60
                while time.monotonic() < deadline and not mock._release.is_set():
                    try:
                        if self.connection.recv(1) == b"":
                            with mock._lock:
                                mock.closed_early.append(path)
                            return
                    except TimeoutError:
                        continue
                    except OSError:
                        return

            def log_message(self, *args):
                pass

        self.server = _Server(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        if tls_context is not None:
            self.server.socket = tls_context.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        self.url = f"{'https' if tls_context else 'http'}://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _answer(self, received):
        override = self.overrides.get(route(received.path))
        if callable(override):
            override = override(received)
        return self.kavita_answer(received) if override is None else override

    def kavita_answer(self, received):
        """What Kavita itself would answer."""
        if route(received.path) == AUTHENTICATE:
            return self._authenticate(received)
        if route(received.path) == SCAN:
            return self._scan(received)
        return Answer(404, b"", content_type=None)

    def _authenticate(self, received):
        key = parse_qs(received.query).get("apiKey", [None])[0]
        if key != self.api_key:
            return Answer(401, json.dumps(UNAUTHORIZED).encode())
        return Answer(200, json.dumps(auth_reply(api_key=key)).encode())

    def _scan(self, received):
        content_type = (received.header("Content-Type") or "").split(";")[0].strip().lower()
        if content_type != "application/json" and not content_type.endswith("+json"):
            problem = {"type": "https://tools.ietf.org/html/rfc9110#section-15.5.16",
                       "title": "Unsupported Media Type", "status": 415}
            return Answer(415, json.dumps(problem).encode(), "application/problem+json; charset=utf-8")
        try:
            dto = json.loads(received.body)
        except ValueError:
            return Answer(400, b'{"errors":{"":["invalid JSON"]}}', "application/problem+json")
        if dto.get("apiKey") != self.api_key:
            return Answer(401, b"", content_type=None)
        if ".." in dto.get("folderPath", ""):
            return Answer(400, b"\"Invalid Path\"")
        return Answer(200, b"", content_type=None)

    def of_route(self, path):
        """The requests for AUTHENTICATE or SCAN, whatever prefix their path has."""
        with self._lock:
            return [r for r in self.requests if route(r.path) == path]

    def close(self):
        self._release.set()
        self.server.shutdown()
        self.server.server_close()
