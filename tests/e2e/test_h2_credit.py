"""Hostile HTTP/2 clients against the body budget: whatever they do with the credit they were
given, the body bytes the server holds (its own record of their peak) and its memory stay within
the bound, and a normal upload on another connection completes meanwhile."""
import os
import re

import pytest

import h2frames
from h2frames import DATA, PADDED, frame, headers_frames, rst_stream
from harness import settle_journal
from test_faults import h2_upload_fields, upload

MiB = 1024 * 1024
# Request bodies held in memory never exceed this (README, "Server defaults").
BOUND = 18 * MiB
# What the process may take beyond the bodies it holds: sessions, streams, allocator slack.
OVERHEAD = 24 * MiB
PEAK = re.compile(r"body bytes held: new peak (\d+) \(credit (\d+)\)")


def vm_hwm(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def spend_credit(connection, stream, padding=0):
    """Sends, in one go and without waiting for any answer, all the window the server has given."""
    room = min(connection.window(stream), connection.connection_window)
    piece = 256 if padding else h2frames.MAX_FRAME
    chunks = []
    while room > 0:
        overhead = padding + 1 if padding else 0
        n = min(piece, room - overhead)
        if n <= 0:
            break
        data = os.urandom(n)
        if padding:
            chunks.append(frame(DATA, PADDED, stream, bytes([padding]) + data + bytes(padding)))
        else:
            chunks.append(frame(DATA, 0, stream, data))
        room -= n + overhead
    connection.send(*chunks)


def whole_credit(connections):
    for connection in connections:
        connection.send(headers_frames(1, h2_upload_fields(length=64 * MiB)))
        connection.ping()
        spend_credit(connection, 1)


def padded_credit(connections):
    for connection in connections:
        connection.send(headers_frames(1, h2_upload_fields(length=64 * MiB)))
        connection.ping()
        spend_credit(connection, 1, padding=255)


def resets(connections):
    for round in range(5):
        stream = 2 * round + 1
        for connection in connections:
            connection.send(headers_frames(stream, h2_upload_fields(length=64 * MiB)))
            connection.ping()
            spend_credit(connection, stream)
            connection.send(rst_stream(stream))


def grown_then_quiet(connections):
    # One fast lone upload grows its window over the first few mebibytes, then goes quiet holding
    # all the credit it has; the others of the table's connections stay idle.
    lone = connections[0]
    lone.send(headers_frames(1, h2_upload_fields(length=64 * MiB)))
    assert lone.send_data(1, os.urandom(8 * MiB)) is True
    lone.ping()
    spend_credit(lone, 1)


# Connections enough to hold most of the shared part once they go quiet: each keeps the stream's
# start it was last granted (credit is never taken back), and the normal upload needs the rest.
@pytest.mark.parametrize("attack,count", [
    (whole_credit, 12), (padded_credit, 12), (resets, 12), (grown_then_quiet, 1),
], ids=["whole-credit-at-once", "padding", "resets", "grown-then-quiet"])
def test_hostile_clients_stay_within_the_body_bound(daemon, attack, count):
    daemon.start(env={"LOG_LEVEL": "debug"})
    baseline = vm_hwm(daemon.pid)
    connections = [h2frames.Connection(timeout=60) for _ in range(count)]
    try:
        attack(connections)
        body = os.urandom(4 * MiB)
        answer = upload(body, path="/upload?format=Novel&series=Saga&volume=Vol%202", http2=True,
                        timeout=60)
        assert answer.status == 200
        assert (daemon.root / "novels/Saga/Vol 2/Vol 2.epub").read_bytes() == body
        settle_journal()
        peaks = [PEAK.match(e["MESSAGE"]) for e in daemon.journal(TARGET="bookdrop::body")]
        peaks = [(int(m[1]), int(m[2])) for m in peaks if m]
        assert peaks, "the server recorded no peak of held body bytes"
        assert max(held for held, _ in peaks) <= BOUND
        assert max(credit for _, credit in peaks) <= BOUND
        assert vm_hwm(daemon.pid) - baseline <= BOUND + OVERHEAD
    finally:
        for connection in connections:
            connection.close()
