"""Descriptors counted as uploads use them: started under a low descriptor limit, with a crowd of
small uploads whose Kavita answers slowly (each holds its connection, the Kavita request and the
socket pair of curl's multi handle meanwhile), every upload is answered 200 or 503, nothing fails
for want of a descriptor, and a client arriving in the middle of it is answered."""
import selectors
import socket
import threading
import time

import hpack
import pytest

import h2frames
from h2frames import HEADERS, RST_STREAM, data_frames, headers_frames
from harness import PORT, wait_for
from mock_kavita import SCAN, MockKavita
from test_faults import EPUB

HEAD = ("POST /upload?format=Novel&series=Crowd&volume={} HTTP/1.1\r\nHost: x\r\n"
        "Content-Type: application/epub+zip\r\nContent-Length: 4\r\nX-Forwarded-For: {}\r\n\r\nbook")


def client_of(i):
    """Eight clients behind the loopback proxy, so that their shares together fill every slot."""
    return f"198.51.100.{i % 8 + 1}"


def http1_crowd(count):
    """count uploads at once, one connection each; their statuses as they come."""
    statuses = []
    selector = selectors.DefaultSelector()
    for i in range(count):
        client = socket.create_connection(("127.0.0.1", PORT), timeout=10)
        client.sendall(HEAD.format(i, client_of(i)).encode())
        client.setblocking(False)
        selector.register(client, selectors.EVENT_READ, bytearray())

    def collect(deadline):
        while selector.get_map() and time.monotonic() < deadline:
            for key, _ in selector.select(timeout=0.2):
                try:
                    chunk = key.fileobj.recv(4096)
                except BlockingIOError:
                    continue
                except ConnectionError:
                    chunk = b""
                key.data.extend(chunk)
                if b"\r\n" in key.data or not chunk:
                    line = bytes(key.data).split(b"\r\n", 1)[0]
                    statuses.append(int(line.split()[1]) if line.startswith(b"HTTP/1.1 ") else line)
                    selector.unregister(key.fileobj)
                    key.fileobj.close()
    return statuses, collect


def h2_crowd(count, per_connection=8):
    """count uploads at once, per_connection streams on each HTTP/2 connection (as many as one
    connection may hold slots for)."""
    statuses = []
    connections = []
    for first in range(0, count, per_connection):
        connection = h2frames.Connection(timeout=60)
        streams = range(1, 2 * min(per_connection, count - first), 2)
        fields = h2frames.request_fields(f"/upload?format=Novel&series=Crowd2&volume={first}",
                                         extra=[("content-type", EPUB), ("content-length", "4"),
                                                ("x-forwarded-for", client_of(first // per_connection))])
        connection.send(*[headers_frames(s, fields) + data_frames(s, b"book", end_stream=True) for s in streams])
        connections.append([connection, len(streams), hpack.Decoder()])

    def collect(deadline):
        def read(entry):
            connection, _, decoder = entry
            while entry[1]:
                try:
                    answer = connection.read_until(lambda f: f.kind in (HEADERS, RST_STREAM),
                                                   timeout=max(deadline - time.monotonic(), 0.1))
                except TimeoutError:
                    return
                if answer is None:
                    statuses.extend(["closed"] * entry[1])
                    entry[1] = 0
                    return
                if answer.kind == RST_STREAM:
                    statuses.append(f"reset {answer.error_code}")
                else:
                    statuses.append(int(dict(decoder.decode(answer.payload))[":status"]))
                entry[1] -= 1
            connection.close()
        readers = [threading.Thread(target=read, args=(c,)) for c in connections if c[1]]
        for reader in readers:
            reader.start()
        for reader in readers:
            reader.join()
    return statuses, collect


def answered(timeout=10):
    """Whether a new client's request gets an answer (any) within timeout."""
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as client:
            client.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            return client.recv(12).startswith(b"HTTP/1.1 ")
    except OSError:
        return False


@pytest.mark.parametrize("limit", [64, 100, 1024])
@pytest.mark.parametrize("crowd", [http1_crowd, h2_crowd], ids=["http1", "h2c"])
def test_a_crowd_waiting_for_a_slow_kavita_meets_no_descriptor_limit(daemon, limit, crowd):
    kavita = MockKavita(api_key="key")
    release = threading.Event()
    kavita.overrides[SCAN] = lambda received: release.wait(30) and None
    try:
        bookdrop = daemon.start(env={"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key"},
                                descriptor_limit=limit)
        count = limit if limit < 1024 else 600
        statuses, collect = crowd(count)
        # Every upload that got a slot is now waiting for its scan, holding its descriptors.
        assert wait_for(lambda: kavita.of_route(SCAN), timeout=20)
        collect(time.monotonic() + 15)
        waiting = count - len(statuses)
        assert waiting >= 1, statuses
        assert answered(), "a new client was not answered while the uploads waited"
        release.set()
        collect(time.monotonic() + 30)
        assert len(statuses) == count
        assert set(statuses) <= {200, 503}, statuses
        assert statuses.count(200) == waiting
    finally:
        release.set()
        kavita.close()
    assert not [e for e in bookdrop.journal() if "Too many open files" in e.get("MESSAGE", "")]
    assert "Too many open files" not in bookdrop.stdout() + bookdrop.stderr()
