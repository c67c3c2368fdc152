"""What one client can hold: requests that send no body byte hold no file, uploads in progress are
bounded (503 with Retry-After beyond), and a client that leaves mid-body costs no Kavita scan."""
import os

import h2frames
from h2frames import headers_frames
from harness import wait_for
from mock_kavita import MockKavita
from test_faults import TARGET_FILE, h2_upload_fields, http1_head, library, raw_connection, upload
from test_upload_shares import fill_share


def open_streams(connection, count, first=1):
    connection.send(*[headers_frames(first + 2 * i, h2_upload_fields(length=1000)) for i in range(count)])


def test_requests_without_body_bytes_hold_no_file(daemon):
    daemon.start()
    connections = [h2frames.Connection() for _ in range(11)]
    try:
        for connection in connections:
            open_streams(connection, 100)
        for connection in connections:
            assert connection.ping()
        assert daemon.files_being_written() == []
        answer = upload(b"PK\x03\x04 still served", http2=True)
        assert answer.status == 200
    finally:
        for connection in connections:
            connection.close()


def test_uploads_beyond_the_bound_are_refused_until_some_end(daemon):
    # The bound comes from the descriptor limit the daemon starts with: 100 leaves room for 4, a
    # client's share 1, so five clients behind the loopback proxy reach the bound itself.
    daemon.start(descriptor_limit=100)
    held = []
    try:
        shares = []
        for client in range(1, 6):
            shares.append(fill_share(daemon, "127.0.0.1", lambda i: f"198.51.100.{client}"))
            held += shares[-1]
        assert len(shares[-1]) < len(shares[0]), [len(share) for share in shares]
    finally:
        for connection in held:
            connection.close()
    # The slots come back with the uploads that held them.
    assert wait_for(lambda: upload(b"PK\x03\x04 after", http2=False).status == 200, timeout=15)
    assert library(daemon.root) == {TARGET_FILE: b"PK\x03\x04 after"}


def test_a_client_that_leaves_mid_body_gets_no_scan(daemon):
    kavita = MockKavita(api_key="key")
    try:
        daemon.start(env={"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key"})
        part = os.urandom(256 * 1024)
        for http2 in (False, True):
            if http2:
                connection = h2frames.Connection()
                connection.send(headers_frames(1, h2_upload_fields(length=4 * len(part))))
                connection.send_data(1, part)
            else:
                connection = raw_connection()
                connection.sendall(http1_head(length=4 * len(part)) + part)
            assert wait_for(daemon.files_being_written, timeout=15)
            connection.close()
            assert wait_for(lambda: not daemon.files_being_written(), timeout=15)
        # A complete upload afterwards is scanned, so the trigger itself works.
        assert upload(b"PK\x03\x04 whole").status == 200
        assert [r.path for r in kavita.requests] == ["/api/Plugin/authenticate", "/api/Library/scan-folder"]
    finally:
        kavita.close()
