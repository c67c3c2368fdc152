"""Uploads against the real binary over HTTP/1.1 and h2c: what lands on disk, what the client is
told, and what is left behind when storing fails or the client goes away."""
import os
import subprocess
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import quote

import pytest

from harness import BASE_URL, request, sha256, wait_for

PROTOCOLS = pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])


class KavitaStandIn:
    """Records what reaches the library server and refuses it, so a scan trigger shows up here
    without a real Kavita behind it."""

    def __init__(self):
        self.paths = []
        stand_in = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                stand_in.paths.append(self.path.split("?")[0])
                self.send_response(503)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def kavita():
    stand_in = KavitaStandIn()
    yield stand_in
    stand_in.close()


@pytest.fixture
def bookdrop(daemon, kavita):
    return daemon.start(env={"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key"})


def upload_path(series="Saga", volume="Vol 1", format="Novel"):
    return f"/upload?format={format}&series={quote(series)}&volume={quote(volume)}"


def upload(body, http2, path=None, content_type="application/epub+zip", **kwargs):
    # An empty value makes curl leave out the header it would otherwise add for a body.
    headers = {"Content-Type": content_type or ""}
    return request("POST", path or upload_path(), body=body, headers=headers, http2=http2, **kwargs)


def volume_folder(daemon, series="Saga", volume="Vol 1"):
    return daemon.root / "novels" / series / volume


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".part")) if folder.exists() else []


@PROTOCOLS
def test_multi_megabyte_body_is_stored_byte_for_byte(bookdrop, kavita, http2):
    body = os.urandom(9 * 1024 * 1024 + 12345)
    answer = upload(body, http2)
    assert (answer.status, answer.body) == (200, b"")
    target = volume_folder(bookdrop) / "Vol 1.epub"
    assert sha256(target.read_bytes()) == sha256(body)
    assert leftovers(target.parent) == []
    # Authentication is refused by the stand-in, so the trigger stops after its first request.
    assert kavita.paths == ["/api/Plugin/authenticate"]
    out = bookdrop.stdout()
    assert f"[INFO] File Path '{target}'" in out
    assert ("FilePath {\n"
            f"    format: \"{bookdrop.root}/novels\",\n"
            "    series: \"Saga\",\n"
            "    volume: \"Vol 1\",\n"
            "    extension: \"epub\",\n"
            "}\n") in out


@PROTOCOLS
def test_replace_then_another_type_beside(bookdrop, http2):
    folder = volume_folder(bookdrop)
    assert upload(b"first version, the longer one", http2).status == 200
    assert upload(b"second", http2).status == 200
    assert (folder / "Vol 1.epub").read_bytes() == b"second"
    assert upload(b"%PDF", http2, content_type="application/pdf").status == 200
    assert (folder / "Vol 1.pdf").read_bytes() == b"%PDF"
    assert (folder / "Vol 1.epub").read_bytes() == b"second"
    assert sorted(p.name for p in folder.iterdir()) == ["Vol 1.epub", "Vol 1.pdf"]


@PROTOCOLS
def test_empty_body_gives_empty_file(bookdrop, kavita, http2):
    assert upload(b"", http2).status == 200
    assert (volume_folder(bookdrop) / "Vol 1.epub").read_bytes() == b""
    assert kavita.paths == ["/api/Plugin/authenticate"]


@PROTOCOLS
def test_regular_file_at_the_volume_folder_fails_the_upload(bookdrop, kavita, http2):
    folder = volume_folder(bookdrop)
    folder.parent.mkdir(parents=True)
    folder.write_bytes(b"in the way")
    answer = upload(b"data", http2)
    assert answer.status == 500
    assert answer.body == b"Not a directory"
    assert answer.headers["content-type"] == "text/plain; charset=utf-8"
    assert folder.read_bytes() == b"in the way"
    assert "[ERROR] 500 Internal Server Error: Not a directory" in bookdrop.stderr()
    # Nothing new was put in place: Kavita is not asked to look.
    assert kavita.paths == []


@PROTOCOLS
def test_series_name_too_long_for_a_folder_is_rejected(bookdrop, kavita, http2):
    # No body over h2c, for the same reason as in the rejections below.
    answer = upload(None if http2 else b"data", http2, path=upload_path(series="s" * 300))
    assert (answer.status, answer.body) == (500, b"Unable to Create Path")
    assert "[ERROR] Unable to Create Path: File name too long" in bookdrop.stderr()
    assert kavita.paths == []


REJECTIONS = [
    # path, content type, status, answer
    ("/upload", "application/epub+zip", 400, "Query String Should Have Been Provided"),
    (upload_path(format="Bogus"), "application/epub+zip", 400, "Assume Valid Format Was Provided"),
    (upload_path(series=".."), "application/epub+zip", 400, "Series Should Be a Single Folder Name"),
    (upload_path(), None, 415, "Content Type Should Have Been provided"),
    (upload_path(), "application/pdf; q=1", 415, "Invalid Content Type 'application/pdf; q=1'"),
]


@PROTOCOLS
@pytest.mark.parametrize("path,content_type,status,message", REJECTIONS)
def test_rejected_request_writes_nothing(bookdrop, kavita, http2, path, content_type, status, message):
    # Over HTTP/1.1, large enough that curl waits for a 100 Continue that never comes. Over h2c,
    # no body at all: curl 7.88 takes the early answer to a request whose body is still on its
    # way (answer, then a stream reset with NO_ERROR) for a framing error, even when all that is
    # left is the empty frame that ends the stream.
    body = None if http2 else os.urandom(2 * 1024 * 1024)
    answer = upload(body, http2, path=path, content_type=content_type)
    assert (answer.status, answer.body.decode()) == (status, message)
    assert answer.headers["content-type"] == "text/plain; charset=utf-8"
    assert list(bookdrop.root.iterdir()) == []
    assert kavita.paths == []
    assert f"[ERROR] {message}" in bookdrop.stderr()


@PROTOCOLS
def test_client_gone_mid_body_leaves_earlier_file_and_no_temporary_file(bookdrop, http2, tmp_path):
    folder = volume_folder(bookdrop)
    assert upload(b"complete", http2).status == 200
    big = tmp_path / "big"
    big.write_bytes(os.urandom(64 * 1024 * 1024))
    # Slow enough that the upload is still running when curl gives up on it.
    slow = subprocess.Popen(
        ["curl", "-sS", "-o", "/dev/null", "--max-time", "20", "--limit-rate", "1M",
         "--http2-prior-knowledge" if http2 else "--http1.1",
         "-H", "Content-Type: application/epub+zip", "--data-binary", f"@{big}",
         BASE_URL + upload_path()],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(bookdrop.files_being_written, timeout=15), "the upload never reached the disk"
    finally:
        slow.kill()
        slow.wait()
    assert wait_for(lambda: not bookdrop.files_being_written(), timeout=15), bookdrop.files_being_written()
    assert sorted(p.name for p in folder.iterdir()) == ["Vol 1.epub"]
    assert (folder / "Vol 1.epub").read_bytes() == b"complete"
    # The service carries on.
    assert upload(b"next", http2).status == 200
    assert (folder / "Vol 1.epub").read_bytes() == b"next"
