"""An HTTP/1.1 proxy in front of bookdrop for the page's tests: it can slow request bodies down,
so that progress can be watched, and ask for a bearer token the way an UPLOAD_TOKEN server does.
The browser loads the page through it, so "/upload" is the same origin."""
import http.client
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

HOP_BY_HOP = {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}
PIECE = 16 * 1024
# A small receive buffer, so that the browser cannot park megabytes in the socket and count them
# as sent.
RECEIVE_BUFFER = 64 * 1024


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        super().server_bind()


class PageProxy:
    def __init__(self, port, upstream_port, bytes_per_second=None, token=None):
        self.port = port
        self.upstream_port = upstream_port
        self.bytes_per_second = bytes_per_second
        self.token = token
        self.seen = []
        self.connections = set()
        self._server = _Server(("127.0.0.1", port), _handler_for(self))
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        # The browser keeps connections open; they must not outlive this proxy and reach the
        # next test's server.
        for connection in list(self.connections):
            try:
                connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        self._thread.join(timeout=10)


def _handler_for(proxy):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def setup(self):
            super().setup()
            proxy.connections.add(self.connection)

        def finish(self):
            proxy.connections.discard(self.connection)
            super().finish()

        def do_GET(self):
            self._forward()

        def do_HEAD(self):
            self._forward()

        def do_POST(self):
            self._forward()

        def _body_pieces(self):
            left = int(self.headers.get("Content-Length", "0"))
            started, sent = time.monotonic(), 0
            while left > 0:
                piece = self.rfile.read(min(PIECE, left))
                if not piece:
                    raise ConnectionError("the browser sent a short body")
                left -= len(piece)
                sent += len(piece)
                if proxy.bytes_per_second:
                    due = started + sent / proxy.bytes_per_second
                    time.sleep(max(0.0, due - time.monotonic()))
                yield piece

        def _answer(self, status, headers, body):
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)

        def _forward(self):
            proxy.seen.append((self.command, self.path, dict(self.headers.items())))
            if (self.command == "POST" and proxy.token is not None
                    and self.headers.get("Authorization") != f"Bearer {proxy.token}"):
                for _ in self._body_pieces():
                    pass
                self._answer(401, [("WWW-Authenticate", 'Bearer realm="bookdrop"'),
                                   ("Content-Type", "text/plain; charset=utf-8")], b"Unauthorized")
                return
            upstream = http.client.HTTPConnection("127.0.0.1", proxy.upstream_port, timeout=60)
            try:
                upstream.putrequest(self.command, self.path, skip_host=True, skip_accept_encoding=True)
                for name, value in self.headers.items():
                    if name.lower() not in HOP_BY_HOP:
                        upstream.putheader(name, value)
                upstream.endheaders()
                for piece in self._body_pieces():
                    upstream.send(piece)
                answer = upstream.getresponse()
                body = answer.read()
                headers = [(n, v) for n, v in answer.getheaders()
                           if n.lower() not in HOP_BY_HOP and n.lower() != "content-length"]
                self._answer(answer.status, headers, body)
            except (OSError, http.client.HTTPException):
                self.close_connection = True
                try:
                    self._answer(502, [("Content-Type", "text/plain")], b"bookdrop could not be reached")
                except OSError:
                    pass  # the browser left first (a cancelled upload)
            finally:
                upstream.close()

    return Handler
