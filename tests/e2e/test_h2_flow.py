"""HTTP/2 flow control and the end of a connection against the real binary: padded DATA gives its
window back like data does, and a client that closes its sending side after a whole request is
still answered and its upload kept, while one that cuts its body short loses nothing; an upload
whose client goes quiet gives the shared body budget back to the others."""
import os
import socket

import pytest

import h2frames
from h2frames import DATA, HEADERS, RST_STREAM, headers_frames
from test_faults import (EARLIER, TARGET_FILE, assert_nothing_lost, bookdrop, h2_upload_fields,  # noqa: F401
                         store_earlier, upload)


def answer_of(connection, stream=1):
    """The status the server answered the stream with, or None if it only reset it or closed."""
    connection.read_until(lambda f: f.stream == stream and (f.kind == RST_STREAM or f.flags & h2frames.END_STREAM),
                          timeout=60)
    head = [f for f in connection.received if f.stream == stream and f.kind == HEADERS]
    return head[0].status if head else None


def test_padded_upload_beyond_every_window_is_stored_whole(bookdrop):
    # Padding takes half of every frame's window; a server that gave back only the data would stall
    # the upload once the padding had filled the windows it opened.
    body = os.urandom(9 * 1024 * 1024)
    connection = h2frames.Connection(timeout=60)
    connection.send(headers_frames(1, h2_upload_fields(length=len(body))))
    assert connection.send_data(1, body, end_stream=True, piece=256, padding=255)
    assert answer_of(connection) == 200
    connection.close()
    assert (bookdrop.root / TARGET_FILE).read_bytes() == body


@pytest.mark.parametrize("whole", [True, False], ids=["whole-request", "body-cut-short"])
def test_client_closing_its_sending_side(bookdrop, whole):
    expected = store_earlier(bookdrop)
    body = os.urandom(300 * 1024)
    connection = h2frames.Connection()
    connection.send(headers_frames(1, h2_upload_fields(length=len(body))))
    connection.send_data(1, body if whole else body[:100 * 1024], end_stream=whole)
    connection.socket.shutdown(socket.SHUT_WR)
    if whole:
        assert answer_of(connection) == 200
        expected[TARGET_FILE] = body
    else:
        connection.read_until_closed(timeout=30)
        assert not [f for f in connection.received if f.stream == 1 and f.kind in (HEADERS, DATA)]
    connection.close()
    assert_nothing_lost(bookdrop, expected)


def test_quiet_upload_does_not_keep_the_body_budget_from_others(bookdrop):
    # A lone fast stream's window grows until it has reserved the whole budget; its client then
    # stops sending but stays connected, so the stream never looks at its windows by itself.
    # HTTP/1.1 uploads wait for that budget and used to wait for ever.
    quiet = h2frames.Connection(timeout=60)
    quiet.send(headers_frames(1, h2_upload_fields(length=64 * 1024 * 1024)))
    assert quiet.send_data(1, os.urandom(8 * 1024 * 1024)) is True
    assert quiet.ping()
    body = os.urandom(4 * 1024 * 1024)
    assert upload(body, path="/upload?format=Novel&series=Saga&volume=Vol%202", timeout=20).status == 200
    assert (bookdrop.root / "novels/Saga/Vol 2/Vol 2.epub").read_bytes() == body
    quiet.close()
