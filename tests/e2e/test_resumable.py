"""Resumable uploads against the real binary: a POST /upload with Upload-Complete creates an upload
resource at /upload/<id>; cutting the connection part way loses only the bytes not yet stored,
HEAD tells how far it got, PATCH goes on from there, DELETE gives up. Both protocols; the file and
the one library scan appear only once the last part is in."""
import base64
import hashlib
import hmac
import json
import os
import re
import selectors
import socket
import stat
import subprocess
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import h2frames
from h2frames import headers_frames, request_fields
from harness import BASE_URL, PORT, parse_answer, request, wait_for
from mock_kavita import SCAN, MockKavita

TARGET = "/upload?format=Manga&series=Long%20Trip&volume=7"
TARGET_FILE = "manga/Long Trip/7/7.cbz"
CBZ = "application/comic+zip"
PARTIAL = "application/partial-upload"
PROBLEMS = "https://iana.org/assignments/http-problem-types#"


@pytest.fixture
def kavita():
    mock = MockKavita(api_key="key")
    yield mock
    mock.close()


@pytest.fixture
def bookdrop(daemon, kavita):
    return daemon.start(env={"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key"})


def scans(kavita):
    return len(kavita.of_route(SCAN))


def records(daemon):
    folder = daemon.root / ".uploads"
    return sorted(p.name for p in folder.iterdir() if "." not in p.name) if folder.exists() else []


def part_files(daemon):
    """Whatever holds bytes of an unfinished upload, or is left of one."""
    return [p for p in daemon.root.rglob("*")
            if p.is_file() and (p.parent.name == ".uploads" and "." in p.name and p.name != "token.key"
                                or p.name.endswith(".part"))]


def library_tree(root):
    return sorted((str(p.relative_to(root)), p.is_dir() or p.stat().st_size) for p in root.rglob("*"))


def upload_id(location):
    match = re.fullmatch(r"/upload/([A-Za-z0-9_-]{22})", location)
    assert match, location
    return match.group(1)


def field_lines(base, extra):
    """base and extra as (name, value) pairs; extra a dict, or pairs where a field has several lines."""
    return list(base.items()) + list(extra.items() if isinstance(extra, dict) else extra or ())


def all_blocks(method, path, body=None, headers=None, http2=False):
    """Every head block curl saw (interim ones first) and the final answer; headers as request()
    takes them."""
    with tempfile.TemporaryDirectory() as scratch:
        head_path, body_path, upload = (Path(scratch) / n for n in ("head", "body", "upload"))
        args = ["curl", "-sS", "--max-time", "60", "-D", str(head_path), "-o", str(body_path),
                "--http2-prior-knowledge" if http2 else "--http1.1", "-X", method]
        for name, value in (headers.items() if isinstance(headers, dict) else headers or ()):
            args += ["-H", f"{name}: {value}"]
        if body is not None:
            upload.write_bytes(body)
            args += ["--data-binary", f"@{upload}"]
        subprocess.run(args + [BASE_URL + path], check=True, capture_output=True, timeout=65)
        head = head_path.read_bytes().decode("latin-1")
        blocks = [parse_answer(b, b"") for b in head.split("\r\n\r\n") if b.strip()]
        return blocks[:-1], parse_answer(head, body_path.read_bytes() if body_path.exists() else b"")


def create(body, complete, http2=False, extra=None):
    headers = field_lines({"Content-Type": CBZ, "Upload-Complete": "?1" if complete else "?0"}, extra)
    return request("POST", TARGET, body=body, headers=headers, http2=http2)


def offset_of(location, http2=False):
    answer = request("HEAD", location, http2=http2)
    assert answer.status == 204, answer
    return int(answer.headers["upload-offset"])


def append(location, offset, body, complete, http2=False, extra=None):
    headers = field_lines({"Content-Type": PARTIAL, "Upload-Offset": str(offset),
                           "Upload-Complete": "?1" if complete else "?0"}, extra)
    return request("PATCH", location, body=body, headers=headers, http2=http2)


def settled_offset(location, expected, http2=False):
    """The offset once the server has noticed the cut and stored what arrived."""
    assert wait_for(lambda: offset_of(location, http2) == expected, timeout=15), offset_of(location, http2)
    return expected


# --- cutting the connection --------------------------------------------------------------------------

def http1_cut(head, sent):
    """Sends a request head and part of its body, reads the 104's Location, and drops the connection."""
    connection = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    connection.sendall(head)
    interim = b""
    while b"\r\n\r\n" not in interim:
        chunk = connection.recv(4096)
        assert chunk, interim
        interim += chunk
    connection.sendall(sent)
    time.sleep(0.3)
    connection.close()
    return interim.decode("latin-1")


def http1_create_cut(whole, sent):
    head = (f"POST {TARGET} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {CBZ}\r\n"
            f"Content-Length: {len(whole)}\r\nUpload-Complete: ?1\r\n\r\n").encode()
    interim = http1_cut(head, sent)
    assert interim.startswith("HTTP/1.1 104 "), interim
    return re.search(r"\r\nLocation: (\S+)\r\n", interim).group(1)


def http1_append_cut(location, offset, rest, sent, extra=()):
    head = (f"PATCH {location} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {PARTIAL}\r\n"
            f"Content-Length: {len(rest)}\r\nUpload-Offset: {offset}\r\nUpload-Complete: ?1\r\n"
            + "".join(f"{name}: {value}\r\n" for name, value in extra) +
            "Expect: 100-continue\r\n\r\n").encode()
    # The 100 Continue is the interim answer to wait for before sending.
    interim = http1_cut(head, sent)
    assert interim.startswith("HTTP/1.1 100 "), interim


def h2_cut(fields, sent, stream=1):
    connection = h2frames.Connection()
    connection.send(headers_frames(stream, fields))
    # Within the server's windows, which start small and grow with what is taken.
    connection.send_data(stream, sent)
    assert connection.ping()
    time.sleep(0.3)
    connection.send(h2frames.rst_stream(stream))
    connection.close()


def h2_create_cut(daemon, whole, sent):
    h2_cut(request_fields(TARGET, extra=[("content-type", CBZ), ("content-length", str(len(whole))),
                                         ("upload-complete", "?1")]), sent)
    # The raw client reads no HPACK beyond the status, so the address comes from the log.
    found = wait_for(lambda: re.search(r"Upload resource (/upload/\S+) created", daemon.stdout()), timeout=10)
    assert found, daemon.stdout()
    return re.search(r"Upload resource (/upload/\S+) created", daemon.stdout()).group(1)


def h2_append_cut(location, offset, rest, sent, extra=()):
    h2_cut(request_fields(location, method="PATCH",
                          extra=[("content-type", PARTIAL), ("content-length", str(len(rest))),
                                 ("upload-offset", str(offset)), ("upload-complete", "?1"),
                                 *((name.lower(), value) for name, value in extra)]), sent)


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_cut_at_a_third_and_two_thirds_then_resumed_gives_the_same_file_and_one_scan(bookdrop, kavita, http2):
    whole = os.urandom(600 * 1024)
    third = len(whole) // 3
    if http2:
        location = h2_create_cut(bookdrop, whole, whole[:third])
    else:
        location = http1_create_cut(whole, whole[:third])
    offset = settled_offset(location, third, http2)
    assert not (bookdrop.root / TARGET_FILE).exists()

    rest = whole[offset:]
    if http2:
        h2_append_cut(location, offset, rest, rest[:third])
    else:
        http1_append_cut(location, offset, rest, rest[:third])
    offset = settled_offset(location, 2 * third, http2)
    assert not (bookdrop.root / TARGET_FILE).exists() and scans(kavita) == 0

    answer = append(location, offset, whole[offset:], complete=True, http2=http2)
    assert (answer.status, answer.headers.get("upload-complete")) == (200, "?1")
    assert (bookdrop.root / TARGET_FILE).read_bytes() == whole
    assert wait_for(lambda: scans(kavita) == 1) and scans(kavita) == 1
    assert request("HEAD", location).status == 404
    assert records(bookdrop) == [] and part_files(bookdrop) == []


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_creation_announces_the_resource_in_a_104_and_a_whole_body_completes_at_once(bookdrop, kavita, http2):
    body = b"PK\x03\x04 one go"
    interim, final = all_blocks("POST", TARGET, body=body, http2=http2,
                                headers={"Content-Type": CBZ, "Upload-Complete": "?1"})
    assert [block.status for block in interim] == [104]
    upload_id(interim[0].headers["location"])
    assert re.fullmatch(r"max-age=(3600|3599)", interim[0].headers["upload-limit"])
    assert (final.status, final.headers.get("upload-complete"), final.body) == (200, "?1", b"")
    assert (bookdrop.root / TARGET_FILE).read_bytes() == body
    assert wait_for(lambda: scans(kavita) == 1)
    assert records(bookdrop) == [] and part_files(bookdrop) == []


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_no_content_answers_carry_no_content_length(bookdrop, http2):
    location = create(b"part", complete=False, http2=http2).headers["location"]
    for answer in (request("HEAD", location, http2=http2), append(location, 4, b"more", False, http2=http2),
                   request("DELETE", location, http2=http2)):
        assert answer.status == 204 and "content-length" not in answer.headers, answer


def test_parts_survive_a_restart_of_bookdrop(daemon, kavita):
    env = {"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key"}
    daemon.start(env=env)
    whole = os.urandom(100_000)
    created = create(whole[:40_000], complete=False, extra={"Upload-Length": str(len(whole))})
    assert (created.status, created.headers["upload-offset"], created.headers["upload-complete"]) == \
        (201, "40000", "?0")
    location = created.headers["location"]
    daemon.stop()
    daemon.start(env=env)

    head = request("HEAD", location)
    assert head.status == 204
    assert (head.headers["upload-offset"], head.headers["upload-length"], head.headers["upload-complete"],
            head.headers["cache-control"]) == ("40000", "100000", "?0", "no-store")
    middle = append(location, 40_000, whole[40_000:70_000], complete=False)
    assert (middle.status, middle.headers["upload-offset"]) == (204, "70000")
    assert append(location, 70_000, whole[70_000:], complete=True).status == 200
    assert (daemon.root / TARGET_FILE).read_bytes() == whole
    assert wait_for(lambda: scans(kavita) == 1)


def test_an_append_at_the_wrong_offset_is_told_the_right_one(bookdrop):
    location = create(b"0123456789", complete=False).headers["location"]
    for wrong in (0, 5, 11):
        answer = append(location, wrong, b"abc", complete=False)
        assert (answer.status, answer.headers["upload-offset"], answer.headers["upload-complete"]) == \
            (409, "10", "?0")
        problem = json.loads(answer.body)
        assert problem["type"] == PROBLEMS + "mismatching-upload-offset"
        assert (problem["expected-offset"], problem["provided-offset"]) == (10, wrong)
    assert offset_of(location) == 10


def silent_patch(location, offset, sent, length, address="127.0.0.1", port=PORT):
    """A PATCH whose client sends `sent` and then nothing more, its socket left open."""
    connection = socket.create_connection((address, port), timeout=10)
    connection.sendall((f"PATCH {location} HTTP/1.1\r\nHost: {address}\r\nContent-Type: {PARTIAL}\r\n"
                        f"Content-Length: {length}\r\nUpload-Offset: {offset}\r\nUpload-Complete: ?1\r\n\r\n"
                        ).encode() + sent)
    return connection


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_a_newer_request_ends_an_append_whose_client_went_silent(bookdrop, kavita, http2):
    whole = os.urandom(3 * 1024 * 1024)
    location = create(b"", complete=False, extra={"Upload-Length": str(len(whole))}).headers["location"]
    silent = silent_patch(location, 0, whole[:1_000_000], len(whole))
    try:
        # Until the server has all of the first million bytes the offset may be lower.
        assert wait_for(lambda: offset_of(location, http2) == 1_000_000, timeout=10)
        started = time.monotonic()
        assert offset_of(location, http2) == 1_000_000
        assert time.monotonic() - started < 2
        answer = append(location, 1_000_000, whole[1_000_000:], complete=True, http2=http2)
        assert answer.status == 200, answer
    finally:
        silent.close()
    assert (bookdrop.root / TARGET_FILE).read_bytes() == whole
    assert wait_for(lambda: scans(kavita) == 1)
    assert records(bookdrop) == [] and part_files(bookdrop) == []


@pytest.mark.parametrize("first,then", [
    ({"Upload-Length": "10"}, {"Upload-Length": "12"}),
    ({"Upload-Length": "10"}, {}),
    ({}, {"Upload-Length": "3"}),
], ids=["two-lengths", "completed-short", "length-below-offset"])
def test_lengths_that_disagree_are_refused_with_the_problem_type(bookdrop, first, then):
    location = create(b"01234", complete=False, extra=first).headers["location"]
    answer = append(location, 5, b"567", complete=True, extra=then)
    assert (answer.status, answer.headers["upload-complete"]) == (400, "?0")
    assert json.loads(answer.body)["type"] == PROBLEMS + "inconsistent-upload-length"
    assert not (bookdrop.root / TARGET_FILE).exists()


def test_a_body_past_the_known_length_ends_the_upload(bookdrop):
    location = create(b"01234", complete=False, extra={"Upload-Length": "8"}).headers["location"]
    answer = append(location, 5, b"56789", complete=False)
    assert (answer.status, json.loads(answer.body)["type"]) == (400, PROBLEMS + "inconsistent-upload-length")
    assert request("HEAD", location).status == 404
    assert records(bookdrop) == [] and part_files(bookdrop) == []


def test_an_expired_upload_is_gone(bookdrop):
    location = create(b"first part", complete=False).headers["location"]
    record = bookdrop.root / ".uploads" / upload_id(location)
    created = int(re.search(r"^created (\d+)$", record.read_text(), re.M).group(1))
    record.write_text(record.read_text().replace(f"created {created}", f"created {created - 86_401}"))
    assert request("HEAD", location).status == 404
    assert append(location, 10, b"more", complete=True).status == 404
    assert records(bookdrop) == [] and part_files(bookdrop) == []


def test_expired_uploads_are_swept_at_start_up(daemon):
    daemon.start()
    location = create(b"first part", complete=False).headers["location"]
    daemon.stop()
    record = daemon.root / ".uploads" / upload_id(location)
    record.write_text(re.sub(r"^created \d+$", "created 1000", record.read_text(), flags=re.M))
    daemon.start()
    assert records(daemon) == [] and part_files(daemon) == []


def test_a_cancelled_upload_is_gone_and_never_scanned(bookdrop, kavita):
    location = create(b"first part", complete=False).headers["location"]
    assert request("DELETE", location).status == 204
    for method in ("HEAD", "DELETE"):
        assert request(method, location).status == 404
    assert append(location, 10, b"more", complete=True).status == 404
    assert records(bookdrop) == [] and part_files(bookdrop) == []
    assert not (bookdrop.root / TARGET_FILE).exists() and scans(kavita) == 0


def test_a_path_naming_no_upload_is_not_found_whatever_the_method(bookdrop):
    for path in ("/upload/extra", "/upload/AAAAAAAAAAAAAAAAAAAAAA", "/upload/../../etc", "/upload/x/y"):
        for method in ("POST", "GET", "PATCH", "HEAD", "DELETE", "PUT"):
            answer = request(method, path, body=b"" if method in ("POST", "PATCH", "PUT") else None)
            assert (method, path, answer.status, answer.body) == (method, path, 404, b""), answer


def test_a_known_upload_takes_head_patch_and_delete_only(bookdrop):
    location = create(b"x", complete=False).headers["location"]
    for method in ("GET", "POST", "PUT"):
        answer = request(method, location, body=b"" if method != "GET" else None)
        assert (answer.status, answer.headers["allow"]) == (405, "HEAD, PATCH, DELETE")
    wrong_type = request("PATCH", location, body=b"y", headers={
        "Content-Type": CBZ, "Upload-Offset": "1", "Upload-Complete": "?1"})
    assert wrong_type.status == 415
    no_offset = request("PATCH", location, body=b"y", headers={"Content-Type": PARTIAL, "Upload-Complete": "?1"})
    assert no_offset.status == 400
    assert offset_of(location) == 1


def empty_creations(count, source="127.0.0.1"):
    """count empty creations on one kept-alive connection from source; the final statuses."""
    connection = socket.create_connection(("127.0.0.1", PORT), timeout=10, source_address=(source, 0))
    head = (f"POST {TARGET} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: {CBZ}\r\n"
            "Content-Length: 0\r\nUpload-Complete: ?0\r\n\r\n").encode()
    statuses = []
    reader = connection.makefile("rb")
    for _ in range(count):
        connection.sendall(head)
        while True:
            status = int(reader.readline().split()[1])
            length = 0
            retry_after = None
            while (line := reader.readline()) not in (b"\r\n", b""):
                name, _, value = line.decode().partition(":")
                if name.lower() == "content-length":
                    length = int(value)
                if name.lower() == "retry-after":
                    retry_after = value.strip()
            reader.read(length)
            if status != 104:
                break
        statuses.append((status, retry_after))
    connection.close()
    return statuses


def test_one_client_holds_at_most_a_quarter_of_the_unfinished_uploads(bookdrop):
    statuses = empty_creations(205)
    assert statuses[:50] == [(201, None)] * 50
    assert statuses[50:] == [(503, "3600")] * 155
    assert len(records(bookdrop)) == 50
    # Another client still finds places.
    assert empty_creations(1, source="127.0.0.2") == [(201, None)]
    assert not list(bookdrop.root.glob("manga/*"))


def test_an_upload_an_hour_without_a_byte_gives_its_place_back(bookdrop):
    locations = [create(b"x", complete=False).headers["location"] for _ in range(50)]
    assert empty_creations(1) == [(503, "3600")]
    record = bookdrop.root / ".uploads" / upload_id(locations[0])
    # Made, and last written to, an hour ago.
    record.write_text(re.sub(r"^(created|touched) (\d+)$", lambda m: f"{m.group(1)} {int(m.group(2)) - 3600}",
                             record.read_text(), flags=re.M))
    assert empty_creations(1) == [(201, None)]
    assert request("HEAD", locations[0]).status == 404


def test_a_file_where_a_folder_should_be_is_refused_at_creation(bookdrop):
    blocker = bookdrop.root / "manga" / "Long Trip"
    blocker.parent.mkdir()
    blocker.write_bytes(b"")
    answer = create(b"x", complete=False)
    assert (answer.status, answer.body) == (500, b"Unable to Create Path")
    assert records(bookdrop) == [] and part_files(bookdrop) == []


def test_fifty_creations_then_fifty_deletes_leave_the_library_as_it_was(bookdrop):
    (bookdrop.root / "manga").mkdir(exist_ok=True)
    before = library_tree(bookdrop.root)
    locations = [create(os.urandom(1000), complete=False).headers["location"] for _ in range(50)]
    assert len(records(bookdrop)) == 50
    assert all(request("DELETE", location).status == 204 for location in locations)
    assert library_tree(bookdrop.root) == before


def test_racing_deletes_and_appends_leave_no_record(bookdrop):
    def race(location):
        with ThreadPoolExecutor(2) as pair:
            patched = pair.submit(append, location, 0, b"", False)
            deleted = pair.submit(request, "DELETE", location)
            return patched.result().status, deleted.result().status

    for _ in range(4):
        locations = [create(b"", complete=False).headers["location"] for _ in range(50)]
        with ThreadPoolExecutor(8) as pool:
            outcomes = list(pool.map(race, locations))
        assert all(deleted == 204 and patched in (204, 404, 409) for patched, deleted in outcomes), outcomes
        assert records(bookdrop) == [] and part_files(bookdrop) == []


def test_the_readme_clean_up_of_stray_parts_leaves_a_paused_upload_resumable(bookdrop, kavita):
    whole = os.urandom(200_000)
    location = create(whole[:80_000], complete=False).headers["location"]
    hours_ago = time.time() - 7200
    for path in bookdrop.root.rglob("*"):
        os.utime(path, (hours_ago, hours_ago))
    subprocess.run(["find", str(bookdrop.root), "-name", ".*.part", "-mmin", "+60", "-delete"], check=True)
    assert append(location, 80_000, whole[80_000:], complete=True).status == 200
    assert (bookdrop.root / TARGET_FILE).read_bytes() == whole


@pytest.mark.parametrize("field", [None, "yes", "?2", "1"], ids=["absent", "yes", "?2", "1"])
def test_a_client_without_a_valid_upload_complete_gets_a_plain_upload(bookdrop, kavita, field):
    headers = {"Content-Type": CBZ}
    if field is not None:
        headers["Upload-Complete"] = field
    interim, final = all_blocks("POST", TARGET, body=b"PK plain", headers=headers)
    assert interim == [] and (final.status, final.body) == (200, b"")
    assert "upload-complete" not in final.headers
    assert (bookdrop.root / TARGET_FILE).read_bytes() == b"PK plain"
    assert records(bookdrop) == []


def test_creation_is_checked_like_a_plain_upload_first(bookdrop):
    answer = request("POST", "/upload?format=Comic&series=S&volume=1", body=b"x",
                     headers={"Content-Type": CBZ, "Upload-Complete": "?0"})
    assert answer.status == 400
    answer = request("POST", TARGET, body=b"x", headers={"Content-Type": "text/plain", "Upload-Complete": "?0"})
    assert answer.status == 415
    assert records(bookdrop) == [] and part_files(bookdrop) == []


# --- token and digest ---------------------------------------------------------------------------------

TOKEN = "a-token-of-sixteen-or-more"


def bearer(token):
    return {"Authorization": f"Bearer {token}"}


def test_every_request_on_an_upload_needs_the_token_that_created_it(daemon, kavita):
    env = {"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key", "UPLOAD_TOKEN": TOKEN}
    daemon.start(env=env)
    assert create(b"first", complete=False).status == 401
    location = create(b"first", complete=False, extra=bearer(TOKEN)).headers["location"]
    for credentials in ({}, bearer("another-token-of-sixteen")):
        assert request("HEAD", location, headers=credentials).status == 401
        assert append(location, 5, b" second", complete=True, extra=credentials).status == 401
        assert request("DELETE", location, headers=credentials).status == 401
    assert request("HEAD", location, headers=bearer(TOKEN)).headers["upload-offset"] == "5"

    # A restart with another token does not hand the upload to it.
    daemon.stop()
    daemon.start(env={**env, "UPLOAD_TOKEN": "a-new-token-of-sixteen"})
    assert request("HEAD", location, headers=bearer("a-new-token-of-sixteen")).status == 401
    daemon.stop()
    daemon.start(env=env)
    answer = append(location, 5, b" second", complete=True, extra=bearer(TOKEN))
    assert (answer.status, answer.headers["upload-complete"]) == (200, "?1")
    assert (daemon.root / TARGET_FILE).read_bytes() == b"first second"


def test_the_record_keeps_a_keyed_mac_of_the_token_and_an_older_builds_bare_hash_still_works(daemon, kavita):
    env = {"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key", "UPLOAD_TOKEN": TOKEN}
    daemon.start(env=env)
    location = create(b"first", complete=False, extra=bearer(TOKEN)).headers["location"]
    key = daemon.root / ".uploads" / "token.key"
    assert (stat.S_IMODE(key.stat().st_mode), key.stat().st_size) == (0o600, 32)
    record = daemon.root / ".uploads" / upload_id(location)
    bare = hashlib.sha256(TOKEN.encode()).hexdigest()
    mac = hmac.new(key.read_bytes(), bare.encode(), "sha256").hexdigest()
    text = record.read_text()
    assert bare not in text
    assert f"token-hmac {mac}\n" in text and f"owner token {mac}\n" in text

    # What an older build wrote: the token's bare hash. It still names the token, and only it, and
    # the next save puts the MAC in its place.
    daemon.stop()
    record.write_text(text.replace(f"token-hmac {mac}", f"token-sha256 {bare}").replace(mac, bare))
    daemon.start(env=env)
    assert request("HEAD", location, headers=bearer("another-token-of-sixteen")).status == 401
    assert append(location, 5, b" second", complete=False, extra=bearer(TOKEN)).status == 204
    text = record.read_text()
    assert bare not in text
    assert f"token-hmac {mac}\n" in text and f"owner token {mac}\n" in text


def content_digest(data):
    return {"Content-Digest": f"sha-256=:{base64.b64encode(hashlib.sha256(data).digest()).decode()}:"}


def repr_digest(data):
    return {"Repr-Digest": content_digest(data)["Content-Digest"]}


def md5_field(data):
    return f"md5=:{base64.b64encode(hashlib.md5(data).digest()).decode()}:"


def assert_ended(bookdrop, kavita, answer, location, http2):
    """The upload is over and left nothing: no book, no scan, no record, no part."""
    assert (answer.status, answer.body, answer.headers["upload-complete"]) == (400, b"Content Digest Mismatch", "?1")
    assert not (bookdrop.root / TARGET_FILE).exists() and scans(kavita) == 0
    assert request("HEAD", location, http2=http2).status == 404
    assert records(bookdrop) == [] and part_files(bookdrop) == []


# Several lines of one field are one value (RFC 9110, 5.3): md5, which is ignored, must not hide the
# wrong sha-256 in the second line.
@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_every_line_of_a_content_digest_counts_and_a_wrong_one_refuses_only_its_request(bookdrop, kavita, http2):
    body = os.urandom(20_000)
    two_lines = [("Content-Digest", md5_field(body)), ("Content-Digest", content_digest(body[::-1])["Content-Digest"])]
    interim, answer = all_blocks("POST", TARGET, body=body, http2=http2,
                                 headers=[("Content-Type", CBZ), ("Upload-Complete", "?1"), *two_lines])
    assert (answer.status, answer.body, answer.headers["upload-complete"], answer.headers["upload-offset"]) == \
        (400, b"Content Digest Mismatch", "?0", "0")
    assert not (bookdrop.root / TARGET_FILE).exists() and scans(kavita) == 0
    location = interim[-1].headers["location"]
    assert offset_of(location, http2) == 0
    refused = append(location, 0, body, True, http2=http2, extra=two_lines)
    assert (refused.status, refused.headers["upload-offset"]) == (400, "0")
    stored = append(location, 0, body, True, http2=http2,
                    extra=[("Content-Digest", md5_field(body)), ("Content-Digest", content_digest(body)["Content-Digest"])])
    assert stored.status == 200
    assert (bookdrop.root / TARGET_FILE).read_bytes() == body
    assert wait_for(lambda: scans(kavita) == 1)


# The damaged part is larger than a checkpoint's worth: a request's digest vouches for all of its
# content or none, so no checkpoint may have counted any of it.
@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_each_part_is_checked_against_its_own_digest_and_a_damaged_one_costs_only_itself(bookdrop, kavita, http2):
    first, third = os.urandom(30_000), os.urandom(30_000)
    second = os.urandom(65 * 1024 * 1024 + 1000)
    whole = first + second + third
    created = create(first, complete=False, http2=http2, extra={**content_digest(first), "Upload-Length": str(len(whole))})
    assert (created.status, created.headers["upload-offset"]) == (201, "30000")
    location = created.headers["location"]
    damaged = second[:-1] + bytes([second[-1] ^ 1])
    refused = append(location, 30_000, damaged, False, http2=http2, extra=content_digest(second))
    assert (refused.status, refused.body, refused.headers["upload-complete"], refused.headers["upload-offset"]) == \
        (400, b"Content Digest Mismatch", "?0", "30000")
    assert offset_of(location, http2) == 30_000
    taken = append(location, 30_000, second, False, http2=http2, extra=content_digest(second))
    assert (taken.status, taken.headers["upload-offset"]) == (204, str(30_000 + len(second)))
    done = append(location, 30_000 + len(second), third, True, http2=http2, extra=content_digest(third))
    assert (done.status, done.headers["upload-complete"]) == (200, "?1")
    assert (bookdrop.root / TARGET_FILE).read_bytes() == whole
    assert wait_for(lambda: scans(kavita) == 1)


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_a_part_with_a_digest_cut_short_counts_nothing_of_itself(bookdrop, http2):
    first, rest = os.urandom(30_000), os.urandom(200_000)
    location = create(first, complete=False, http2=http2).headers["location"]
    (h2_append_cut if http2 else http1_append_cut)(location, 30_000, rest, rest[:120_000],
                                                   extra=content_digest(rest).items())
    # Without the digest the 120,000 bytes that came would count (the cutting tests above).
    assert settled_offset(location, 30_000, http2) == 30_000
    assert append(location, 30_000, rest, True, http2=http2, extra=content_digest(rest)).status == 200
    assert (bookdrop.root / TARGET_FILE).read_bytes() == first + rest


# given: on which request the Repr-Digest comes (the value of the whole file, whichever it is).
@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
@pytest.mark.parametrize("given,right", [
    ("creation", True), ("creation", False), ("append", True), ("append", False), ("both, disagreeing", False),
])
def test_a_repr_digest_describes_the_whole_file_and_a_wrong_one_ends_the_upload(bookdrop, kavita, http2, given, right):
    whole = os.urandom(50_000)
    described = whole if right else whole[::-1]
    at_creation = repr_digest(described if given != "both, disagreeing" else whole) if given != "append" else {}
    on_append = repr_digest(described) if given != "creation" else {}
    location = create(whole[:20_000], complete=False, http2=http2, extra=at_creation).headers["location"]
    answer = append(location, 20_000, whole[20_000:], True, http2=http2, extra=on_append)
    if right:
        assert (answer.status, answer.headers["upload-complete"]) == (200, "?1")
        assert (bookdrop.root / TARGET_FILE).read_bytes() == whole
        assert wait_for(lambda: scans(kavita) == 1)
    else:
        assert_ended(bookdrop, kavita, answer, location, http2)


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_every_line_of_a_repr_digest_counts(bookdrop, kavita, http2):
    whole = os.urandom(20_000)
    interim, answer = all_blocks("POST", TARGET, body=whole, http2=http2, headers=[
        ("Content-Type", CBZ), ("Upload-Complete", "?1"),
        ("Repr-Digest", md5_field(whole)), ("Repr-Digest", repr_digest(whole[::-1])["Repr-Digest"])])
    assert_ended(bookdrop, kavita, answer, interim[-1].headers["location"], http2)


def test_an_upload_keeps_a_bounded_number_of_repr_digests(bookdrop):
    location = create(b"", complete=False).headers["location"]
    for n in range(16):
        assert append(location, 0, b"", False, extra=repr_digest(b"%d" % n)).status == 204
    refused = append(location, 0, b"", False, extra=repr_digest(b"one too many"))
    assert (refused.status, refused.body) == (400, b"Too Many Repr-Digest Values")
    # A value it holds already is no new one.
    assert append(location, 0, b"", False, extra=repr_digest(b"3")).status == 204


# --- scripts/upload ---------------------------------------------------------------------------------

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "upload"


class CuttingRelay:
    """A relay in front of bookdrop that drops the connection through which the client's bytes,
    counted over all its connections, pass `after`, then 2 × `after` and so on, `cuts` times in all;
    then everything passes whole."""

    def __init__(self, after, cuts=1):
        self.after, self.cuts = after, cuts
        self.sent, self.next_cut = 0, after
        self.lock = threading.Lock()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._relay, args=(client,), daemon=True).start()

    def _passed(self, count):
        """How many of the count bytes the client sends next pass before a cut; None: all, no cut."""
        with self.lock:
            if self.cuts == 0 or self.sent + count < self.next_cut:
                self.sent += count
                return None
            passing = self.next_cut - self.sent
            self.sent = self.next_cut
            self.next_cut += self.after
            self.cuts -= 1
            return passing

    def _through(self, data):
        """What passes of the client's data, and whether the connection is cut after it."""
        passing = self._passed(len(data))
        return (data, False) if passing is None else (data[:passing], True)

    def _relay(self, client):
        server = socket.create_connection(("127.0.0.1", PORT), timeout=30)
        with selectors.DefaultSelector() as selector:
            selector.register(client, selectors.EVENT_READ, server)
            selector.register(server, selectors.EVENT_READ, client)
            try:
                while True:
                    for key, _ in selector.select(timeout=30):
                        data = key.fileobj.recv(65536)
                        if not data:
                            raise ConnectionError
                        if key.fileobj is client:
                            data, cut = self._through(data)
                            if cut:
                                key.data.sendall(data)
                                # Gives the server a moment to store what passed before the cut.
                                time.sleep(0.3)
                                raise ConnectionError
                        key.data.sendall(data)
            except (ConnectionError, OSError):
                pass
        client.close()
        server.close()

    def close(self):
        self.listener.close()


class DamagingRelay(CuttingRelay):
    """A relay that flips one bit of the first copy of `marker` it sees whole in what a client
    sends, and cuts nothing."""

    def __init__(self, marker):
        super().__init__(after=0, cuts=0)
        self.marker, self.damaged = marker, False

    def _through(self, data):
        with self.lock:
            at = -1 if self.damaged else data.find(self.marker)
            if at >= 0:
                self.damaged = True
                data = data[:at] + bytes([data[at] ^ 1]) + data[at + 1:]
        return data, False


MIB = 1024 * 1024


# With digests the script sends 1 MiB parts here, each with its Content-Digest and the first with
# the Repr-Digest of the whole file: a cut costs the part it broke, so it resumes where that began.
# Without, it sends one part, and bookdrop keeps whatever arrived.
@pytest.mark.parametrize("cuts", [1, 2], ids=["one-cut", "two-cuts"])
@pytest.mark.parametrize("options,resumed_at", [
    (["--part-size", "1"], [MIB, 2 * MIB]), (["--no-digest"], None),
], ids=["parts-with-digests", "one-part-without"])
def test_the_upload_script_resumes_after_the_connection_breaks_off(bookdrop, kavita, tmp_path, cuts, options,
                                                                  resumed_at):
    book = tmp_path / "book.cbz"
    book.write_bytes(os.urandom(3 * MIB + 1000))
    relay = CuttingRelay(after=MIB + MIB // 2, cuts=cuts)
    try:
        done = subprocess.run([str(SCRIPT), str(book), "--format", "Manga", "--series", "Long Trip",
                               "--volume", "7", "--url", relay.url, "--retries", "3", *options],
                              capture_output=True, text=True, timeout=120)
    finally:
        relay.close()
    assert (done.returncode, done.stdout.strip()) == (0, "200 OK"), done.stderr
    resumptions = [int(n) for n in re.findall(r"resuming at byte (\d+)", done.stderr)]
    assert len(resumptions) == cuts, done.stderr
    if resumed_at:
        assert resumptions == resumed_at[:cuts], done.stderr
    assert (bookdrop.root / TARGET_FILE).read_bytes() == book.read_bytes()
    assert wait_for(lambda: scans(kavita) == 1) and scans(kavita) == 1


def test_the_upload_script_sends_a_part_that_arrived_damaged_again(bookdrop, kavita, tmp_path):
    marker = os.urandom(16)
    # Many copies, all in the second part, so that one lies whole in some read of the relay
    # whatever the chunk framing around it.
    second = b"".join(marker + os.urandom(4080) for _ in range(MIB // 4096))
    book = tmp_path / "book.cbz"
    book.write_bytes(os.urandom(MIB) + second + os.urandom(1000))
    relay = DamagingRelay(marker)
    try:
        done = subprocess.run([str(SCRIPT), str(book), "--format", "Manga", "--series", "Long Trip",
                               "--volume", "7", "--url", relay.url, "--retries", "3", "--part-size", "1"],
                              capture_output=True, text=True, timeout=120)
    finally:
        relay.close()
    assert (done.returncode, done.stdout.strip()) == (0, "200 OK"), done.stderr
    assert relay.damaged and re.findall(r"resuming at byte (\d+)", done.stderr) == [str(MIB)], done.stderr
    assert "Content Digest Mismatch" in bookdrop.stderr()
    assert (bookdrop.root / TARGET_FILE).read_bytes() == book.read_bytes()
    assert wait_for(lambda: scans(kavita) == 1) and scans(kavita) == 1


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_a_part_is_the_services_alone_and_the_stored_book_has_the_librarys_mode(bookdrop, http2):
    library_mode = 0o666 & ~current_umask()
    created = create(b"01234", complete=False, http2=http2, extra={"Upload-Length": "8"})
    location = created.headers["location"]
    parts = part_files(bookdrop)
    assert parts and {p.stat().st_mode & 0o777 for p in parts} == {0o600}
    assert append(location, 5, b"567", complete=True, http2=http2).status == 200
    assert (bookdrop.root / TARGET_FILE).stat().st_mode & 0o777 == library_mode
    (bookdrop.root / TARGET_FILE).unlink()
    assert create(b"whole book", complete=True, http2=http2).status == 200
    assert (bookdrop.root / TARGET_FILE).stat().st_mode & 0o777 == library_mode


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask
