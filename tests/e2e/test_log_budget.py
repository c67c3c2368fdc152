"""The log budget of each client against the real binary: a flood from one client address writes
at most its budget to the journal, the rest is counted in one "Suppressed" line, and everybody
else (a normal upload from another address meanwhile, a batch of 500 books) loses nothing.
Distinct client addresses come from X-Forwarded-For, which a loopback peer is trusted to set."""
import re
import subprocess
import threading
import time

import pytest
from hpack import Encoder

import h2frames
from h2frames import END_HEADERS, END_STREAM, HEADERS
from harness import BASE_URL, request, settle_journal, wait_for

TOKEN = "flood-test-token-0123456789"
BURST, PER_SECOND = 5000, 100
EPUB = "application/epub+zip"
NORMAL = "/upload?format=Novel&series=Calm&volume=One"


def h2_flood(client, streams, path, wave=100, extra=()):
    """`streams` bodiless POST streams on one connection, their fields HPACK-indexed, so that
    every stream after the first costs a few bytes; sent in waves within the server's stream limit.
    Returns the seconds it took."""
    encoder = Encoder()
    fields = h2frames.request_fields(path, extra=[("x-forwarded-for", client), *extra])
    connection = h2frames.Connection(timeout=30)
    began = time.monotonic()
    stream = 1
    for first in range(0, streams, wave):
        ids = list(range(stream, stream + 2 * min(wave, streams - first), 2))
        connection.send(b"".join(h2frames.frame(HEADERS, END_HEADERS | END_STREAM, i, encoder.encode(fields))
                                 for i in ids))
        connection.read_until(lambda f: set(ids) <= connection.finished)
        assert set(ids) <= connection.finished, "the server stopped answering"
        stream = ids[-1] + 2
    connection.close()
    return time.monotonic() - began


def normal_upload_meanwhile(client, headers=None):
    """An upload from another client, started while the flood runs; its answer, once done."""
    answer = {}

    def run():
        answer["status"] = request("POST", NORMAL, body=b"calm book", headers={
            "Content-Type": EPUB, "X-Forwarded-For": client, **(headers or {})}).status
    thread = threading.Thread(target=run)
    thread.start()
    return thread, answer


def messages(daemon):
    settle_journal()
    return [e["MESSAGE"] for e in daemon.journal(TARGET="api_backend::logging")]


def suppressed_lines(daemon, client):
    pattern = re.compile(rf"\[WARN\] Suppressed (\d+) Log Records From '{re.escape(client)}'")
    settle_journal()
    return [int(m.group(1)) for e in daemon.journal(TARGET="api_backend::logging")
            if (m := pattern.fullmatch(e["MESSAGE"]))]


def assert_normal_upload_fully_logged(logged):
    for line in ("[INFO] Parsing Parameter Key-Value Pair 'format=Novel'",
                 "[INFO] Parsing Parameter Key-Value Pair 'series=Calm'",
                 "[INFO] Parsing Parameter Key-Value Pair 'volume=One'"):
        assert logged.count(line) == 1, line
    assert any(m.startswith("[INFO] File Path '") and "Calm" in m for m in logged)


# (what floods, how many streams, the path, extra fields, its budgeted lines per stream, how to
# recognise one of them)
FLOODS = {
    # 63 unknown query pieces: each is logged as a piece and warned about as an unknown key.
    "query pieces": (900, "/upload?" + "&".join(f"flood{i}=x" for i in range(63)), (), 126,
                     lambda m: m.startswith(("[INFO] Parsing Parameter Key-Value Pair 'flood",
                                             "[WARN] Parameter flood"))),
    "401 answers": (8000, "/upload?format=Novel&series=Flood&volume=One", (), 1,
                    lambda m: m == "[WARN] Unauthorized Upload from '10.9.0.1'"),
}


@pytest.mark.parametrize("flood", FLOODS, ids=list(FLOODS))
def test_a_flood_from_one_client_is_cut_to_its_budget_and_counted_in_one_line(daemon, flood):
    streams, path, extra, per_stream, is_flood_line = FLOODS[flood]
    env = {"UPLOAD_TOKEN": TOKEN} if flood == "401 answers" else {}
    daemon.start(journal_stderr=True, env=env)
    flooder, calm = "10.9.0.1", "10.9.0.2"
    thread = None
    began = time.monotonic()
    for half in range(2):
        if half == 1:
            thread, answer = normal_upload_meanwhile(calm, {"Authorization": f"Bearer {TOKEN}"})
        h2_flood(flooder, streams // 2, path, extra=extra)
    elapsed = time.monotonic() - began
    thread.join(timeout=60)
    assert answer["status"] == 200

    assert wait_for(lambda: suppressed_lines(daemon, flooder), timeout=10)
    time.sleep(1.5)
    logged = messages(daemon)
    written = sum(1 for m in logged if is_flood_line(m))
    assert written <= BURST + PER_SECOND * (elapsed + 2)
    counts = suppressed_lines(daemon, flooder)
    assert len(counts) == 1, counts
    assert written + counts[0] == streams * per_stream
    assert_normal_upload_fully_logged(logged)
    assert not suppressed_lines(daemon, calm)


def test_a_batch_of_500_books_from_one_client_loses_nothing(daemon, tmp_path):
    daemon.start(journal_stderr=True)
    # As the page sends them, one after another on one connection: each book created and
    # completed in one resumable request.
    urls = [f"{BASE_URL}/upload?format=Novel&series=Batch&volume={book}" for book in range(500)]
    done = subprocess.run(["curl", "-sS", "--http1.1", "-o", "/dev/null", "-w", "%{http_code}\\n",
                           "-H", f"Content-Type: {EPUB}", "-H", "Upload-Complete: ?1",
                           "-H", "X-Forwarded-For: 10.9.0.3", "--data-binary", "book", *urls],
                          capture_output=True, text=True, timeout=300)
    statuses = done.stdout.split()
    assert len(statuses) == 500 and set(statuses) <= {"200", "201"}, done.stderr
    time.sleep(1.5)
    logged = messages(daemon)
    for book in range(500):
        assert f"[INFO] Parsing Parameter Key-Value Pair 'volume={book}'" in logged
        assert any(m.startswith("[INFO] Upload complete: '") and f"/{book}.epub'" in m for m in logged)
    assert sum(m.startswith("[INFO] File Path '") for m in logged) == 500
    assert not suppressed_lines(daemon, "10.9.0.3")
