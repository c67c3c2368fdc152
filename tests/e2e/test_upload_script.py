"""scripts/upload against the real binary: names that need percent-encoding land in the right
folder, the token and a digest go along, names not given are read from the book as the page reads
them, and the exit status tells stored, refused, unusable and unreachable apart."""
import base64
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import subprocess
import threading
import unicodedata
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import unquote

import pytest

from book_table import TABLE
from harness import BASE_URL

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "upload"
# Spaces, "+" and "&" are query syntax if sent raw; "é" must travel as UTF-8.
SERIES = "Tom & Jerry + Friends é"
VOLUME = "Vol 1+2 & Extras"


def run_upload(file, *options, url=BASE_URL, env=None):
    environment = {name: value for name, value in os.environ.items() if name != "BOOKDROP_TOKEN"}
    return subprocess.run([str(SCRIPT), str(file), *options, "--url", url],
                          capture_output=True, text=True, timeout=60, env={**environment, **(env or {})})


def names(format="Novel", series=SERIES, volume=VOLUME):
    return ["--format", format, "--series", series, "--volume", volume]


@pytest.mark.parametrize("suffix, format, folder", [
    (".epub", "Novel", "novels"),
    (".cbz", "Manga", "manga"),
    (".PDF", "Hentai", "hentai"),
])
def test_stored_under_the_exact_names_with_the_type_of_its_extension(daemon, tmp_path, suffix,
                                                                      format, folder):
    daemon.start()
    book = tmp_path / f"book{suffix}"
    book.write_bytes(os.urandom(300_000))
    done = run_upload(book, *names(format))
    assert (done.returncode, done.stdout.strip()) == (0, "200 OK"), done.stderr
    stored = daemon.root / folder / SERIES / VOLUME / f"{VOLUME}.{suffix[1:].lower()}"
    assert stored.read_bytes() == book.read_bytes()


def test_refusal_prints_the_server_text_and_fails(daemon, tmp_path):
    daemon.start()
    book = tmp_path / "book.epub"
    book.write_bytes(b"epub")
    done = run_upload(book, *names(format="Novels"))
    assert done.returncode == 1
    assert "400 Bad Request: Assume Valid Format Was Provided" in done.stderr
    assert not any(daemon.root.iterdir())


@pytest.mark.parametrize("file_name, url, status, message", [
    ("notes.txt", BASE_URL, 2, "must end in .epub, .cbz or .pdf"),
    ("missing.epub", BASE_URL, 2, "is not a readable file"),
    ("book.epub", "http://127.0.0.1:1", 3, "curl failed"),
], ids=["unknown extension", "no such file", "nobody listening"])
def test_problems_before_any_answer_have_their_own_status(tmp_path, file_name, url, status, message):
    if file_name != "missing.epub":
        (tmp_path / file_name).write_bytes(b"data")
    done = run_upload(tmp_path / file_name, *names(), url=url)
    assert done.returncode == status
    assert message in done.stderr


TOKEN = "script-token-0123456789abcdef"


class Recorder:
    """Takes one upload and answers 200, keeping the target and headers it came with."""

    def __init__(self):
        self.received = []
        recorder = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                recorder.received.append((self.path, dict(self.headers.items()), body))
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def recorder():
    server = Recorder()
    yield server
    server.close()


@pytest.mark.parametrize("options, env, authorization, digest", [
    ((), {}, None, True),
    (("--token", TOKEN), {}, f"Bearer {TOKEN}", True),
    ((), {"BOOKDROP_TOKEN": TOKEN}, f"Bearer {TOKEN}", True),
    (("--token", TOKEN, "--no-digest"), {"BOOKDROP_TOKEN": "not-this-one-0123456"}, f"Bearer {TOKEN}",
     False),
], ids=["plain", "--token", "BOOKDROP_TOKEN", "--token wins, --no-digest"])
def test_token_and_digest_go_with_the_file(recorder, tmp_path, options, env, authorization, digest):
    book = tmp_path / "book.epub"
    book.write_bytes(os.urandom(100_000))
    done = run_upload(book, *names(), *options, url=recorder.url, env=env)
    assert (done.returncode, done.stdout.strip()) == (0, "200 OK"), done.stderr
    [(path, headers, body)] = recorder.received
    assert body == book.read_bytes()
    assert headers.get("Authorization") == authorization
    expected = f"sha-256=:{base64.b64encode(hashlib.sha256(body).digest()).decode()}:"
    # One part, so the part's digest and the whole file's are one value.
    assert (headers.get("Content-Digest"), headers.get("Repr-Digest")) == ((expected, expected) if digest else (None, None))
    assert TOKEN not in done.stdout + done.stderr


def test_names_are_sent_in_nfc(recorder, tmp_path):
    book = tmp_path / "book.epub"
    book.write_bytes(b"epub")
    decomposed = unicodedata.normalize("NFD", "Café Noël")
    assert decomposed != "Café Noël"
    done = run_upload(book, *names(series=decomposed, volume=decomposed), url=recorder.url)
    assert done.returncode == 0, done.stderr
    [(path, _, _)] = recorder.received
    assert unquote(path) == "/upload?format=Novel&series=Café Noël&volume=Café Noël"


def test_token_opens_a_guarded_bookdrop_and_its_absence_is_told(daemon, tmp_path):
    daemon.start(env={"UPLOAD_TOKEN": TOKEN})
    book = tmp_path / "book.epub"
    book.write_bytes(os.urandom(300_000))
    refused = run_upload(book, *names())
    assert refused.returncode == 1
    assert "refused: 401 Unauthorized: Unauthorized" in refused.stderr
    # Only the records' key, made at start-up because a token is set.
    assert [p.relative_to(daemon.root).as_posix() for p in daemon.root.rglob("*")] == \
        [".uploads", ".uploads/token.key"]
    stored = run_upload(book, *names(), env={"BOOKDROP_TOKEN": TOKEN})
    assert (stored.returncode, stored.stdout.strip()) == (0, "200 OK"), stored.stderr
    assert (daemon.root / "novels" / SERIES / VOLUME / f"{VOLUME}.epub").read_bytes() == book.read_bytes()


def script_module():
    loader = importlib.machinery.SourceFileLoader("upload_script", str(SCRIPT))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


# The same tables the upload page's tests read.
NAME_CASES = json.loads((Path(__file__).resolve().parents[1] / "data" / "book_names.json").read_text())


def test_the_scripts_naming_rules_are_the_pages():
    script = script_module()
    for name, extension, content_type, kind in NAME_CASES["bookType"]:
        suffix = Path(name).suffix.lower()
        assert (script.CONTENT_TYPES[suffix], script.KINDS[suffix]) == (content_type, kind), name
    for text, encoded in NAME_CASES["queryValue"]:
        assert script.upload_url("", "", text, "").split("&")[1] == f"series={encoded}", text
    for text, plain in NAME_CASES["plainNumber"]:
        assert script.plain_number(text) == plain, text
    for name, series, number in NAME_CASES["namesFromFileName"]:
        assert script.names_from_file_name(name) == (series, number), name
    for name, fields, series, volume in NAME_CASES["bookNames"]:
        assert script.book_names(name, fields) == (series, volume), (name, fields)


@pytest.mark.parametrize("book", TABLE, ids=[book.file_name for book in TABLE])
def test_without_names_it_sends_those_the_page_would_choose(recorder, tmp_path, book):
    path = tmp_path / book.file_name
    path.write_bytes(book.data)
    done = run_upload(path, url=recorder.url)
    assert done.returncode == 0, done.stderr
    format, series, volume = book.page
    assert done.stdout.splitlines()[0] == f"Sending as {format}, series '{series}', volume '{volume}'"
    [(target, _, body)] = recorder.received
    assert unquote(target) == f"/upload?format={format}&series={series}&volume={volume}"
    assert body == book.data


def test_names_given_win_over_the_books_and_the_rest_is_read(recorder, tmp_path):
    path = tmp_path / "Saga 01.epub"
    path.write_bytes(TABLE[0].data)
    done = run_upload(path, "--series", "Other", "--format", "Hentai", url=recorder.url)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[0] == "Sending as Hentai, series 'Other', volume 'Vol 1'"
    [(target, _, _)] = recorder.received
    assert unquote(target) == "/upload?format=Hentai&series=Other&volume=Vol 1"
