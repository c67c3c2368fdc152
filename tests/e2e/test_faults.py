"""Faults against the real binary, one case per row: clients that leave or lie about their bodies,
a full disk, a read-only library, a misbehaving Kavita, running out of descriptors, crowds of idle
and slow clients, garbage on the wire, and many uploads racing for one file. After each, nothing
is lost: no truncated file at any target path, every earlier complete file intact, no temporary
file left, and the daemon still stores a normal upload."""
import os
import resource
import socket
import subprocess
import threading
import time
from contextlib import contextmanager

import pytest

import h2frames
from h2frames import (CONTINUATION, DATA, GOAWAY, HEADERS, PING, RST_STREAM, SETTINGS, WINDOW_UPDATE,
                      frame, headers_frames, request_fields)
from harness import BASE_URL, PORT, request, wait_for
from mock_kavita import AUTHENTICATE, SCAN, Answer, MockKavita

TARGET = "/upload?format=Novel&series=Saga&volume=Vol%201"
TARGET_FILE = "novels/Saga/Vol 1/Vol 1.epub"
EPUB = "application/epub+zip"
EARLIER = b"PK\x03\x04 the complete earlier upload"


def upload(body, http2=False, path=TARGET, timeout=60):
    return request("POST", path, body=body, headers={"Content-Type": EPUB}, http2=http2, timeout=timeout)


def library(root):
    """Every file under the library root, temporary ones included, by relative path."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(root.rglob("*")) if p.is_file()}


def temporary_files(root):
    return [p.name for p in root.rglob("*.part")]


def assert_nothing_lost(daemon, expected):
    """`expected`: relative path to content of every file that must be there, and nothing else."""
    assert wait_for(lambda: not temporary_files(daemon.root), timeout=15), temporary_files(daemon.root)
    assert library(daemon.root) == expected
    for volume, http2 in (("1", False), ("2", True)):
        body = f"PK\x03\x04 afterwards {volume}".encode()
        answer = upload(body, http2=http2, path=f"/upload?format=Novel&series=After&volume={volume}")
        assert (answer.status, answer.body) == (200, b"")
        assert (daemon.root / f"novels/After/{volume}/{volume}.epub").read_bytes() == body


def http1_head(length=None, extra=b""):
    head = f"POST {TARGET} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {EPUB}\r\n".encode()
    if length is not None:
        head += f"Content-Length: {length}\r\n".encode()
    return head + extra + b"\r\n"


def raw_connection(timeout=10):
    return socket.create_connection(("127.0.0.1", PORT), timeout=timeout)


def read_to_end(connection):
    """Everything the server sends until it closes (a reset after the answer counts as closing)."""
    out = b""
    while True:
        try:
            chunk = connection.recv(65536)
        except ConnectionResetError:
            return out
        if not chunk:
            return out
        out += chunk


def status_of(answer):
    return int(answer.split(b" ", 2)[1]) if answer.startswith(b"HTTP/1.1 ") else None


def h2_upload_fields(length=None):
    extra = [("content-type", EPUB)] + ([("content-length", str(length))] if length is not None else [])
    return request_fields(TARGET, extra=extra)


@pytest.fixture
def bookdrop(daemon):
    """The daemon without Kavita settings: the trigger logs that and returns at once."""
    return daemon.start()


def store_earlier(daemon):
    assert upload(EARLIER).status == 200
    return {TARGET_FILE: EARLIER}


# --- clients that leave mid-body -------------------------------------------------------------------

def drop_connection(connection):
    connection.close()


def reset_stream(connection):
    connection.send(h2frames.rst_stream(1))
    # Only the stream ends: the same connection still answers.
    assert connection.ping()
    connection.close()


@pytest.mark.parametrize("http2,leave", [(False, drop_connection), (True, reset_stream), (True, drop_connection)],
                         ids=["http1-connection-drop", "h2-stream-reset", "h2-connection-drop"])
def test_client_leaving_mid_body_loses_nothing(bookdrop, http2, leave):
    expected = store_earlier(bookdrop)
    part = os.urandom(512 * 1024)
    if http2:
        connection = h2frames.Connection()
        connection.send(headers_frames(1, h2_upload_fields(length=10 * len(part))))
        connection.send_data(1, part)
    else:
        connection = raw_connection()
        connection.sendall(http1_head(length=10 * len(part)) + part)
    assert wait_for(bookdrop.files_being_written, timeout=15), "the upload never reached the disk"
    leave(connection)
    assert_nothing_lost(bookdrop, expected)


# --- bodies that lie about their length or framing -------------------------------------------------

def short_http1():
    connection = raw_connection()
    connection.sendall(http1_head(length=100_000) + b"x" * 1000)
    connection.shutdown(socket.SHUT_WR)
    return status_of(read_to_end(connection))


def broken_chunk_http1():
    connection = raw_connection()
    connection.sendall(http1_head(extra=b"Transfer-Encoding: chunked\r\n") + b"5\r\nhello\r\nzz\r\nmore\r\n")
    return status_of(read_to_end(connection))


def chunk_cut_short_http1():
    connection = raw_connection()
    connection.sendall(http1_head(extra=b"Transfer-Encoding: chunked\r\n") + b"1000\r\n" + b"y" * 100)
    connection.shutdown(socket.SHUT_WR)
    return status_of(read_to_end(connection))


def short_h2():
    connection = h2frames.Connection()
    connection.send(headers_frames(1, h2_upload_fields(length=100_000)),
                    h2frames.data_frames(1, b"x" * 1000, end_stream=True))
    answer = connection.read_until(lambda f: f.stream == 1 and f.kind in (HEADERS, RST_STREAM))
    connection.close()
    assert answer is not None, "the server neither answered nor reset the stream"
    return answer.status if answer.kind == HEADERS else ("reset", answer.error_code)


@pytest.mark.parametrize("send,outcome", [
    (short_http1, 500),
    # A broken chunk is the client's error.
    (broken_chunk_http1, 400),
    (chunk_cut_short_http1, 500),
    # nghttp2 itself compares the DATA with content-length.
    (short_h2, ("reset", h2frames.PROTOCOL_ERROR)),
], ids=["http1-short-content-length", "http1-bad-chunk-size", "http1-chunk-cut-short", "h2-short-content-length"])
def test_body_not_matching_its_framing_loses_nothing(bookdrop, send, outcome):
    expected = store_earlier(bookdrop)
    assert send() == outcome
    assert_nothing_lost(bookdrop, expected)


# --- storage ---------------------------------------------------------------------------------------

@contextmanager
def mounted(target, *options):
    subprocess.run(["mount", *options, str(target)], check=True, capture_output=True, timeout=20)
    try:
        yield target
    finally:
        subprocess.run(["umount", "-l", str(target)], check=True, capture_output=True, timeout=20)


def h2_answer(body):
    """Uploads over raw HTTP/2 and returns status and answer body; unlike curl, this copes with an
    answer that arrives while the body is still being sent."""
    connection = h2frames.Connection()
    connection.send(headers_frames(1, h2_upload_fields(length=len(body))))
    connection.send_data(1, body, end_stream=True)
    connection.read_until(lambda f: f.stream == 1 and (f.kind == RST_STREAM or f.flags & h2frames.END_STREAM))
    connection.close()
    head = [f for f in connection.received if f.stream == 1 and f.kind == HEADERS]
    text = b"".join(f.payload for f in connection.received if f.stream == 1 and f.kind == DATA)
    return (head[0].status if head else None), text


def http1_answer(body):
    connection = raw_connection()
    # Read to the end: a body read whole leaves the connection open otherwise.
    connection.sendall(http1_head(length=len(body), extra=b"Connection: close\r\n") + body)
    answer = read_to_end(connection)
    return status_of(answer), answer.partition(b"\r\n\r\n")[2]


@pytest.mark.parametrize("send", [http1_answer, h2_answer], ids=["http1", "h2c"])
def test_disk_full_answers_the_os_error_and_loses_nothing(daemon, send):
    daemon.root.mkdir()
    with mounted(daemon.root, "-t", "tmpfs", "-o", "size=256k", "tmpfs"):
        daemon.start()
        expected = store_earlier(daemon)
        assert send(os.urandom(512 * 1024)) == (500, b"No space left on device")
        assert "[ERROR] 500 Internal Server Error: No space left on device" in daemon.stderr()
        assert_nothing_lost(daemon, expected)


# Root is not held back by permission bits, so the kind's directory is made read-only instead.
@pytest.mark.parametrize("folder,answer,logged", [
    ("novels", b"Unable to Create Path", "[ERROR] Unable to Create Path: Read-only file system"),
    ("novels/Saga/Vol 1", b"Read-only file system", "[ERROR] 500 Internal Server Error: Read-only file system"),
], ids=["folder-to-create", "folder-already-there"])
def test_read_only_kind_directory_writes_nothing(daemon, folder, answer, logged):
    (daemon.root / folder).mkdir(parents=True)
    kind = daemon.root / "novels"
    daemon.start()
    with mounted(kind, "--bind", str(kind)):
        subprocess.run(["mount", "-o", "remount,bind,ro", str(kind)], check=True, capture_output=True, timeout=20)
        for send in (http1_answer, h2_answer):
            assert send(b"PK\x03\x04 never stored") == (500, answer)
        assert library(daemon.root) == {}
    assert logged in daemon.stderr()
    assert_nothing_lost(daemon, {})


# --- Kavita ----------------------------------------------------------------------------------------
# Refusing connections, hanging past the time limit and answering 500 are cases of test_library.py
# (unreachable server, hanging scan, scan refused); these are the rest.

class GarbageServer:
    """Answers every connection with bytes that are not HTTP, then closes it."""

    def __init__(self):
        self.connections = 0
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while True:
            try:
                connection, _ = self.listener.accept()
            except OSError:
                return
            self.connections += 1
            with connection:
                connection.recv(65536)
                connection.sendall(b"\x00\xff\xfe garbage \x1b[31m\r\n\r\n" * 20)

    def close(self):
        self.listener.close()


def trigger_lines(daemon):
    words = ("Scan Triggered", "Error Triggering Library Scan", "Authentication Reply", "HTTP Client")
    return [line for line in (daemon.stdout() + daemon.stderr()).splitlines() if any(w in line for w in words)]


def slow_authentication(kavita, garbage):
    kavita.overrides[AUTHENTICATE] = lambda received: time.sleep(10)
    return kavita.url, lambda: len(kavita.requests) == 2, ["[INFO] Scan Triggered"]


def redirect_loop(kavita, garbage):
    kavita.overrides[AUTHENTICATE] = Answer(
        307, b"", None, (("Location", AUTHENTICATE + "?apiKey=key&pluginName=zub-api"),))
    # The first request and nine redirects; an authentication without an answer logs nothing.
    return kavita.url, lambda: len(kavita.of_route(AUTHENTICATE)) == 10 and not kavita.of_route(SCAN), []


def garbage_reply(kavita, garbage):
    return garbage.url, lambda: garbage.connections == 1, []


@pytest.mark.parametrize("misbehave", [slow_authentication, redirect_loop, garbage_reply],
                         ids=["slow-10s", "redirect-loop", "garbage-reply"])
def test_misbehaving_kavita_still_stores_and_answers(daemon, misbehave):
    kavita = MockKavita(api_key="key")
    garbage = GarbageServer()
    try:
        url, reached, lines = misbehave(kavita, garbage)
        daemon.start(env={"KAVITA_URL": url, "KAVITA_API_KEY": "key"})
        # The answer waits for the trigger, which ends well inside the client's own limits (10 s to
        # connect, 30 s a request).
        answer = upload(EARLIER, timeout=45)
        assert (answer.status, answer.body) == (200, b"")
        assert library(daemon.root) == {TARGET_FILE: EARLIER}
        assert reached()
        assert trigger_lines(daemon) == lines
    finally:
        garbage.close()
        kavita.close()


# --- descriptors and crowds ------------------------------------------------------------------------

def open_idle(count):
    connections = []
    for _ in range(count):
        connections.append(socket.create_connection(("127.0.0.1", PORT), timeout=10))
    return connections


def test_running_out_of_descriptors_recovers_without_a_restart(daemon):
    # A daemon that has served already, with debug records on, so that its journal sink has been
    # called before: under UBSan, the first check of a virtual call opens a pipe to read the object's
    # type, and with no descriptor left it would report the object as bad.
    bookdrop = daemon.start(env={"LOG_LEVEL": "debug"})
    expected = store_earlier(bookdrop)
    in_use = len(os.listdir(f"/proc/{bookdrop.pid}/fd"))
    _, hard = resource.prlimit(bookdrop.pid, resource.RLIMIT_NOFILE)
    resource.prlimit(bookdrop.pid, resource.RLIMIT_NOFILE, (in_use + 16, hard))
    idle = open_idle(64)
    try:
        message = "accept error: Too many open files"
        assert wait_for(lambda: bookdrop.journal(MESSAGE=message), timeout=15), "no accept error logged"
        # The listener tries again each second (or as a connection closes), reporting once a minute.
        time.sleep(2.5)
    finally:
        for connection in idle:
            connection.close()
    # Closed connections free their descriptors; the accept loop picks up again at once.
    assert_nothing_lost(bookdrop, expected)
    assert len([e for e in bookdrop.journal() if e["MESSAGE"].startswith("accept error")]) == 1
    assert bookdrop.process.poll() is None


@pytest.fixture
def descriptors_for_a_crowd():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    wanted = min(hard, 4096)
    if soft < wanted:
        resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, hard))
    if wanted < 1200:
        pytest.skip(f"a descriptor limit of {hard} cannot hold the crowd")
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_idle_and_slow_clients_do_not_hold_up_an_upload(descriptors_for_a_crowd, daemon):
    daemon.start()
    crowd = open_idle(1000)
    try:
        # Heads that stop part way over both protocols; the HTTP/1.1 ones trickle on below.
        slow = open_idle(50)
        for i, connection in enumerate(slow):
            if i % 2:
                connection.sendall(h2frames.PREFACE + frame(SETTINGS, 0, 0) +
                                   frame(HEADERS, 0, 1, h2frames.header_block(h2_upload_fields())))
            else:
                connection.sendall(http1_head(length=5)[:-2] + b"X-Slow: ")
        for connection in slow[::2]:
            connection.sendall(b"a")
        crowd += slow
        for http2 in (False, True):
            answer = upload(EARLIER, http2=http2, timeout=30)
            assert (answer.status, answer.body) == (200, b"")
        assert library(daemon.root) == {TARGET_FILE: EARLIER}
    finally:
        for connection in crowd:
            connection.close()


# --- garbage on the wire ---------------------------------------------------------------------------

def h2_bytes(*frames_, preface=True):
    return (h2frames.PREFACE + frame(SETTINGS, 0, 0) if preface else h2frames.PREFACE) + b"".join(frames_)


def filler(size):
    return [(f"x-filler-{i}", "f" * 8000) for i in range(size // 8000 + 1)]


WIRE_GARBAGE = [
    # name, bytes, what the server answers: an HTTP/1.1 status, or an HTTP/2 GOAWAY error code
    ("tls-client-hello", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + bytes(range(64)) + b"\r\n\r\n", 400),
    ("binary-noise", bytes(range(256)) * 4 + b"\r\n\r\n", 400),
    ("oversized-head", http1_head(length=1)[:-2] + b"X-Big: " + b"b" * 70_000 + b"\r\n\r\n", 431),
    ("oversized-request-line", b"POST /upload?" + b"q" * 70_000 + b" HTTP/1.1\r\n\r\n", 431),
    ("bad-content-length", http1_head(extra=b"Content-Length: ten\r\n"), 400),
    ("two-content-lengths", http1_head(length=5, extra=b"Content-Length: 6\r\n") + b"hello!", 400),
    ("h2-no-settings-first", h2_bytes(frame(PING, 0, 0, b"12345678"), preface=False), h2frames.PROTOCOL_ERROR),
    ("h2-data-on-stream-0", h2_bytes(frame(DATA, 0, 0, b"x")), h2frames.PROTOCOL_ERROR),
    ("h2-short-ping", h2_bytes(frame(PING, 0, 0, b"1234567")), h2frames.FRAME_SIZE_ERROR),
    ("h2-frame-over-max-size", h2_bytes(frame(PING, 0, 0, b"p" * 20_000)), h2frames.FRAME_SIZE_ERROR),
    ("h2-broken-hpack", h2_bytes(frame(HEADERS, 0x5, 1, b"\xff\xff\xff\xff\xff")), h2frames.COMPRESSION_ERROR),
    ("h2-even-stream-id", h2_bytes(headers_frames(2, h2_upload_fields(), end_stream=True)), h2frames.PROTOCOL_ERROR),
    ("h2-zero-window-update", h2_bytes(frame(WINDOW_UPDATE, 0, 0, b"\0\0\0\0")), h2frames.PROTOCOL_ERROR),
    ("h2-window-overflow", h2_bytes(frame(WINDOW_UPDATE, 0, 0, b"\x7f\xff\xff\xff")), h2frames.FLOW_CONTROL_ERROR),
    # nghttp2 drops the connection at once, without a GOAWAY.
    ("h2-continuation-flood",
     h2_bytes(frame(HEADERS, 0, 1, h2frames.header_block(h2_upload_fields())), *[frame(CONTINUATION, 0, 1)] * 20),
     None),
    # Within the frame limits but more than the header list size: an answer, not a GOAWAY.
    ("h2-oversized-header-list", h2_bytes(headers_frames(1, h2_upload_fields() + filler(70_000), end_stream=True)),
     431),
]


@pytest.mark.parametrize("sent,answer", [case[1:] for case in WIRE_GARBAGE], ids=[case[0] for case in WIRE_GARBAGE])
def test_garbage_on_the_wire_leaves_the_daemon_unaffected(bookdrop, sent, answer):
    expected = store_earlier(bookdrop)
    if sent.startswith(h2frames.PREFACE):
        connection = h2frames.Connection(opening=sent, handshake=False)
        last = connection.read_until(lambda f: f.kind == GOAWAY or (f.kind == HEADERS and f.stream == 1))
        connection.close()
        if answer == 431:
            assert last is not None and last.kind == HEADERS and last.status == 431
        elif answer is None:
            assert last is None and connection.closed, connection.received
        else:
            assert last is not None and last.kind == GOAWAY and last.error_code == answer, connection.received
    else:
        connection = raw_connection()
        connection.sendall(sent)
        received = read_to_end(connection)
        connection.close()
        assert status_of(received) == answer, received[:200]
    assert_nothing_lost(bookdrop, expected)


# --- racing uploads --------------------------------------------------------------------------------

def test_concurrent_uploads_to_one_path_leave_one_whole_body(bookdrop, tmp_path):
    bodies = []
    uploads = []
    for i in range(50):
        body = os.urandom(256 * 1024)
        bodies.append(body)
        source = tmp_path / f"body-{i}"
        source.write_bytes(body)
        uploads.append(subprocess.Popen(
            ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60",
             "--http2-prior-knowledge" if i % 2 else "--http1.1", "-H", f"Content-Type: {EPUB}",
             "--data-binary", f"@{source}", BASE_URL + TARGET],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE))
    codes = [process.communicate(timeout=90)[0] for process in uploads]
    assert codes == [b"200"] * 50
    stored = library(bookdrop.root)
    assert list(stored) == [TARGET_FILE]
    assert stored[TARGET_FILE] in bodies
