"""Clients that stop, against limits shortened through their settings: an upload whose body stops
anywhere (a sized body, a chunked one after a whole chunk, in the middle of a size line, a chunk's
data without its CRLF; over HTTP/2 with and without a length) is answered 408 at the body idle
limit and gives back what it held, one whose body never starts is answered 408 at the body start
limit, and HTTP/2 answers that cannot move (a client that opens no window) are reset with CANCEL
at the send limit and their connection closed with GOAWAY, PINGs or not, while another client's
upload goes through."""
import os
import struct
import time

import pytest

import h2frames
from h2frames import DATA, GOAWAY, HEADERS, PING, RST_STREAM, SETTINGS, frame, headers_frames, request_fields
from harness import wait_for
from test_faults import assert_nothing_lost, h2_upload_fields, http1_head, raw_connection, store_earlier, upload

IDLE_LIMIT = 2
START_LIMIT = 2
SEND_LIMIT = 3
# How late past its limit a deadline may fire: the watchdog's look, a loaded machine.
SLACK = 6
STALLED_PER_CASE = 4
CHUNKED = b"Transfer-Encoding: chunked\r\n"


def descriptors(daemon):
    return len(os.listdir(f"/proc/{daemon.pid}/fd"))


def resident_kib(daemon):
    for line in open(f"/proc/{daemon.pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise AssertionError("no VmRSS")


class StalledHttp1:
    def __init__(self, sent):
        self.connection = raw_connection(timeout=IDLE_LIMIT + SLACK)
        self.connection.sendall(sent)

    def answer(self):
        """The status of the answer, read only as far as its head: a body left unread keeps the
        server's side lingering for a while."""
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = self.connection.recv(4096)
            if not chunk:
                break
            received += chunk
        return int(received.split(b" ", 2)[1]) if received.startswith(b"HTTP/1.1 ") else received

    def assert_freed(self):
        """The server closes the connection once the answer is out (after its lingering close)."""
        self.connection.settimeout(SLACK + 5)
        try:
            while self.connection.recv(4096):
                pass
        except ConnectionResetError:
            pass

    def close(self):
        self.connection.close()


class StalledH2:
    def __init__(self, length, body=True):
        self.connection = h2frames.Connection(timeout=IDLE_LIMIT + SLACK)
        self.connection.send(headers_frames(1, h2_upload_fields(length=length)))
        if body:
            self.connection.send_data(1, b"PK\x03\x04" + os.urandom(20_000))

    def answer(self):
        head = self.connection.read_until(lambda f: f.stream == 1 and f.kind in (HEADERS, RST_STREAM))
        return head.status if head is not None and head.kind == HEADERS else head

    def assert_freed(self):
        """The stream ends with the answer (a reset, since the client never ended it), and the
        connection serves on."""
        assert self.connection.read_until(lambda f: f.stream == 1 and (f.kind == RST_STREAM or f.flags & 1))
        assert self.connection.ping()

    def close(self):
        self.connection.close()


STALLS = [
    ("http1-sized", lambda: StalledHttp1(http1_head(length=100_000) + b"PK\x03\x04" + b"x" * 996)),
    ("http1-chunked-after-a-whole-chunk", lambda: StalledHttp1(http1_head(extra=CHUNKED) + b"5\r\nhello\r\n")),
    ("http1-chunked-mid-size-line", lambda: StalledHttp1(http1_head(extra=CHUNKED) + b"5\r\nhello\r\n1")),
    ("http1-chunked-data-without-crlf", lambda: StalledHttp1(http1_head(extra=CHUNKED) + b"5\r\nhello")),
    ("h2-sized", lambda: StalledH2(length=1_000_000)),
    ("h2-no-length", lambda: StalledH2(length=None)),
]


def assert_timed_out_and_given_back(bookdrop, expected, before):
    """Each stalled request was logged as timed out, and its descriptors and the earlier file are
    as they were."""
    assert wait_for(lambda: descriptors(bookdrop) <= before, timeout=15), (descriptors(bookdrop), before)
    assert_nothing_lost(bookdrop, expected)
    assert bookdrop.stderr().count("408 Request Timeout: no body bytes for too long") == STALLED_PER_CASE


@pytest.mark.parametrize("stall", [case[1] for case in STALLS], ids=[case[0] for case in STALLS])
def test_a_body_that_stops_is_answered_408_and_gives_back_what_it_held(daemon, stall):
    bookdrop = daemon.start(env={"BODY_IDLE_TIMEOUT": str(IDLE_LIMIT)})
    expected = store_earlier(bookdrop)
    before = descriptors(bookdrop)
    started = time.monotonic()
    stalled = [stall() for _ in range(STALLED_PER_CASE)]
    try:
        assert wait_for(lambda: len(bookdrop.files_being_written()) == STALLED_PER_CASE, timeout=IDLE_LIMIT), \
            "the uploads never reached the disk"
        assert [client.answer() for client in stalled] == [408] * STALLED_PER_CASE
        waited = time.monotonic() - started
        assert IDLE_LIMIT <= waited < IDLE_LIMIT + SLACK, waited
        assert not bookdrop.files_being_written()
    finally:
        for client in stalled:
            client.close()
    assert_timed_out_and_given_back(bookdrop, expected, before)


HEADS_ONLY = [
    ("http1-sized", lambda: StalledHttp1(http1_head(length=100_000))),
    ("http1-chunked", lambda: StalledHttp1(http1_head(extra=CHUNKED))),
    ("h2-sized", lambda: StalledH2(length=100_000, body=False)),
    ("h2-no-length", lambda: StalledH2(length=None, body=False)),
]


@pytest.mark.parametrize("head", [case[1] for case in HEADS_ONLY], ids=[case[0] for case in HEADS_ONLY])
def test_a_body_that_never_starts_is_answered_408_at_the_start_limit(daemon, head):
    # The idle limit stays at its ten minutes: only the start limit can end these.
    bookdrop = daemon.start(env={"BODY_START_TIMEOUT": str(START_LIMIT)})
    expected = store_earlier(bookdrop)
    before = descriptors(bookdrop)
    started = time.monotonic()
    waiting = [head() for _ in range(STALLED_PER_CASE)]
    try:
        assert [client.answer() for client in waiting] == [408] * STALLED_PER_CASE
        waited = time.monotonic() - started
        assert START_LIMIT <= waited < START_LIMIT + SLACK, waited
        for client in waiting:
            client.assert_freed()
    finally:
        for client in waiting:
            client.close()
    assert_timed_out_and_given_back(bookdrop, expected, before)


# --- answers a client never lets out -------------------------------------------------------------

ZERO_WINDOW = h2frames.PREFACE + frame(SETTINGS, 0, 0, struct.pack(">HI", h2frames.SETTINGS_INITIAL_WINDOW_SIZE, 0))
STREAMS = 100


def open_stuck(count):
    """Connections that announce a zero stream window and ask for the page on every stream they may
    open: each answer's head goes out, its body never can."""
    connections = []
    for _ in range(count):
        connection = h2frames.Connection(opening=ZERO_WINDOW, timeout=SEND_LIMIT + SLACK)
        connection.send(*[headers_frames(1 + 2 * i, request_fields("/", method="GET"), end_stream=True)
                          for i in range(STREAMS)])
        connections.append(connection)
    for connection in connections:
        assert connection.read_until(lambda f: f.kind == HEADERS and f.stream == 2 * STREAMS - 1), \
            "not every stream was answered"
    return connections


def assert_cancelled_then_gone(connection):
    frames = connection.read_until_closed()
    cancelled = {f.stream for f in frames if f.kind == RST_STREAM and f.error_code == h2frames.CANCEL}
    assert cancelled == {1 + 2 * i for i in range(STREAMS)}
    assert not [f for f in frames if f.kind == DATA and f.payload]
    assert [f.error_code for f in frames if f.kind == GOAWAY] == [h2frames.NO_ERROR]
    assert connection.closed


def test_answers_a_zero_window_never_lets_out_are_cancelled_and_their_connections_closed(daemon):
    bookdrop = daemon.start(env={"UPLOAD_PAGE": "on", "SEND_TIMEOUT": str(SEND_LIMIT)})
    expected = store_earlier(bookdrop)
    resident = resident_kib(bookdrop)
    started = time.monotonic()
    stuck = open_stuck(25)
    try:
        # 2,500 pages held whole would be 100 MiB and more. AddressSanitizer keeps freed memory in
        # quarantine, so resident size says nothing about what the server holds in its build.
        if "ASAN_OPTIONS" not in os.environ:
            assert resident_kib(bookdrop) - resident < 16 * 1024
        body = os.urandom(1024 * 1024)
        answer = upload(body, http2=True, path="/upload?format=Novel&series=Saga&volume=Meanwhile")
        assert answer.status == 200
        assert time.monotonic() - started < SEND_LIMIT, "the upload only went through after the limit"
        for connection in stuck:
            assert_cancelled_then_gone(connection)
        assert SEND_LIMIT <= time.monotonic() - started < SEND_LIMIT + SLACK
    finally:
        for connection in stuck:
            connection.close()
    expected["novels/Saga/Meanwhile/Meanwhile.epub"] = body
    assert_nothing_lost(bookdrop, expected)


def test_pings_do_not_keep_a_stuck_answer_alive(daemon):
    daemon.start(env={"UPLOAD_PAGE": "on", "SEND_TIMEOUT": str(SEND_LIMIT)})
    [connection] = open_stuck(1)
    try:
        deadline = time.monotonic() + SEND_LIMIT + SLACK
        while not connection.closed and time.monotonic() < deadline:
            connection.send(frame(PING, 0, 0, b"stillup!"))
            connection.read_until(lambda f: f.kind == PING and f.flags & h2frames.ACK)
            time.sleep(0.2)
        assert connection.closed, "the server kept answering PINGs on a connection whose answers never moved"
        assert_cancelled_then_gone(connection)
    finally:
        connection.close()

