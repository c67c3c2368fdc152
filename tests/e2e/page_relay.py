"""A TCP relay between the browser and bookdrop for the page's tests. It passes the bytes on as
they are (interim answers included) and reads the requests going by, so that a test can see them;
it can slow the browser's bytes down, so that progress can be watched, and drop one connection part
way through a request body, the way a network that goes away does: every connection is reset
then, and new ones for a moment. The browser loads the page
through it, so "/upload" is the same origin."""
import socket
import struct
import threading
import time

PIECE = 16 * 1024
# A small receive buffer, so that the browser cannot park megabytes in the socket and count them
# as sent.
RECEIVE_BUFFER = 64 * 1024


class _Cut(Exception):
    pass


def _parse_head(head):
    lines = head.decode("latin-1").split("\r\n")
    method, path, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip()] = value.strip()
    return method, path, headers


def _content_length(headers):
    for name, value in headers.items():
        if name.lower() == "content-length":
            return int(value)
    return 0


class PageRelay:
    def __init__(self, port, upstream_port, bytes_per_second=None, cut=None, outage=0.5):
        """cut: (method, n): once n bytes of the first such request's body have gone through, all
        connections are reset, and those made within the next outage seconds too (a browser would
        otherwise send the request again at once, on a connection it holds open)."""
        self.port = port
        self.upstream_port = upstream_port
        self.bytes_per_second = bytes_per_second
        self.seen = []
        self.cuts = 0
        self._cut = cut
        self._outage = outage
        self._down_until = 0.0
        self._lock = threading.Lock()
        self._sockets = set()
        self._threads = []
        self._stopping = threading.Event()
        self._listener = socket.socket()
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
        self._listener.bind(("127.0.0.1", port))
        self._listener.listen(16)
        self._listener.settimeout(0.1)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def __enter__(self):
        self._start(self._accept)
        return self

    def __exit__(self, *exc):
        self._stopping.set()
        # The browser keeps connections open; they must not outlive this relay and reach the
        # next test's server.
        with self._lock:
            for each in list(self._sockets):
                self._drop(each)
        for thread in list(self._threads):
            thread.join(timeout=10)
        self._listener.close()

    def _start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        self._threads.append(thread)
        thread.start()

    @staticmethod
    def _drop(sock, reset=False):
        # Closing alone would wait for a thread blocked reading the socket; shutting it down wakes
        # that thread. A zero linger makes the close a reset.
        try:
            if reset:
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        sock.close()

    def _accept(self):
        while not self._stopping.is_set():
            try:
                browser, _ = self._listener.accept()
            except TimeoutError:
                continue
            browser.settimeout(None)
            if time.monotonic() < self._down_until:
                self._drop(browser, reset=True)
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=60)
            except OSError:
                self._drop(browser, reset=True)
                continue
            server.settimeout(None)
            with self._lock:
                self._sockets.update((browser, server))
            self._start(self._browser_to_server, browser, server)
            self._start(self._server_to_browser, server, browser)

    def _end(self, browser, server):
        with self._lock:
            if browser not in self._sockets:
                return
            self._sockets.difference_update((browser, server))
        self._drop(browser)
        self._drop(server)

    def _claim_cut(self, method):
        with self._lock:
            if self._cut is None or self._cut[0] != method:
                return None
            at = self._cut[1]
            self._cut = None
            return at

    def _server_to_browser(self, server, browser):
        try:
            while data := server.recv(PIECE):
                browser.sendall(data)
        except OSError:
            pass
        self._end(browser, server)

    def _browser_to_server(self, browser, server):
        started, passed = 0.0, 0

        def forward(data):
            # Paced from the start of each request, so that an idle connection saves up no burst.
            nonlocal passed
            server.sendall(data)
            passed += len(data)
            if self.bytes_per_second:
                time.sleep(max(0.0, started + passed / self.bytes_per_second - time.monotonic()))

        buffer = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffer:
                    data = browser.recv(PIECE)
                    if not data:
                        raise EOFError
                    buffer += data
                head, _, buffer = buffer.partition(b"\r\n\r\n")
                method, path, headers = _parse_head(head)
                self.seen.append((method, path, headers))
                started, passed = time.monotonic(), 0
                forward(head + b"\r\n\r\n")
                left, sent = _content_length(headers), 0
                cut_at = self._claim_cut(method)
                while left > 0:
                    if not buffer:
                        buffer = browser.recv(min(PIECE, left))
                        if not buffer:
                            raise EOFError
                    piece, buffer = buffer[:left], buffer[left:]
                    if cut_at is not None and sent + len(piece) >= cut_at:
                        forward(piece[:cut_at - sent])
                        raise _Cut
                    forward(piece)
                    sent += len(piece)
                    left -= len(piece)
        except _Cut:
            self.cuts += 1
            self._down_until = time.monotonic() + self._outage
            with self._lock:
                sockets = list(self._sockets)
                self._sockets.clear()
            for each in sockets:
                self._drop(each, reset=True)
            return
        except (OSError, EOFError):
            pass
        self._end(browser, server)
