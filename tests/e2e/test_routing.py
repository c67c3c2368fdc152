"""The routing table over both protocols and both address families."""
import pytest

from harness import BASE_URL, request

CASES = [
    # method, path, status, allow
    ("GET", "/upload", 405, "POST"),
    ("HEAD", "/upload", 405, "POST"),
    ("PUT", "/upload?format=Novel", 405, "POST"),
    # Paths under /upload/ are upload resources; one that names no upload is another path.
    ("POST", "/upload/extra", 404, None),
    ("GET", "/upload/extra", 404, None),
    ("PATCH", "/upload/extra", 404, None),
    ("GET", "/", 404, None),
    ("POST", "/uploads", 404, None),
]


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
@pytest.mark.parametrize("method,path,status,allow", CASES)
def test_routing_table(daemon, http2, method, path, status, allow):
    daemon.start()
    answer = request(method, path, http2=http2)
    assert answer.status == status
    assert answer.headers.get("allow") == allow
    assert answer.body == b""


def test_ipv4_and_ipv6_clients_are_served(daemon):
    import subprocess
    daemon.start()
    for url in (BASE_URL, "http://[::1]:3000"):
        code = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url + "/nothing"],
                              capture_output=True, text=True, timeout=10).stdout
        assert code == "404"
