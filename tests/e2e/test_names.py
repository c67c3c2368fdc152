"""Names as a client sends them: on the console, control characters in what came with the request
are escaped, so a name cannot forge a report of its own, while the journal keeps the exact text
and the operator's own settings print as they are; a volume whose file name is too long for the
file system is refused before the body is asked for."""
import os
from urllib.parse import quote

import pytest

from harness import request, settle_journal, wait_for

PROTOCOLS = pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
FORGED = "Saga\n[ERROR] forged line\r\x1b[31m\x7f"


def upload(series, volume, http2=False, body=b"book"):
    path = f"/upload?format=Novel&series={quote(series)}&volume={quote(volume)}"
    return request("POST", path, body=body, headers={"Content-Type": "application/epub+zip"},
                   http2=http2)


def test_request_text_is_escaped_on_the_console_and_settings_are_not(daemon):
    # "\n" inside double quotes is a line feed in .env.
    daemon.start(dotenv=f'ROOT_DIRECTORY={daemon.root}\nNOVEL_DIRECTORY="lib\\nrary"\n')
    assert upload(FORGED, "Vol\n1").status == 200
    assert wait_for(lambda: "KAVITA_URL" in daemon.stderr())
    output = daemon.stdout() + daemon.stderr()
    lines = output.splitlines()
    assert not any(line.startswith(("[ERROR] forged", "1")) for line in lines), output
    escaped_series = "Saga\\u{a}[ERROR] forged line\\u{d}\\u{1b}[31m\\u{7f}"
    # The directory is the operator's own: its newline stays.
    assert (f"[INFO] File Path '{daemon.root}/lib\nrary/{escaped_series}/Vol\\u{{a}}1/Vol\\u{{a}}1.epub'"
            in daemon.stdout())
    assert f"Parsing Parameter Key-Value Pair 'series={quote(FORGED)}'" in daemon.stdout()
    assert (daemon.root / "lib\nrary" / FORGED / "Vol\n1" / "Vol\n1.epub").read_bytes() == b"book"


@PROTOCOLS
def test_a_resumable_upload_escapes_names_as_a_plain_one_does(daemon, http2):
    daemon.start()
    path = f"/upload?format=Novel&series={quote(FORGED)}&volume={quote('Vol 1')}"
    answer = request("POST", path, body=b"book", http2=http2,
                     headers={"Content-Type": "application/epub+zip", "Upload-Complete": "?1"})
    assert answer.status == 200
    output = daemon.stdout() + daemon.stderr()
    assert not any(line.startswith("[ERROR] forged") for line in output.splitlines()), output
    stored = f"{daemon.root}/novels/Saga\\u{{a}}[ERROR] forged line\\u{{d}}\\u{{1b}}[31m\\u{{7f}}/Vol 1/Vol 1.epub"
    assert f"[INFO] File Path '{stored}'" in daemon.stdout()
    assert f"[INFO] Upload complete: '{stored}', 4 bytes" in daemon.stdout()


def test_the_journal_keeps_the_exact_text(daemon):
    daemon.start(journal_stderr=True)
    assert upload(FORGED, "Vol 1").status == 200
    settle_journal()
    # journalctl gives a field holding control characters as its list of bytes.
    messages = [bytes(m).decode() if isinstance(m, list) else m
                for m in (entry["MESSAGE"] for entry in daemon.journal())]
    assert f"[INFO] File Path '{daemon.root}/novels/{FORGED}/Vol 1/Vol 1.epub'" in messages


@PROTOCOLS
def test_volume_whose_file_name_is_too_long_is_refused_before_the_body(daemon, http2):
    daemon.start()
    # Over HTTP/1.1, large enough that curl waits for a 100 Continue; over h2c no body at all
    # (curl 7.88 takes an answer before the body for a framing error).
    body = None if http2 else os.urandom(2 * 1024 * 1024)
    name_max = os.pathconf(daemon.root, "PC_NAME_MAX")
    fits = "v" * (name_max - len(".epub"))
    answer = upload("Saga", fits + "v", http2, body=body)
    assert (answer.status, answer.body) == (400, b"Volume Name Too Long")
    assert "[ERROR] Volume Name Too Long" in daemon.stderr()
    assert list(daemon.root.iterdir()) == []
    # One byte less fits; a volume too long even for its folder stays a folder failure.
    assert upload("Saga", fits, http2, body=b"" if http2 else b"book").status == 200
    assert (daemon.root / "novels" / "Saga" / fits / f"{fits}.epub").exists()
    answer = upload("Saga", "v" * (name_max + 1), http2, body=None)
    assert (answer.status, answer.body) == (500, b"Unable to Create Path")
