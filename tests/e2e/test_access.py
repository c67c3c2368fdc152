"""UPLOAD_TOKEN and the digest fields against the real binary on both protocols: who is let in,
what a refusal leaves untouched (no body read, nothing written, no Kavita), that the token shows
in no output, and that a body is stored only when it matches the digests it came with."""
import base64
import hashlib
import json
import os
import subprocess
import uuid

import pytest
from hpack import Decoder

import h2frames
from h2frames import DATA, END_STREAM, HEADERS, RST_STREAM, WINDOW_UPDATE, headers_frames, request_fields
from harness import Answer, port_open, request, settle_journal, wait_for
from mock_kavita import AUTHENTICATE, MockKavita
from test_faults import http1_head, raw_connection, read_to_end, status_of

PROTOCOLS = pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
TOKEN = f"bd-{uuid.uuid4().hex}"
TARGET = "/upload?format=Novel&series=Saga&volume=Vol%201"
EPUB = "application/epub+zip"
UPLOAD_LINES = ("File Path", "FilePath {", "Scan Triggered", "Error Triggering Library Scan")


@pytest.fixture
def kavita():
    mock = MockKavita(api_key="key")
    yield mock
    mock.close()


def start(daemon, kavita, token=TOKEN, **env):
    settings = {"KAVITA_URL": kavita.url, "KAVITA_API_KEY": "key", **env}
    if token is not None:
        settings["UPLOAD_TOKEN"] = token
    return daemon.start(env=settings)


def upload(body, http2=False, authorization=None, path=TARGET, **fields):
    headers = {"Content-Type": EPUB, **fields}
    if authorization is not None:
        headers["Authorization"] = authorization
    return request("POST", path, body=body, headers=headers, http2=http2)


def h2_headers(connection, stream):
    """The decoded response fields of a stream on a connection with one response."""
    block = b"".join(f.payload for f in connection.received if f.stream == stream and f.kind == HEADERS)
    return dict(Decoder().decode(block))


def refused_upload(body, http2=False, authorization=None, **fields):
    """As upload(), but over HTTP/2 with frames of our own: curl 7.88 takes the stream reset that
    follows an answer given before the body was read for a framing error and shows no answer."""
    if not http2:
        return upload(body, False, authorization, **fields)
    extra = [("content-type", EPUB), *((name.lower(), value) for name, value in fields.items())]
    if authorization is not None:
        extra.append(("authorization", authorization))
    connection = h2frames.Connection()
    connection.send(headers_frames(1, request_fields(TARGET, extra=extra)),
                    h2frames.data_frames(1, body, end_stream=True))
    connection.read_until(lambda f: f.stream == 1 and (f.kind == RST_STREAM or f.flags & END_STREAM))
    connection.close()
    headers = h2_headers(connection, 1)
    text = b"".join(f.payload for f in connection.received if f.stream == 1 and f.kind == DATA)
    return Answer(int(headers.pop(":status")), headers, text)


def target(daemon):
    return daemon.root / "novels" / "Saga" / "Vol 1" / "Vol 1.epub"


# Made at start-up whenever a token is set, before any request: what a request leaves is the rest.
RECORD_KEY = ".uploads/token.key"


def files_under(root):
    return sorted(name for name in (str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())
                  if name != RECORD_KEY)


def digest_field(algorithm, data):
    hashed = hashlib.new(algorithm.replace("-", ""), data).digest()
    return f"{algorithm}=:{base64.b64encode(hashed).decode()}:"


def assert_refused_untouched(daemon, kavita, answer, status, text, logged):
    assert (answer.status, answer.body) == (status, text.encode())
    assert files_under(daemon.root) == []
    assert kavita.of_route(AUTHENTICATE) == []
    out = daemon.stdout() + daemon.stderr()
    assert logged in out
    assert not [line for line in out.splitlines() if any(word in line for word in UPLOAD_LINES)]


# --- the token --------------------------------------------------------------------------------------

@PROTOCOLS
@pytest.mark.parametrize("authorization", [
    None, f"Basic {TOKEN}", "Bearer", f"Bearer {TOKEN}x", f"Bearer {TOKEN[:-1]}", TOKEN,
], ids=["missing", "other-scheme", "no-credentials", "longer", "shorter", "no-scheme"])
def test_upload_without_the_token_is_refused_alike(daemon, kavita, http2, authorization):
    start(daemon, kavita)
    answer = refused_upload(b"PK\x03\x04 refused", http2, authorization)
    assert answer.headers["www-authenticate"] == 'Bearer realm="bookdrop"'
    assert_refused_untouched(daemon, kavita, answer, 401, "Unauthorized",
                             "[WARN] Unauthorized Upload from '127.0.0.1'\n")
    assert daemon.stdout().count("Unauthorized Upload") == 1


@PROTOCOLS
def test_upload_with_the_token_is_stored(daemon, kavita, http2):
    start(daemon, kavita)
    answer = upload(b"PK\x03\x04 welcome", http2, f"bearer  {TOKEN}")
    assert (answer.status, answer.body) == (200, b"")
    assert target(daemon).read_bytes() == b"PK\x03\x04 welcome"
    assert wait_for(lambda: "[INFO] Scan Triggered" in daemon.stdout())
    assert "Unauthorized" not in daemon.stdout() + daemon.stderr()


def test_without_a_token_setting_anyone_may_upload(daemon, kavita):
    start(daemon, kavita, token="")
    assert upload(b"PK\x03\x04 open", authorization="Bearer whatever").status == 200
    assert target(daemon).read_bytes() == b"PK\x03\x04 open"


@pytest.mark.parametrize("token, message", [
    ("fifteen-chars-x", "UPLOAD_TOKEN must be at least 16 characters long"),
    ("é" * 15, "UPLOAD_TOKEN must be at least 16 characters long"),
    ("ok-token-\udcff-012345", "UPLOAD_TOKEN is not valid UTF-8"),
], ids=["15 characters", "15 characters in 30 bytes", "not UTF-8"])
def test_unusable_token_stops_start_up_before_the_port_opens(daemon, kavita, token, message):
    daemon.start(env={"UPLOAD_TOKEN": token}, wait=False)
    assert daemon.wait_exit() != 0
    assert daemon.stderr().endswith("\n" + message + "\n")
    assert token not in daemon.stderr()
    assert token not in daemon.stdout()
    assert not port_open()


def test_sixteen_characters_in_any_script_are_enough(daemon, kavita):
    start(daemon, kavita, token="é" * 16)
    assert upload(b"PK\x03\x04 accents", authorization="Bearer " + "é" * 16).status == 200


def refused_h2_without_body(length):
    connection = h2frames.Connection()
    connection.send(headers_frames(1, request_fields(TARGET, extra=[
        ("content-type", EPUB), ("content-length", str(length)),
        ("content-digest", "sha-256=:c2hvcnQ=:"), ("authorization", f"Bearer {TOKEN}")])))
    ended = connection.read_until(lambda f: f.stream == 1 and f.kind == RST_STREAM)
    connection.close()
    return connection, ended


@pytest.mark.parametrize("token, extra, status, text", [
    (TOKEN, b"", 401, "Unauthorized"),
    (None, f"Content-Digest: sha-256=:c2hvcnQ=:\r\nAuthorization: Bearer {TOKEN}\r\n".encode(),
     400, "Invalid Content-Digest"),
], ids=["no token", "malformed digest"])
def test_http1_refusal_asks_for_no_body(daemon, kavita, token, extra, status, text):
    start(daemon, kavita, token=token)
    connection = raw_connection()
    connection.sendall(http1_head(length=10**9, extra=b"Expect: 100-continue\r\n" + extra))
    answer = read_to_end(connection)
    assert b"100 Continue" not in answer
    assert status_of(answer) == status
    assert answer.endswith(text.encode())
    assert files_under(daemon.root) == []


@pytest.mark.parametrize("token, status", [(TOKEN + "-other", 401), (None, 400)],
                         ids=["wrong token", "malformed digest"])
def test_h2_refusal_ends_the_stream_before_any_body(daemon, kavita, token, status):
    start(daemon, kavita, token=token)
    connection, ended = refused_h2_without_body(10**9)
    assert ended is not None and ended.error_code == 0  # NO_ERROR: stop sending
    assert h2_headers(connection, 1)[":status"] == str(status)
    # No window was opened for a body nobody reads.
    assert not [f for f in connection.received if f.kind == WINDOW_UPDATE and f.stream == 1]
    assert files_under(daemon.root) == []
    assert kavita.of_route(AUTHENTICATE) == []


def test_token_appears_in_no_output(daemon, kavita):
    start(daemon, kavita, LOG_LEVEL="debug")
    for http2 in (False, True):
        assert upload(b"PK\x03\x04 fine", http2, f"Bearer {TOKEN}").status == 200
        # A wrong value that holds the token would show it, were the header ever logged.
        assert refused_upload(b"PK\x03\x04 no", http2, f"Bearer {TOKEN}{TOKEN}").status == 401
        assert refused_upload(b"PK\x03\x04 no", http2, f"Bearer {TOKEN}",
                      **{"Content-Digest": f"sha-256=:{TOKEN}:"}).status == 400
    assert wait_for(lambda: daemon.stdout().count("Scan Triggered") == 2)
    settle_journal()
    entries = daemon.journal()
    assert any(e.get("TARGET") == "bookdrop::http" for e in entries)
    everything = daemon.stdout() + daemon.stderr() + json.dumps(entries)
    assert TOKEN not in everything
    assert "Unauthorized Upload from '127.0.0.1'" in everything


# --- digests ----------------------------------------------------------------------------------------

BIG = os.urandom(24 * 1024 * 1024 + 4321)


@PROTOCOLS
@pytest.mark.parametrize("fields", [
    lambda body: {"Content-Digest": digest_field("sha-256", body)},
    lambda body: {"Content-Digest": digest_field("sha-512", body)},
    lambda body: {"Content-Digest": f"{digest_field('sha-512', body)}, {digest_field('sha-256', body)}"},
    lambda body: {"Repr-Digest": digest_field("sha-256", body)},
    lambda body: {"Content-Digest": digest_field("sha-256", body), "Repr-Digest": digest_field("sha-512", body)},
], ids=["sha-256", "sha-512", "both", "repr-digest", "content-and-repr"])
def test_matching_large_body_is_stored(daemon, kavita, http2, fields):
    start(daemon, kavita, token=None)
    answer = upload(BIG, http2, **fields(BIG))
    assert (answer.status, answer.body) == (200, b"")
    assert hashlib.sha256(target(daemon).read_bytes()).digest() == hashlib.sha256(BIG).digest()
    assert wait_for(lambda: "[INFO] Scan Triggered" in daemon.stdout())


@PROTOCOLS
@pytest.mark.parametrize("sent, wrong", [
    ("sha-256", "sha-256"),
    ("sha-256 sha-512", "sha-512"),
    ("sha-256 repr-sha-256", "repr-sha-256"),
], ids=["sha-256", "one of two", "repr-digest disagrees"])
def test_mismatch_keeps_the_earlier_file_and_asks_for_no_scan(daemon, kavita, http2, sent, wrong):
    start(daemon, kavita, token=None)
    assert upload(b"PK\x03\x04 earlier").status == 200
    assert wait_for(lambda: len(kavita.of_route(AUTHENTICATE)) == 1)
    body = os.urandom(3 * 1024 * 1024)
    damaged = body[:-1] + bytes([body[-1] ^ 1])
    fields = {}
    for name in sent.split():
        algorithm = name.removeprefix("repr-")
        field = digest_field(algorithm, damaged if name == wrong else body)
        header = "Repr-Digest" if name.startswith("repr-") else "Content-Digest"
        fields[header] = f"{fields[header]}, {field}" if header in fields else field
    answer = upload(body, http2, **fields)
    assert (answer.status, answer.body) == (400, b"Content Digest Mismatch")
    assert target(daemon).read_bytes() == b"PK\x03\x04 earlier"
    assert files_under(daemon.root) == ["novels/Saga/Vol 1/Vol 1.epub"]
    algorithm = wrong.removeprefix("repr-")
    expected = digest_field(algorithm, damaged).split(":")[1]
    computed = digest_field(algorithm, body).split(":")[1]
    assert (f"[ERROR] Content Digest Mismatch: {algorithm} expected '{expected}' "
            f"but computed '{computed}'") in daemon.stderr()
    assert len(kavita.of_route(AUTHENTICATE)) == 1


@PROTOCOLS
@pytest.mark.parametrize("field, logged", [
    ("sha-256=:c2hvcnQ=:", "Content-Digest: sha-256 digest is 5 bytes, not 32"),
    ("sha-256=" + base64.b64encode(bytes(32)).decode(), "Content-Digest: member 'sha-256' is not a byte sequence"),
    ("sha-256=\"abc\"", "Content-Digest: member 'sha-256' is not a byte sequence"),
    ("sha-256=:" + base64.b64encode(bytes(32)).decode() + ":,", "Content-Digest: not a structured-field"),
    ("SHA-256=:" + base64.b64encode(bytes(32)).decode() + ":", "Content-Digest: not a structured-field"),
], ids=["short digest", "no colons", "string", "trailing comma", "upper-case key"])
def test_malformed_digest_field_is_refused_before_anything_is_written(daemon, kavita, http2, field, logged):
    start(daemon, kavita, token=None)
    answer = refused_upload(b"PK\x03\x04 body", http2, **{"Content-Digest": field})
    assert_refused_untouched(daemon, kavita, answer, 400, "Invalid Content-Digest",
                             f"[ERROR] Invalid Content-Digest: {logged}")


@PROTOCOLS
def test_unsupported_algorithms_are_ignored_with_a_warning(daemon, kavita, http2):
    start(daemon, kavita, token=None)
    body = b"PK\x03\x04 checked by sha-256 only"
    answer = upload(body, http2, **{
        "Content-Digest": f"md5=:{base64.b64encode(bytes(16)).decode()}:, {digest_field('sha-256', body)}",
        "Repr-Digest": "crc32c=:AAAAAA==:"})
    assert (answer.status, answer.body) == (200, b"")
    assert target(daemon).read_bytes() == body
    out = daemon.stdout()
    assert "[WARN] Ignoring 2 Unsupported Digest Algorithms: md5, crc32c\n" in out
