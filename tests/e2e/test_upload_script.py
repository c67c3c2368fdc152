"""scripts/upload against the real binary: names that need percent-encoding land in the right
folder, and the exit status tells stored, refused, unusable and unreachable apart."""
import os
import subprocess
from pathlib import Path

import pytest

from harness import BASE_URL

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "upload"
# Spaces, "+" and "&" are query syntax if sent raw; "é" must travel as UTF-8.
SERIES = "Tom & Jerry + Friends é"
VOLUME = "Vol 1+2 & Extras"


def run_upload(file, *options, url=BASE_URL):
    return subprocess.run([str(SCRIPT), str(file), *options, "--url", url],
                          capture_output=True, text=True, timeout=60)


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
