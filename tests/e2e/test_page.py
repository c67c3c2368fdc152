"""The upload page as the server hands it out: only with UPLOAD_PAGE=on, on both protocols."""
import re

import pytest

from harness import request

PROTOCOLS = pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])


def page_on(daemon, value="on"):
    return daemon.start(dotenv=f"ROOT_DIRECTORY={daemon.root}\nUPLOAD_PAGE={value}\n")


@PROTOCOLS
def test_page_and_its_headers(daemon, http2):
    page_on(daemon)
    page = request("GET", "/", http2=http2)
    assert page.status == 200
    assert page.body.startswith(b"<!doctype html>") and len(page.body) < 60 * 1024
    assert page.headers["content-type"] == "text/html; charset=utf-8"
    assert page.headers["content-length"] == str(len(page.body))
    assert page.headers["x-content-type-options"] == "nosniff"
    assert page.headers["referrer-policy"] == "no-referrer"
    assert page.headers["cache-control"] == "no-cache"
    policy = page.headers["content-security-policy"]
    assert re.fullmatch(
        r"default-src 'none'; script-src 'sha256-[A-Za-z0-9+/]{43}='; style-src 'sha256-[A-Za-z0-9+/]{43}='; "
        r"connect-src 'self'; img-src data:; form-action 'none'; frame-ancestors 'none'; base-uri 'none'",
        policy), policy
    # Nothing is fetched from anywhere: no external script, style, font or image.
    assert not re.search(rb"""(src|href)=["']?(https?:)?//""", page.body)

    head = request("HEAD", "/", http2=http2)
    assert head.status == 200 and head.body == b""
    assert head.headers["content-length"] == str(len(page.body))
    assert head.headers["etag"] == page.headers["etag"]

    again = request("GET", "/", http2=http2, headers={"If-None-Match": page.headers["etag"]})
    assert again.status == 304 and again.body == b""
    assert again.headers["etag"] == page.headers["etag"]
    stale = request("GET", "/", http2=http2, headers={"If-None-Match": '"stale"'})
    assert stale.status == 200 and stale.body == page.body


@pytest.mark.parametrize("setting", [None, "", "ON", "off", "1", "on "], ids=repr)
def test_anything_but_on_leaves_root_unrouted(daemon, setting):
    dotenv = f"ROOT_DIRECTORY={daemon.root}\n"
    if setting is not None:
        dotenv += f"UPLOAD_PAGE='{setting}'\n"
    daemon.start(dotenv=dotenv)
    for method in ("GET", "HEAD"):
        answer = request(method, "/")
        assert (answer.status, answer.body) == (404, b""), method


def test_other_routes_stay_as_they_are(daemon):
    page_on(daemon)
    cases = [
        ("POST", "/", 405, "GET, HEAD"),
        ("GET", "/index.html", 404, None),
        ("GET", "/?x=1", 200, None),
        ("GET", "/upload", 405, "POST"),
        ("HEAD", "/upload", 405, "POST"),
    ]
    for method, path, status, allow in cases:
        answer = request(method, path)
        assert (answer.status, answer.headers.get("allow")) == (status, allow), (method, path)
    stored = request("POST", "/upload?format=Novel&series=S&volume=V", body=b"book",
                     headers={"Content-Type": "application/epub+zip"})
    assert stored.status == 200
    assert (daemon.root / "novels/S/V/V.epub").read_bytes() == b"book"
