"""Digest fields cost a bounded amount whatever a client puts in them, against the real binary on
both protocols: a dictionary of more than 16 members is refused with 400 in one log entry, and
the algorithms a request names but bookdrop does not check are reported in one line, not one each.
Over HTTP/2 the same field, HPACK-indexed, is referenced by hundreds of streams for a few bytes
each: every one of them must stay as cheap."""
import os
import time

import pytest
from hpack import Encoder

import h2frames
from h2frames import CONTINUATION, END_HEADERS, END_STREAM, HEADERS, MAX_FRAME
from harness import request, settle_journal
from test_faults import read_to_end, status_of

EPUB = "application/epub+zip"
TARGET = "/upload?format=Novel&series=Saga&volume=One"


def members(count):
    """`count` distinct keys of three letters, so that 7,000 of them fit the 64 KiB head limit."""
    letters = "abcdefghijklmnopqrstuvwxyz"
    keys = (a + b + c for a in letters for b in letters for c in letters)
    return ",".join(f"{key}=::" for key, _ in zip(keys, range(count)))


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def entries(daemon):
    settle_journal()
    return [e["MESSAGE"] for e in daemon.journal(TARGET="api_backend::logging")
            if "DIRECTORY" not in e["MESSAGE"]]


def h1_requests(count, field):
    """`count` uploads, each on a connection of its own, since a refusal may close it."""
    head = (f"POST {TARGET} HTTP/1.1\r\nHost: x\r\nContent-Type: {EPUB}\r\nContent-Length: 0\r\n"
            f"Connection: close\r\nContent-Digest: {field}\r\n\r\n").encode()
    statuses = []
    for _ in range(count):
        connection = h2frames.socket.create_connection(("127.0.0.1", 3000), timeout=30)
        connection.sendall(head)
        statuses.append(status_of(read_to_end(connection)))
        connection.close()
    return statuses


def header_frames(stream, block):
    """HEADERS ending the stream, and CONTINUATION frames for a block larger than one frame."""
    pieces = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)]
    return b"".join(
        h2frames.frame(HEADERS if i == 0 else CONTINUATION,
                       (END_STREAM if i == 0 else 0) | (END_HEADERS if i == len(pieces) - 1 else 0),
                       stream, piece)
        for i, piece in enumerate(pieces))


def h2_requests(count, field, method="POST", path=TARGET):
    """`count` streams on one connection, the digest field HPACK-indexed after the first."""
    encoder = Encoder()
    fields = h2frames.request_fields(path, method=method,
                                     extra=[("content-type", EPUB), ("content-digest", field)])
    connection = h2frames.Connection(timeout=30)
    statuses = []
    for first in range(1, 2 * count, 2 * 50):
        ids = list(range(first, min(first + 2 * 50, 2 * count + 1), 2))
        connection.send(b"".join(header_frames(i, encoder.encode(fields)) for i in ids))
        connection.read_until(lambda f: set(ids) <= connection.finished)
    for stream in range(1, 2 * count, 2):
        heads = [f for f in connection.received if f.stream == stream and f.kind == HEADERS]
        statuses.append(heads[0].status if heads else None)
    connection.close()
    return statuses


# (how many members, how many requests, protocol, method and path)
CASES = {
    "7,000 keys, HTTP/1.1": (7000, 3, "http1", "POST", TARGET),
    "7,000 keys, h2c": (7000, 3, "h2c", "POST", TARGET),
    "413 keys, 300 HEAD streams at an upload": (413, 300, "h2c", "HEAD", None),
    "413 keys, 300 uploads": (413, 300, "h2c", "POST", TARGET),
    "17 keys, 300 uploads": (17, 300, "h2c", "POST", TARGET),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_a_digest_dictionary_of_more_than_16_members_is_one_cheap_refusal(daemon, case):
    count, requests, protocol, method, path = CASES[case]
    daemon.start(journal_stderr=True)
    if path is None:
        path = request("POST", TARGET, body=b"part", headers={
            "Content-Type": EPUB, "Upload-Complete": "?0"}).headers["location"]
    field = members(count)
    before = cpu_seconds(daemon.pid)
    if protocol == "http1":
        statuses = h1_requests(requests, field)
    else:
        statuses = h2_requests(requests, field, method, path)
    spent = cpu_seconds(daemon.pid) - before
    assert statuses == [400] * requests
    logged = entries(daemon)
    assert logged.count("[ERROR] Invalid Content-Digest: Content-Digest: more than 16 members") == requests
    # Per request: the refusal, and for an upload its query pieces, which come first.
    assert len(logged) <= requests * (2 if method == "HEAD" else 4), logged[:10]
    # 300 streams of 413 members cost 2.4 s of CPU when every member was parsed and logged.
    assert spent < 0.5 + requests * 0.002, spent


def test_ignored_algorithms_are_one_line_per_request(daemon):
    daemon.start(journal_stderr=True)
    field = ", ".join(f"{name}=::" for name in ["md5", "sha", "crc32c", "unixsum", "unixcksum",
                                                  "adler", "id-sha-256", "id-sha-512", "k9", "k10"])
    assert h2_requests(5, field) == [200] * 5
    logged = entries(daemon)
    line = ("[WARN] Ignoring 10 Unsupported Digest Algorithms: md5, sha, crc32c, unixsum, unixcksum, "
            "adler, id-sha-256, id-sha-512, …")
    assert logged.count(line) == 5
    assert not [m for m in logged if "Ignoring" in m and m != line]
