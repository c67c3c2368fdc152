"""Fifty uploads at once: half over HTTP/1.1 connections of their own, half as HTTP/2 streams
interleaved on one connection (eight at a time, the refused ones sent again), each followed by the library client's authentication and scan
against a mock Kavita. Every file is stored whole where it belongs, every upload is answered 200
and gets its own scan, and nothing is left behind.

The HTTP/2 client is h2 (python3-h2): curl 7.88 cannot reuse a prior-knowledge connection for a
second transfer ("Error in the HTTP2 framing layer"), so it cannot multiplex against bookdrop."""
import json
import os
import selectors
import socket
import subprocess
import time
from collections import Counter
from dataclasses import dataclass
from pathlib import Path

import h2.config
import h2.connection
import h2.errors
import h2.events
import pytest

from harness import BASE_URL, PORT, journal_entries, settle_journal, sha256, wait_for
from mock_kavita import AUTHENTICATE, SCAN, TOKEN, MockKavita

KEY = "concurrency-key"
PER_PROTOCOL = 25
# Slow enough that the first transfers are still sending when the last ones start.
RATE = "256K"
BODY_SIZE = 300_000
FOLDERS = {"Novel": "novels", "Manga": "manga"}


@dataclass
class Upload:
    format: str
    volume: str
    body: bytes
    body_file: Path

    @property
    def path(self):
        return f"/upload?format={self.format}&series=Concurrent&volume={self.volume}"

    def stored(self, root):
        return root / FOLDERS[self.format] / "Concurrent" / self.volume / f"{self.volume}.epub"


@pytest.fixture
def kavita():
    mock = MockKavita(api_key=KEY)
    yield mock
    mock.close()


def make_uploads(scratch, protocol):
    uploads = []
    for i in range(PER_PROTOCOL):
        body = os.urandom(BODY_SIZE + i)
        body_file = scratch / f"{protocol}-{i}"
        body_file.write_bytes(body)
        uploads.append(Upload(list(FOLDERS)[i % 2], f"{protocol}-{i}", body, body_file))
    return uploads


def start_http1(upload):
    """A curl process sending one upload, slowly enough to overlap with all the others."""
    return subprocess.Popen(
        ["curl", "-sS", "--max-time", "300", "--http1.1", "--limit-rate", RATE,
         "-H", "Content-Type: application/epub+zip", "--data-binary", f"@{upload.body_file}",
         "-o", "/dev/null", "-w", "%{http_code}", BASE_URL + upload.path],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def http1_status(client):
    stdout, stderr = client.communicate(timeout=330)
    assert client.returncode == 0, stderr.decode()
    return int(stdout)


def upload_on_one_http2_connection(uploads, timeout=300):
    """Opens every stream first, then sends the bodies in small pieces taking turns, within the
    windows the server grants. A stream the server refuses (a connection holds eight uploads at
    once) is sent again on a new stream a moment later, as RFC 9113 §8.7 allows. Returns the
    status of each upload by path (None if reset)."""
    connection = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    sock = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
    selector = selectors.DefaultSelector()
    selector.register(sock, selectors.EVENT_READ)
    connection.initiate_connection()
    streams = {}

    def open_stream(upload):
        stream_id = connection.get_next_available_stream_id()
        connection.send_headers(stream_id, [
            (":method", "POST"), (":scheme", "http"), (":authority", f"127.0.0.1:{PORT}"),
            (":path", upload.path), ("content-type", "application/epub+zip"),
            ("content-length", str(len(upload.body)))])
        streams[stream_id] = {"upload": upload, "sent": 0, "status": None, "done": False}

    for upload in uploads:
        open_stream(upload)
    # (when, upload) of the refused ones.
    again = []
    deadline = time.monotonic() + timeout
    while again or not all(stream["done"] for stream in streams.values()):
        assert time.monotonic() < deadline, "the HTTP/2 uploads did not finish in time"
        # One reading of the clock for both, so that no upload falls between them.
        now = time.monotonic()
        for upload in [upload for when, upload in again if when <= now]:
            open_stream(upload)
        again = [(when, upload) for when, upload in again if when > now]
        for stream_id, stream in streams.items():
            body = stream["upload"].body
            if stream["done"] or stream["sent"] == len(body):
                continue
            piece = min(16384, connection.local_flow_control_window(stream_id), len(body) - stream["sent"])
            if piece > 0:
                end = stream["sent"] + piece
                connection.send_data(stream_id, body[stream["sent"]:end], end_stream=end == len(body))
                stream["sent"] = end
        sock.sendall(connection.data_to_send())
        if not selector.select(timeout=0.05):
            continue
        received = sock.recv(65536)
        assert received, "bookdrop closed the HTTP/2 connection"
        for event in connection.receive_data(received):
            if isinstance(event, h2.events.ResponseReceived):
                streams[event.stream_id]["status"] = int(dict(event.headers)[b":status"])
            elif (isinstance(event, h2.events.StreamReset) and
                  event.error_code == h2.errors.ErrorCodes.REFUSED_STREAM):
                again.append((time.monotonic() + 0.2, streams.pop(event.stream_id)["upload"]))
            elif isinstance(event, (h2.events.StreamEnded, h2.events.StreamReset)):
                streams[event.stream_id]["done"] = True
            elif isinstance(event, h2.events.ConnectionTerminated):
                raise AssertionError(f"bookdrop ended the HTTP/2 connection: {event}")
    connection.close_connection()
    sock.sendall(connection.data_to_send())
    sock.close()
    return {stream["upload"].path: stream["status"] for stream in streams.values()}


def output_lines(daemon, journal, since):
    """The facade's reports and anything else the daemon wrote since `since` (time.time()),
    wherever they went."""
    if not journal:
        return (daemon.stdout() + daemon.stderr()).splitlines()
    settle_journal()
    # What the daemon wrote to standard error itself: the stream harness.journal_stream names.
    stderr = [entry for entry in journal_entries(SYSLOG_IDENTIFIER="bookdrop-stderr")
              if int(entry["__REALTIME_TIMESTAMP"]) >= since * 1_000_000]
    return [str(entry.get("MESSAGE")) for entry in daemon.journal() + stderr]


# On the console the reports are written under the console's lock; in the journal every thread
# sends its entries on the one shared socket.
@pytest.mark.parametrize("journal", [False, True], ids=["console", "journal"])
def test_fifty_uploads_at_once_over_both_protocols(daemon, kavita, tmp_path, journal):
    started = time.time()
    # Every directory set, so that any error report comes from the uploads.
    daemon.start(journal_stderr=journal,
                 env={"KAVITA_URL": kavita.url, "KAVITA_API_KEY": KEY, "NOVEL_DIRECTORY": "novels",
                      "MANGA_DIRECTORY": "manga", "HENTAI_DIRECTORY": "hentai"})
    scratch = tmp_path / "bodies"
    scratch.mkdir()
    http1, http2 = make_uploads(scratch, "h1"), make_uploads(scratch, "h2")

    clients = [start_http1(upload) for upload in http1]
    statuses = upload_on_one_http2_connection(http2)
    statuses.update({upload.path: http1_status(client) for upload, client in zip(http1, clients)})

    uploads = http1 + http2
    assert statuses == {upload.path: 200 for upload in uploads}
    for upload in uploads:
        stored = upload.stored(daemon.root)
        assert stored.is_file() and sha256(stored.read_bytes()) == sha256(upload.body), stored
    assert [p for p in daemon.root.rglob("*") if p.name.endswith(".part")] == []

    assert wait_for(lambda: len(kavita.of_route(SCAN)) == len(uploads), timeout=60)
    assert len(kavita.of_route(AUTHENTICATE)) == len(uploads)
    scans = kavita.of_route(SCAN)
    assert all(scan.header("Authorization") == TOKEN for scan in scans)
    assert Counter(json.loads(scan.body)["folderPath"] for scan in scans) == \
        Counter(str(daemon.root / FOLDERS[upload.format]) for upload in uploads)

    assert wait_for(lambda: output_lines(daemon, journal, started).count("[INFO] Scan Triggered") == len(uploads),
                    timeout=60, interval=0.5)
    # In a sanitizer build a report would be among these, whether or not it stopped the daemon.
    lines = output_lines(daemon, journal, started)
    reported = [i for i, line in enumerate(lines) if line.startswith("[ERROR]") or "Sanitizer" in line]
    # A sanitizer's report is only worth having whole: both stacks, not its headline.
    assert reported == [], "\n".join(lines[max(reported[0] - 1, 0):reported[0] + 200])
    assert daemon.process.poll() is None
