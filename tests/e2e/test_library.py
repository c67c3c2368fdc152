"""The library scan trigger against a mock Kavita: both requests as they arrive, which answers lead
to a scan, what is logged for each outcome, and that the API key never shows in any output."""
import json
import resource
import socket
import struct
import ssl
import subprocess
import threading
import uuid
from urllib.parse import quote

import pytest

from harness import journal_entries, request, settle_journal, wait_for
from mock_kavita import (AUTHENTICATE, CLOSE, HANG, SCAN, TOKEN, UNAUTHORIZED, Answer, MockKavita,
                         auth_reply)

KEY = "key"


@pytest.fixture
def kavita():
    mock = MockKavita(api_key=KEY)
    yield mock
    mock.close()


def start(daemon, kavita_url, key=KEY, **env):
    settings = {"KAVITA_URL": kavita_url}
    if key is not None:
        settings["KAVITA_API_KEY"] = key
    settings.update(env)
    return daemon.start(env=settings)


def upload(format="Novel", series="Saga", volume="1", timeout=60):
    answer = request("POST", f"/upload?format={format}&series={series}&volume={volume}", body=b"PK\x03\x04 epub",
                     headers={"Content-Type": "application/epub+zip"}, timeout=timeout)
    assert (answer.status, answer.body) == (200, b"")
    return answer


def trigger_lines(daemon):
    """The log lines the trigger may write, in order."""
    words = ("Scan Triggered", "Error Triggering Library Scan", "Authentication Reply", "HTTP Client",
             "KAVITA_URL", "KAVITA_API_KEY")
    lines = (daemon.stdout() + daemon.stderr()).splitlines()
    return [line for line in lines if any(word in line for word in words)]


def closed_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


@pytest.mark.parametrize("suffix,prefix", [("", ""), ("/", "/"), ("/kavita", "/kavita")],
                         ids=["bare", "trailing-slash", "path-prefix"])
def test_both_requests_arrive_as_described(daemon, kavita, suffix, prefix):
    start(daemon, kavita.url + suffix)
    upload()
    assert wait_for(lambda: "[INFO] Scan Triggered" in daemon.stdout())

    authenticate, scan = kavita.requests
    assert authenticate.method == "POST"
    assert authenticate.target == f"{prefix}/api/Plugin/authenticate?apiKey={KEY}&pluginName=zub-api"
    assert authenticate.header_names() == ["accept", "content-length", "host"]
    assert authenticate.header("Accept") == "*/*"
    assert authenticate.header("Content-Length") == "0"
    assert authenticate.body == b""

    assert scan.method == "POST"
    assert scan.target == f"{prefix}/api/Library/scan-folder"
    assert scan.header_names() == ["accept", "authorization", "content-length", "content-type", "host"]
    assert scan.header("Authorization") == TOKEN
    assert scan.header("Content-Type") == "application/json"
    folder = f"{daemon.root}/novels"
    assert scan.body == b'{"folderPath":"' + folder.encode() + b'","apiKey":"key"}'
    assert trigger_lines(daemon) == ["[INFO] Scan Triggered"]


@pytest.mark.parametrize("key,query", [
    ("a b", "apiKey=a%20b&pluginName=zub-api"),
    ("a&b=c", "apiKey=a&b=c&pluginName=zub-api"),
    ("a'\"<", "apiKey=a%27%22%3C&pluginName=zub-api"),
    ("a#b", "apiKey=a"),
], ids=["space", "ampersand", "quotes", "hash"])
def test_key_goes_into_the_query_as_a_browser_would_send_it(daemon, key, query):
    kavita = MockKavita(api_key=key)
    try:
        start(daemon, kavita.url, key=key)
        upload()
        assert wait_for(lambda: kavita.requests)
        assert kavita.requests[0].target == "/api/Plugin/authenticate?" + query
    finally:
        kavita.close()


def test_token_goes_into_authorization_byte_for_byte(daemon, kavita):
    token = "Bearer-less  t\u00e9k\\en/+="
    kavita.overrides[AUTHENTICATE] = Answer(200, json.dumps(auth_reply(token=token)).encode())
    start(daemon, kavita.url)
    upload()
    assert wait_for(lambda: kavita.of_route(SCAN))
    raw = [v for n, v in kavita.of_route(SCAN)[0].headers if n.lower() == "authorization"][0]
    # http.server decodes header bytes as Latin-1.
    assert raw.encode("latin-1") == token.encode()


def test_error_status_with_a_full_reply_still_scans(daemon, kavita):
    kavita.overrides[AUTHENTICATE] = Answer(401, json.dumps(auth_reply()).encode())
    start(daemon, kavita.url)
    upload()
    assert wait_for(lambda: "[INFO] Scan Triggered" in daemon.stdout())
    assert len(kavita.of_route(SCAN)) == 1


def test_unknown_key_gets_no_scan_and_says_why(daemon, kavita):
    start(daemon, kavita.url, key="wrong-key")
    upload()
    assert [r.target.split("?")[0] for r in kavita.requests] == [AUTHENTICATE]
    body = json.dumps(UNAUTHORIZED)
    assert wait_for(lambda: trigger_lines(daemon))
    assert trigger_lines(daemon) == [
        f"[ERROR] Invalid Authentication Reply: missing field `username` at line 1 column {len(body)}"]


def test_reply_is_decoded_by_its_charset(daemon, kavita):
    token = "t\u00e9"
    text = json.dumps(auth_reply(token=token), ensure_ascii=False)
    kavita.overrides[AUTHENTICATE] = Answer(200, b"\xff\xfe" + text.encode("utf-16-le"), "application/json")
    start(daemon, kavita.url)
    upload()
    assert wait_for(lambda: kavita.of_route(SCAN))
    raw = [v for n, v in kavita.of_route(SCAN)[0].headers if n.lower() == "authorization"][0]
    assert raw.encode("latin-1") == token.encode()


@pytest.mark.parametrize("status,words", [
    (415, "client error (415 Unsupported Media Type)"),
    (500, "server error (500 Internal Server Error)"),
    (404, "client error (404 Not Found)"),
])
def test_scan_refused_logs_the_status(daemon, kavita, status, words):
    kavita.overrides[SCAN] = Answer(status, b'{"title":"no"}', "application/problem+json")
    start(daemon, kavita.url)
    upload()
    assert wait_for(lambda: trigger_lines(daemon))
    assert trigger_lines(daemon) == [
        f"[ERROR] Error Triggering Library Scan: HTTP status {words} for url ({kavita.url}/api/Library/scan-folder)"]


def test_unreachable_server_logs_nothing_and_upload_is_answered(daemon):
    start(daemon, f"http://127.0.0.1:{closed_port()}")
    upload()
    assert trigger_lines(daemon) == []


def test_unparseable_url_logs_nothing(daemon):
    start(daemon, "kavita.local:5000")
    upload()
    assert trigger_lines(daemon) == []


def test_untrusted_certificate_is_refused(daemon, tmp_path):
    key, cert = tmp_path / "key.pem", tmp_path / "cert.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", str(key), "-out", str(cert)],
                   check=True, capture_output=True, timeout=60)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    kavita = MockKavita(api_key=KEY, tls_context=context)
    try:
        start(daemon, kavita.url, LOG_LEVEL="debug")
        upload()
        assert kavita.requests == []
        assert trigger_lines(daemon) == []
        settle_journal()
        debug = [e["MESSAGE"] for e in journal_entries(_PID=str(daemon.pid)) if e.get("TARGET") == "bookdrop::client"]
        assert any("certificate" in message for message in debug), debug
    finally:
        kavita.close()


def test_scan_without_answer_logs_one_error(daemon, kavita):
    kavita.overrides[SCAN] = CLOSE
    start(daemon, kavita.url)
    upload()
    assert wait_for(lambda: trigger_lines(daemon))
    lines = trigger_lines(daemon)
    assert len(lines) == 1
    assert lines[0].startswith(
        f"[ERROR] Error Triggering Library Scan: error sending request for url ({kavita.url}/api/Library/scan-folder)")


def test_hanging_scan_is_given_up_after_its_time_limit(daemon, kavita):
    kavita.overrides[SCAN] = HANG
    start(daemon, kavita.url)
    upload(timeout=45)
    lines = trigger_lines(daemon)
    assert len(lines) == 1
    assert lines[0].startswith("[ERROR] Error Triggering Library Scan: error sending request for url (")
    assert "timed out" in lines[0].lower()


def test_authentication_body_cut_short_is_logged_without_the_url(daemon, kavita):
    kavita.overrides[AUTHENTICATE] = Answer(200, b'{"username":', length=500)
    start(daemon, kavita.url)
    upload()
    assert wait_for(lambda: trigger_lines(daemon))
    lines = trigger_lines(daemon)
    assert len(lines) == 1
    assert lines[0].startswith("[ERROR] Unable to Read Authentication Reply: error decoding response body: ")
    assert "127.0.0.1" not in lines[0] and "apiKey" not in lines[0]
    assert kavita.of_route(SCAN) == []


@pytest.mark.parametrize("settings,line", [
    ({"KAVITA_URL": "http://127.0.0.1:1"}, "[ERROR] KAVITA_API_KEY needs to be set in the .env file"),
    ({"KAVITA_API_KEY": KEY}, "[ERROR] KAVITA_URL needs to be set in the .env file"),
    ({}, "[ERROR] KAVITA_URL needs to be set in the .env file"),
], ids=["no-key", "no-url", "neither"])
def test_missing_setting_logs_its_line_and_sends_nothing(daemon, kavita, settings, line):
    if "KAVITA_URL" in settings:
        settings = dict(settings, KAVITA_URL=kavita.url)
    daemon.start(env=settings)
    upload()
    assert wait_for(lambda: trigger_lines(daemon))
    assert trigger_lines(daemon) == [line]
    assert kavita.requests == []


def test_two_uploads_authenticate_twice(daemon, kavita):
    start(daemon, kavita.url)
    upload(series="A")
    upload(format="Manga", series="B")
    assert wait_for(lambda: len(kavita.requests) == 4)
    assert [r.path for r in kavita.requests] == [AUTHENTICATE, SCAN, AUTHENTICATE, SCAN]
    folders = [json.loads(r.body)["folderPath"] for r in kavita.of_route(SCAN)]
    assert folders == [f"{daemon.root}/novels", f"{daemon.root}/manga"]


def test_upper_case_http_proxy_is_used_and_no_proxy_honoured(daemon, kavita):
    proxy = MockKavita(api_key=KEY)
    try:
        start(daemon, "http://kavita.invalid:5000", HTTP_PROXY=proxy.url)
        upload()
        assert wait_for(lambda: len(proxy.requests) == 2)
        assert proxy.requests[0].target.startswith("http://kavita.invalid:5000/api/Plugin/authenticate?")
        assert proxy.requests[1].target == "http://kavita.invalid:5000/api/Library/scan-folder"
        daemon.stop()

        start(daemon, kavita.url, HTTP_PROXY=proxy.url, NO_PROXY="127.0.0.1")
        upload()
        assert wait_for(lambda: len(kavita.requests) == 2)
        assert len(proxy.requests) == 2
    finally:
        proxy.close()


def test_abandoned_upload_stops_the_trigger_at_its_wait(daemon, kavita):
    kavita.overrides[AUTHENTICATE] = HANG
    start(daemon, kavita.url)
    connection = socket.create_connection(("127.0.0.1", 3000), timeout=10)
    connection.sendall(b"POST /upload?format=Novel&series=S&volume=1 HTTP/1.1\r\nHost: x\r\n"
                       b"Content-Type: application/epub+zip\r\nContent-Length: 4\r\n\r\nepub")
    assert wait_for(lambda: kavita.of_route(AUTHENTICATE), timeout=15)
    # A reset is a client that has gone; one that only closed its side still waits for the answer.
    connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    connection.close()
    assert wait_for(lambda: kavita.closed_early == [AUTHENTICATE], timeout=15)
    assert kavita.of_route(SCAN) == []
    assert trigger_lines(daemon) == []


def test_api_key_appears_in_no_output(daemon, kavita):
    key = f"SeCrEt-{uuid.uuid4().hex}"
    kavita.api_key = key
    calls = {"n": 0}

    def authenticate(received):
        # First a redirect loop that repeats the key, then a reply that quotes it, then a good reply.
        calls["n"] += 1
        if calls["n"] <= 10:
            return Answer(307, b"", None, (("Location", f"/api/Plugin/authenticate?apiKey={key}&again=1"),))
        if calls["n"] == 11:
            return Answer(200, json.dumps(key).encode())
        return None

    kavita.overrides[AUTHENTICATE] = authenticate
    start(daemon, kavita.url, key=key, LOG_LEVEL="debug")
    for _ in range(3):
        upload()
    assert wait_for(lambda: "[INFO] Scan Triggered" in daemon.stdout())
    settle_journal()
    entries = journal_entries(_PID=str(daemon.pid))
    assert any(e.get("TARGET") == "bookdrop::client" for e in entries)
    everything = daemon.stdout() + daemon.stderr() + json.dumps(entries)
    assert key not in everything
    assert "Invalid Authentication Reply: invalid type: string \"[redacted]\"" in everything
    assert "Issue another request to this URL" in everything


def test_userinfo_and_the_encoded_key_appear_in_no_output(daemon, kavita):
    # A key the URL parser must encode, repeated by a redirect in its encoded spelling.
    key = f"Se Cr\"Et-{uuid.uuid4().hex}"
    kavita.api_key = key
    calls = {"n": 0}

    def authenticate(received):
        calls["n"] += 1
        if calls["n"] == 1:
            return Answer(307, b"", None, (("Location", f"/api/Plugin/authenticate?apiKey={quote(key)}&again=1"),))
        return None

    kavita.overrides[AUTHENTICATE] = authenticate
    kavita.overrides[SCAN] = Answer(500, b"", None)
    start(daemon, kavita.url.replace("http://", "http://bob:hunter2@"), key=key, LOG_LEVEL="debug")
    upload()
    assert wait_for(lambda: trigger_lines(daemon))
    assert trigger_lines(daemon) == [
        "[ERROR] Error Triggering Library Scan: HTTP status server error (500 Internal Server Error) "
        f"for url (http://[redacted]@127.0.0.1:{kavita.port}/api/Library/scan-folder)"]
    settle_journal()
    entries = journal_entries(_PID=str(daemon.pid))
    everything = daemon.stdout() + daemon.stderr() + json.dumps(entries)
    assert "Issue another request to this URL" in everything
    for secret in (key, quote(key), "hunter2", "bob:"):
        assert secret not in everything


def test_a_slow_kavita_does_not_hold_up_file_writes(daemon, kavita):
    """More uploads waiting for Kavita than the file-writing pool has threads (512): another
    upload's file is still written at once, as no Kavita call holds such a thread."""
    waiting = 530
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    # An upload slot is priced at 8 descriptors and as many again are left to connections.
    if hard != resource.RLIM_INFINITY and hard < 17 * waiting:
        pytest.skip(f"needs {17 * waiting} descriptors, the hard limit is {hard}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    release = threading.Event()

    def slow(received):
        release.wait(25)
        return None

    kavita.overrides[AUTHENTICATE] = slow
    start(daemon, kavita.url)
    clients = []
    try:
        for i in range(waiting):
            client = socket.create_connection(("127.0.0.1", 3000), timeout=30)
            # Each from a client of its own behind the loopback proxy, since one client holds at
            # most a quarter of the upload slots.
            client.sendall(f"POST /upload?format=Novel&series=Waiting&volume={i} HTTP/1.1\r\nHost: x\r\n"
                           f"X-Forwarded-For: 10.0.{i // 256}.{i % 256}\r\n"
                           "Content-Type: application/epub+zip\r\nContent-Length: 4\r\n\r\nbook".encode())
            clients.append(client)
        # As many calls as the pool has threads are in flight (on a pool, no more could be).
        assert wait_for(lambda: len(kavita.of_route(AUTHENTICATE)) >= 512, timeout=60), \
            len(kavita.of_route(AUTHENTICATE))
        unrelated = subprocess.Popen(
            ["curl", "-sS", "-o", "/dev/null", "--max-time", "60", "-H", "Content-Type: application/epub+zip",
             "--data-binary", "unrelated", "http://127.0.0.1:3000/upload?format=Novel&series=Other&volume=1"])
        try:
            stored = daemon.root / "novels" / "Other" / "1" / "1.epub"
            # Kavita holds every call for 25 s: a write that had to wait for one would miss this.
            assert wait_for(lambda: stored.exists() and stored.read_bytes() == b"unrelated", timeout=10)
        finally:
            unrelated.kill()
            unrelated.wait()
    finally:
        release.set()
        for client in clients:
            client.close()
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
