"""No credential reaches the log at any level: with LOG_LEVEL=debug, every way a request can make
bookdrop, nghttp2 or the HTTP client write about an Authorization or Proxy-Authorization field or
an apiKey parameter, and then the whole journal and console of the process are searched for the
upload token, Kavita's API key and a wrong token a client sent."""
import uuid

import pytest

import h2frames
from h2frames import END_STREAM, RST_STREAM, headers_frames, request_fields
from harness import journal_entries, request, settle_journal
from mock_kavita import MockKavita
from test_faults import raw_connection, read_to_end

TOKEN = f"upload-token-{uuid.uuid4().hex}"
KEY = f"kavita-key-{uuid.uuid4().hex}"
WRONG = f"other-token-{uuid.uuid4().hex}"
TARGET = "/upload?format=Novel&series=Secret&volume=One"
EPUB = "application/epub+zip"


def h2_stream(extra, path=TARGET):
    """One bodiless stream with fields of our own, sent as they are (curl would fix their case)."""
    connection = h2frames.Connection()
    connection.send(headers_frames(1, request_fields(path, extra=[("content-type", EPUB), *extra]),
                                   end_stream=True))
    connection.read_until(lambda f: f.stream == 1 and (f.kind == RST_STREAM or f.flags & END_STREAM))
    connection.close()


def http1(head):
    connection = raw_connection()
    connection.sendall(head)
    read_to_end(connection)
    connection.close()


def curl(headers, path=TARGET, http2=False):
    request("POST", path, body=b"book", headers={"Content-Type": EPUB, **headers}, http2=http2)


NGHTTP2_REFUSAL = "protocol error: Invalid HTTP header field was received"

# Each case sends credentials the way one log path would quote them, and names a line that shows
# the path was taken.
CASES = {
    "h2 Authorization in capitals (nghttp2 refuses the name)":
        (lambda: h2_stream([("Authorization", f"Bearer {TOKEN}")]), NGHTTP2_REFUSAL),
    "h2 authorization with a space around the value":
        (lambda: h2_stream([("authorization", f" Bearer {TOKEN} ")]), NGHTTP2_REFUSAL),
    "h2 Proxy-Authorization in capitals":
        (lambda: h2_stream([("Proxy-Authorization", f"Basic {TOKEN}")]), NGHTTP2_REFUSAL),
    "h2 a wrong token, refused by nghttp2":
        (lambda: h2_stream([("AUTHORIZATION", f"Bearer {WRONG}")]), NGHTTP2_REFUSAL),
    "h2 a control character in the value":
        (lambda: h2_stream([("authorization", f"Bearer {WRONG}\x01")]), NGHTTP2_REFUSAL),
    "HTTP/1.1 a wrong token":
        (lambda: curl({"Authorization": f"Bearer {WRONG}"}), "[WARN] Unauthorized Upload from "),
    "HTTP/1.1 a field line HTTP refuses":
        (lambda: http1(f"POST {TARGET} HTTP/1.1\r\nHost: x\r\nAuthorization : Bearer {TOKEN}\r\n\r\n".encode()),
         "malformed request head"),
    "HTTP/1.1 a value with a control character":
        (lambda: http1(f"POST {TARGET} HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {TOKEN}\x01\r\n\r\n".encode()),
         "malformed request head"),
    "the key in the upload's query":
        (lambda: curl({"Authorization": f"Bearer {TOKEN}"}, path=f"{TARGET}&apiKey={KEY}"),
         "[INFO] Parsing Parameter Key-Value Pair 'apiKey=[redacted]'"),
    "the token in the upload's query":
        (lambda: curl({"Authorization": f"Bearer {TOKEN}"}, path=f"{TARGET}&token={TOKEN}", http2=True),
         "[INFO] Parsing Parameter Key-Value Pair 'token=[redacted]'"),
    "a stored upload, then Kavita's sign-in with the key and its scan":
        (lambda: curl({"Authorization": f"Bearer {TOKEN}"}, http2=True), "[INFO] Scan Triggered"),
}


@pytest.fixture(scope="module")
def kavita():
    mock = MockKavita(api_key=KEY)
    yield mock
    mock.close()


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_no_credential_reaches_the_debug_journal(daemon, kavita, case):
    daemon.start(journal_stderr=True, env={"LOG_LEVEL": "debug", "UPLOAD_TOKEN": TOKEN,
                                           "KAVITA_URL": kavita.url, "KAVITA_API_KEY": KEY})
    send, taken = CASES[case]
    send()
    settle_journal()
    entries = journal_entries(_PID=str(daemon.pid))
    assert any(taken in e.get("MESSAGE", "") for e in entries), f"no {taken!r}: the path was not taken"
    everything = "\n".join(str(entry) for entry in entries) + daemon.stdout() + daemon.stderr()
    for secret in (TOKEN, KEY, WRONG):
        assert secret not in everything
