"""Limits that keep one small request from costing the server thousands of log lines: a request
target over 8 KiB is refused before any handler runs, and an upload with more query pieces than
any client of ours sends is refused before a single piece is logged, over both protocols."""
import socket

import h2.config
import h2.connection
import h2.events
import pytest

from harness import PORT, request, wait_for

PROTOCOLS = pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
BASE = "/upload?format=Novel&series=Saga&volume=Vol"


def padded(length):
    """A valid upload target of exactly `length` bytes (one unknown piece makes up the rest)."""
    target = BASE + "&pad="
    return target + "x" * (length - len(target))


def with_pieces(count):
    """A valid upload target of `count` query pieces."""
    return BASE + "&" * (count - 3)


def upload(path, http2):
    # No body: curl 7.88 over h2c takes an answer that comes before the body for a framing error.
    return request("POST", path, headers={"Content-Type": "application/epub+zip"}, http2=http2)


@PROTOCOLS
@pytest.mark.parametrize("path,status,body,logged", [
    (padded(8 * 1024), 200, b"", True),
    (padded(8 * 1024 + 1), 414, b"URI Too Long", False),
    ("/elsewhere?" + "x" * 9000, 414, b"URI Too Long", False),
    (with_pieces(64), 200, b"", True),
    (with_pieces(65), 400, b"Too Many Query Parameters", False),
], ids=["target-8KiB", "target-over-8KiB", "other-path-over-8KiB", "64-pieces", "65-pieces"])
def test_limits_are_answered_before_any_piece_is_logged(daemon, http2, path, status, body, logged):
    daemon.start()
    answer = upload(path, http2)
    assert (answer.status, answer.body) == (status, body)
    stdout = daemon.stdout()
    assert ("Parsing Parameter" in stdout) == logged
    assert ("is not known" in stdout) == logged
    if status == 400:
        assert daemon.stderr().count("[ERROR] Too Many Query Parameters") == 1


def h2_streams_with_one_path(path, streams):
    """One connection, `streams` POSTs that share one :path through the HPACK table (the first
    stream adds it, the others name it by index); returns the statuses answered."""
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    connection.initiate_connection()
    statuses = {}
    with socket.create_connection(("127.0.0.1", PORT), timeout=30) as sock:
        for i in range(streams):
            stream = connection.get_next_available_stream_id()
            connection.send_headers(stream, [(":method", "POST"), (":scheme", "http"),
                                             (":authority", "localhost"), (":path", path),
                                             ("content-type", "application/epub+zip")],
                                    end_stream=True)
        sock.sendall(connection.data_to_send())
        while len(statuses) < streams:
            data = sock.recv(65536)
            assert data, "the server closed the connection"
            for event in connection.receive_data(data):
                if isinstance(event, h2.events.ResponseReceived):
                    statuses[event.stream_id] = dict(event.headers)[b":status"]
            sock.sendall(connection.data_to_send())
    return sorted(statuses.values())


def test_an_indexed_path_of_many_pieces_costs_one_line_per_stream(daemon):
    daemon.start()
    streams = 50
    path = with_pieces(4000)
    assert len(path) < 8 * 1024
    assert h2_streams_with_one_path(path, streams) == [b"400"] * streams
    assert wait_for(lambda: daemon.stderr().count("[ERROR] Too Many Query Parameters") == streams)
    assert "Parsing Parameter" not in daemon.stdout()
    assert "is not known" not in daemon.stdout()
