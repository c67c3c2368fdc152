"""How the upload slots are shared, against the real binary: an upload takes its slot with its
first body byte, so heads alone hold none; one client holds at most a quarter of the slots, and
each client a trusted loopback proxy names in X-Forwarded-For a quarter of its own, while the
same header from a peer that is not trusted changes nothing; one HTTP/2 connection holds at most
eight, its further uploads and its new streams refused (REFUSED_STREAM) meanwhile."""
import select
import socket
import subprocess

import pytest

import h2frames
from h2frames import DATA, END_STREAM, HEADERS, RST_STREAM, frame, headers_frames, request_fields
from harness import PORT, wait_for
from test_faults import EPUB, library, status_of

REFUSED_STREAM = 7
LENGTH = 1000


def target(volume):
    return f"/upload?format=Novel&series=Shares&volume={volume}"


def upload_from(peer, body, volume, forwarded=None):
    """A whole upload through curl from `peer`; the status."""
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "20", "--http1.1",
            "--interface", peer, "-H", f"Content-Type: {EPUB}", "--data-binary", "@-"]
    if forwarded:
        args += ["-H", f"X-Forwarded-For: {forwarded}"]
    done = subprocess.run(args + [f"http://{peer}:{PORT}{target(volume)}"], input=body,
                          capture_output=True, timeout=30)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def begin_upload(peer, volume, forwarded):
    """An HTTP/1.1 upload from `peer` that has sent its head and one body byte of LENGTH."""
    connection = socket.create_connection((peer, PORT), timeout=10, source_address=(peer, 0))
    head = (f"POST {target(volume)} HTTP/1.1\r\nHost: bookdrop\r\nContent-Type: {EPUB}\r\n"
            f"Content-Length: {LENGTH}\r\nX-Forwarded-For: {forwarded}\r\n\r\n")
    connection.sendall(head.encode() + b"P")
    return connection


def outcome(daemon, connection, files_before):
    """"held" once one more upload file is open, else the answer."""
    def answered():
        return bool(select.select([connection], [], [], 0)[0])

    assert wait_for(lambda: answered() or len(daemon.files_being_written()) > files_before, timeout=10)
    return connection.recv(65536) if answered() else "held"


def fill_share(daemon, peer, forwarded_for, tries=64):
    """Begins uploads from `peer`, the i-th forwarded for forwarded_for(i), until one is refused:
    the connections holding a slot."""
    held = []
    for i in range(tries):
        files_before = len(daemon.files_being_written())
        connection = begin_upload(peer, f"{peer}-{forwarded_for(i)}-{i}", forwarded_for(i))
        answer = outcome(daemon, connection, files_before)
        if answer == "held":
            held.append(connection)
            continue
        connection.close()
        assert status_of(answer) == 503, answer
        assert b"\r\nRetry-After: 5\r\n" in answer and answer.endswith(b"Too Many Uploads In Progress"), answer
        return held
    raise AssertionError(f"{tries} uploads from {peer} all got a slot")


@pytest.fixture
def outside_peer():
    """An address of the test's own network namespace that is not loopback (TEST-NET-1), on a
    link of its own (a veth pair: both ends stay here)."""
    address = "192.0.2.1"
    subprocess.run(["ip", "link", "add", "shares0", "type", "veth", "peer", "name", "shares1"],
                   check=True, timeout=30)
    try:
        subprocess.run(["ip", "addr", "add", f"{address}/32", "dev", "shares0"], check=True, timeout=30)
        for end in ("shares0", "shares1"):
            subprocess.run(["ip", "link", "set", end, "up"], check=True, timeout=30)
        yield address
    finally:
        # Deleting one end takes both.
        subprocess.run(["ip", "link", "delete", "shares0"], capture_output=True, timeout=30)


def test_heads_without_bodies_from_one_client_leave_the_slots_to_another(daemon):
    # 62 slots: fewer than the streams below.
    daemon.start(descriptor_limit=1024)
    connections = [h2frames.Connection() for _ in range(3)]
    try:
        fields = request_fields(target("heads"), extra=[("content-type", EPUB), ("content-length", str(LENGTH))])
        for connection in connections:
            connection.send(*[headers_frames(1 + 2 * i, fields) for i in range(100)])
        for connection in connections:
            assert connection.ping()
        assert upload_from("127.0.0.2", b"PK\x03\x04 another client", "other") == 200
        assert library(daemon.root) == {"novels/Shares/other/other.epub": b"PK\x03\x04 another client"}
        # The heads are still open, none of them answered.
        for connection in connections:
            assert connection.ping()
            assert not [f for f in connection.received if f.kind in (HEADERS, RST_STREAM)]
    finally:
        for connection in connections:
            connection.close()


def test_clients_behind_a_loopback_proxy_get_a_share_each_and_others_cannot_pose_as_them(
        daemon, outside_peer):
    # Few slots, so that a share is filled in a few uploads.
    daemon.start(descriptor_limit=100)
    held = []
    try:
        first = fill_share(daemon, "127.0.0.1", lambda i: "198.51.100.1")
        held += first
        assert first, "the first client got no slot at all"
        # The proxy's other client has a share of its own, as large.
        second = fill_share(daemon, "127.0.0.1", lambda i: "198.51.100.2")
        held += second
        assert len(second) == len(first)
        # A peer that is not trusted is one client, whatever it forwards: one share, although
        # the slots left would hold more.
        outside = fill_share(daemon, outside_peer, lambda i: f"203.0.113.{i + 1}")
        held += outside
        assert len(outside) == len(first)
        # Yet another client is still served in full.
        assert upload_from("127.0.0.3", b"PK\x03\x04 yet another", "yet-another") == 200
    finally:
        for connection in held:
            connection.close()
    assert wait_for(lambda: not daemon.files_being_written(), timeout=15)
    # The slots come back with the uploads that held them.
    assert upload_from("127.0.0.1", b"PK\x03\x04 first again", "again", forwarded="198.51.100.1") == 200


def answer_status(connection, stream):
    answered = connection.read_until(lambda f: f.stream == stream and f.kind in (HEADERS, RST_STREAM))
    assert answered is not None and answered.kind == HEADERS, answered
    return answered.status


def test_a_connection_holds_eight_uploads_and_has_further_ones_and_new_streams_refused(daemon):
    # 62 slots: a client's quarter is more than a connection's eight.
    daemon.start(descriptor_limit=1024)
    connection = h2frames.Connection()
    try:
        streams = [1 + 2 * i for i in range(9)]
        for stream in streams:
            fields = request_fields(target(f"stream-{stream}"),
                                    extra=[("content-type", EPUB), ("content-length", str(LENGTH))])
            connection.send(headers_frames(stream, fields), frame(DATA, 0, stream, b"P"))
        assert wait_for(lambda: len(daemon.files_being_written()) == 8, timeout=10)
        # The ninth, begun too, is refused unprocessed: the client may send it again.
        refused = connection.read_until(lambda f: f.stream == streams[-1])
        assert refused.kind == RST_STREAM and refused.error_code == REFUSED_STREAM, refused
        # So are new streams while the eight go on.
        connection.send(headers_frames(19, request_fields("/", method="GET"), end_stream=True))
        refused = connection.read_until(lambda f: f.stream == 19)
        assert refused.kind == RST_STREAM and refused.error_code == REFUSED_STREAM, refused
        assert len(daemon.files_being_written()) == 8
        assert not [f for f in connection.received if f.stream in streams[:-1] and f.kind in (HEADERS, RST_STREAM)]

        # One upload done, and the connection takes a new one.
        assert connection.send_data(1, b"x" * (LENGTH - 1), end_stream=True)
        assert answer_status(connection, 1) == 200
        fields = request_fields(target("after"), extra=[("content-type", EPUB), ("content-length", "4")])
        connection.send(headers_frames(21, fields), frame(DATA, END_STREAM, 21, b"PK\x03\x04"))
        assert answer_status(connection, 21) == 200
        assert (daemon.root / "novels/Shares/after/after.epub").read_bytes() == b"PK\x03\x04"
    finally:
        connection.close()
