"""BOOK_METADATA against the real binary: every book of the table uploaded under off, missing and
always over HTTP/1.1 and h2c, the stored file read back with zipfile and an XML parser of their
own, and epubcheck's verdict on a rewritten EPUB."""
import io
import subprocess
import zipfile
from pathlib import Path
from urllib.parse import quote

import pytest

from book_table import SAGA_ONE, TABLE, kavita_names
from harness import request

CONTENT_TYPES = {"epub": "application/epub+zip", "cbz": "application/comic+zip", "pdf": "application/pdf"}
KIND_FOLDERS = {"Novel": "novels", "Manga": "manga"}


def upload(book, http2, headers=None):
    series, volume = book.upload
    extension = book.file_name.rsplit(".", 1)[1]
    target = (f"/upload?format={book.page[0]}&series={quote(series, safe='')}"
              f"&volume={quote(volume, safe='')}")
    answer = request("POST", target, body=book.data, http2=http2,
                     headers={"Content-Type": CONTENT_TYPES[extension], **(headers or {})})
    assert answer.status == 200, answer


def stored_path(daemon, book):
    series, volume = book.upload
    extension = book.file_name.rsplit(".", 1)[1]
    return daemon.root / KIND_FOLDERS[book.page[0]] / series / volume / f"{volume}.{extension}"


def members(data):
    archive = zipfile.ZipFile(io.BytesIO(data))
    return {info.filename: archive.read(info) for info in archive.infolist()}


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
@pytest.mark.parametrize("mode", ["off", "missing", "always"])
def test_every_book_of_the_table_is_named_for_kavita_as_the_setting_says(daemon, mode, http2):
    daemon.start(env={"BOOK_METADATA": mode})
    for book in TABLE:
        upload(book, http2)
    for book in TABLE:
        stored = stored_path(daemon, book).read_bytes()
        expected = book.kavita["before" if mode == "off" else mode]
        assert kavita_names(book, stored) == expected, book.file_name
        if mode == "off" or expected == book.kavita["before"]:
            assert stored == book.data, book.file_name
            continue
        # Only the one entry changed; the EPUB's mimetype is still first and stored.
        before, after = members(book.data), members(stored)
        changed = {name for name in after if before.get(name) != after[name]}
        assert changed in ({"OEBPS/content.opf"}, {"ComicInfo.xml"}), (book.file_name, changed)
        first = zipfile.ZipFile(io.BytesIO(stored)).infolist()[0]
        if book.file_name.endswith(".epub"):
            assert (first.filename, first.compress_type) == ("mimetype", zipfile.ZIP_STORED)
    log = daemon.stdout()
    if mode == "off":
        assert "written into the book" not in log
    else:
        assert "[INFO] Series 'Saga', Volume 1 written into the book" in log
        assert "[WARN] Book Stored As Sent: the CBZ is a ZIP64 archive, which is left as it is" in log
        assert ("[WARN] Book Stored As Sent: the EPUB is not a ZIP archive, or is cut short "
                "(no end of central directory)") in log


def test_a_resumed_upload_gets_its_names_when_it_completes(daemon):
    daemon.start(env={"BOOK_METADATA": "missing"})
    book = TABLE[0]
    target = "/upload?format=Novel&series=Saga&volume=Vol%201"
    half = len(book.data) // 2
    created = request("POST", target, body=book.data[:half],
                      headers={"Content-Type": CONTENT_TYPES["epub"], "Upload-Complete": "?0"})
    location = created.headers["location"]
    completed = request("PATCH", location, body=book.data[half:],
                        headers={"Content-Type": "application/partial-upload", "Upload-Offset": str(half),
                                 "Upload-Complete": "?1"})
    assert completed.status == 200, completed
    stored = (daemon.root / "novels" / "Saga" / "Vol 1" / "Vol 1.epub").read_bytes()
    assert kavita_names(book, stored) == ("Saga", "1")
    assert "Series 'Saga', Volume 1 written into the book" in daemon.stdout()


def test_the_digest_is_checked_against_the_bytes_as_sent(daemon):
    import base64
    import hashlib
    daemon.start(env={"BOOK_METADATA": "always"})
    digest = base64.b64encode(hashlib.sha256(TABLE[0].data).digest()).decode()
    upload(TABLE[0], False, headers={"Content-Digest": f"sha-256=:{digest}:"})
    assert kavita_names(TABLE[0], stored_path(daemon, TABLE[0]).read_bytes()) == ("Saga", "1")


def test_a_volume_without_a_number_leaves_the_book_as_sent_and_says_why(daemon):
    daemon.start(env={"BOOK_METADATA": "always"})
    answer = request("POST", "/upload?format=Novel&series=Saga&volume=Prologue", body=SAGA_ONE,
                     headers={"Content-Type": CONTENT_TYPES["epub"]})
    assert answer.status == 200
    assert (daemon.root / "novels" / "Saga" / "Prologue" / "Prologue.epub").read_bytes() == SAGA_ONE
    assert ("[WARN] Book Stored As Sent: volume 'Prologue' has no number to write as the book's index"
            in daemon.stdout())


def test_an_unknown_setting_stops_start_up(daemon):
    daemon.start(env={"BOOK_METADATA": "yes"}, wait=False)
    assert daemon.wait_exit() != 0
    assert "BOOK_METADATA must be off, missing or always, not 'yes'" in daemon.stderr()


def epubcheck(path):
    # /usr/bin/epubcheck is the jar itself, which runs only where binfmt_misc knows jars.
    return subprocess.run(["java", "-jar", "/usr/share/java/epubcheck.jar", str(path)],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.once
def test_epubcheck_finds_no_error_in_a_rewritten_epub_that_had_none(daemon, tmp_path):
    sent = tmp_path / "sent.epub"
    sent.write_bytes(SAGA_ONE)
    before = epubcheck(sent)
    assert before.returncode == 0, before.stdout + before.stderr
    daemon.start(env={"BOOK_METADATA": "missing"})
    upload(TABLE[0], False)
    stored = stored_path(daemon, TABLE[0])
    assert stored.read_bytes() != SAGA_ONE
    after = epubcheck(stored)
    assert after.returncode == 0, after.stdout + after.stderr
    assert "ERROR" not in after.stdout + after.stderr and "WARNING" not in after.stdout + after.stderr
