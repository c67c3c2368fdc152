"""HTTP/1.1 message framing against the real binary, one row per case: what a client sends, the
status it gets, whether the server closes the connection, and what is in the library afterwards.
Whatever the framing, a body whose length the server cannot know is never stored and its bytes are
never read as a next request."""
import socket
import time

import pytest

from test_faults import EARLIER, EPUB, TARGET, TARGET_FILE, library, raw_connection, read_to_end, store_earlier

BODY = b"PK\x03\x04 the new upload"


def head(*lines, target=TARGET, version=b"HTTP/1.1"):
    return b"POST " + target.encode() + b" " + version + b"\r\n" + b"".join(l + b"\r\n" for l in lines) + b"\r\n"


HOST = b"Host: 127.0.0.1:3000"
TYPE = b"Content-Type: " + EPUB.encode()


def chunked(body):
    return b"%x\r\n" % len(body) + body + b"\r\n0\r\n\r\n"


def sized(body):
    return b"Content-Length: %d" % len(body)


# name, bytes sent, status, connection closed by the server, library afterwards (None: the earlier file)
CASES = [
    # Codings whose body has no end a server can find, or that bookdrop does not implement.
    ("te-gzip", head(HOST, TYPE, b"Transfer-Encoding: gzip") + b"GARBAGE / HTTP/1.1\r\n\r\n", 400, True, None),
    ("te-xchunked", head(HOST, TYPE, b"Transfer-Encoding: xchunked") + chunked(BODY), 400, True, None),
    ("te-chunked-identity", head(HOST, TYPE, b"Transfer-Encoding: chunked, identity") + chunked(BODY), 400, True, None),
    ("te-chunked-twice", head(HOST, TYPE, b"Transfer-Encoding: chunked, chunked") + chunked(BODY), 400, True, None),
    ("te-gzip-chunked", head(HOST, TYPE, b"Transfer-Encoding: gzip, chunked") + chunked(BODY), 501, True, None),
    ("te-split-fields", head(HOST, TYPE, b"Transfer-Encoding: gzip", b"Transfer-Encoding: chunked") + chunked(BODY),
     501, True, None),
    ("te-malformed-list", head(HOST, TYPE, b'Transfer-Encoding: "chunked"') + chunked(BODY), 400, True, None),
    ("te-with-content-length", head(HOST, TYPE, b"Transfer-Encoding: chunked", sized(BODY)) + chunked(BODY),
     400, True, None),
    ("te-chunked-mixed-case", head(HOST, TYPE, b"Transfer-Encoding: ChUnKeD") + chunked(BODY), 200, False, BODY),
    # Chunked framing broken by the client: its error, never the disk's.
    ("chunk-size-overflow", head(HOST, TYPE, b"Transfer-Encoding: chunked") + b"fffffffffffffffffff\r\nx\r\n0\r\n\r\n",
     400, True, None),
    ("chunk-data-overrun", head(HOST, TYPE, b"Transfer-Encoding: chunked") + b"3\r\nabcdef\r\n0\r\n\r\n", 400, True, None),
    ("chunk-extension-unbounded", head(HOST, TYPE, b"Transfer-Encoding: chunked") + b"3;" + b"e" * 80_000,
     400, True, None),
    ("trailer-unbounded", head(HOST, TYPE, b"Transfer-Encoding: chunked") + b"3\r\nabc\r\n0\r\nX-T: " + b"t" * 80_000,
     400, True, None),
    ("chunked-with-trailer", head(HOST, TYPE, b"Transfer-Encoding: chunked") + b"%x\r\n" % len(BODY) + BODY +
     b"\r\n0\r\nX-Checked: yes\r\n\r\n", 200, False, BODY),
    # The target and Host.
    ("absolute-form", head(HOST, TYPE, sized(BODY), target="http://127.0.0.1:3000" + TARGET) + BODY, 200, False, BODY),
    ("no-host", head(TYPE, sized(BODY)) + BODY, 400, True, None),
    ("two-hosts", head(HOST, HOST, TYPE, sized(BODY)) + BODY, 400, True, None),
    ("invalid-host", head(b"Host: a b/c", TYPE, sized(BODY)) + BODY, 400, True, None),
    ("http10-without-host", head(TYPE, sized(BODY), version=b"HTTP/1.0") + BODY, 200, True, BODY),
    ("raw-fragment", head(HOST, TYPE, sized(BODY), target=TARGET + "#frag") + BODY, 400, True, None),
    ("bare-line-feeds", head(HOST, TYPE, sized(BODY)).replace(b"\r\n", b"\n") + BODY, 400, True, None),
]


def exchange(sent):
    connection = raw_connection(timeout=10)
    connection.sendall(sent)
    started = time.monotonic()
    # A server that keeps the connection answers once and waits for the next request: read the one
    # answer, then see whether the connection stays open.
    received = b""
    closed = False
    connection.settimeout(2)
    try:
        while True:
            chunk = connection.recv(65536)
            if not chunk:
                closed = True
                break
            received += chunk
    except ConnectionResetError:
        closed = True
    except socket.timeout:
        pass
    connection.close()
    return received, closed, time.monotonic() - started


@pytest.mark.parametrize("sent,status,closes,stored", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_framing(daemon, sent, status, closes, stored):
    daemon.start()
    expected = store_earlier(daemon)
    received, closed, took = exchange(sent)
    assert received[:5] == b"HTTP/" and received[8:13] == b" %d " % status, received[:300]
    # One answer only: no byte of a refused body was read as a request.
    assert received.count(b"HTTP/1.") == 1, received
    assert closed == closes
    # Answered at once, not at the 60 s head limit.
    assert took < 5
    assert library(daemon.root) == ({TARGET_FILE: stored} if stored is not None else expected)


def test_a_refusal_reaches_a_client_still_sending_its_body(daemon):
    daemon.start()
    connection = raw_connection(timeout=10)
    body = b"x" * (3 << 20)
    # The content type is refused before the body is read; the client sends all of it anyway.
    connection.sendall(head(HOST, b"Content-Type: text/plain", sized(body)) + body)
    received = read_to_end(connection)
    assert received.startswith(b"HTTP/1.1 415 "), received[:200]
    assert received.endswith(b"Invalid Content Type 'text/plain'")
    assert library(daemon.root) == {}


def test_a_client_that_half_closes_after_its_request_is_answered(daemon):
    daemon.start()
    connection = raw_connection(timeout=10)
    connection.sendall(head(HOST, TYPE, sized(BODY)) + BODY)
    connection.shutdown(socket.SHUT_WR)
    received = read_to_end(connection)
    assert received.startswith(b"HTTP/1.1 200 "), received[:200]
    assert library(daemon.root) == {TARGET_FILE: BODY}
