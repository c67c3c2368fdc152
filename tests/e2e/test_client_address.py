"""Who a request is from, against the real binary on both protocols: the peer, or for a peer among
TRUSTED_PROXIES (loopback by default) the last address it appended to X-Forwarded-For. The
"Unauthorized Upload" line names that client; the same header from any other peer changes
nothing. Other loopback addresses (127.0.0.2) stand in for a peer that is not trusted."""
import subprocess

import pytest

from harness import BASE_URL, settle_journal, wait_for

TOKEN = "client-address-token-0123"
PROTOCOLS = pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])

# (TRUSTED_PROXIES, the peer's address, X-Forwarded-For lines, the client the log names)
CASES = {
    "loopback proxy by default": (None, "127.0.0.1", ["203.0.113.7"], "203.0.113.7"),
    "the address the proxy appended": (None, "127.0.0.1", ["198.51.100.1, 203.0.113.7"], "203.0.113.7"),
    "no header": (None, "127.0.0.1", [], "127.0.0.1"),
    "trust turned off": ("none", "127.0.0.1", ["203.0.113.7"], "127.0.0.1"),
    "a named proxy": ("127.0.0.2", "127.0.0.2", ["203.0.113.7"], "203.0.113.7"),
    "a peer that is not the named proxy": ("127.0.0.2", "127.0.0.1", ["203.0.113.7"], "127.0.0.1"),
    "a range": ("127.0.0.0/30", "127.0.0.3", ["2001:db8::7"], "2001:db8::7"),
    "empty: the default": ("", "127.0.0.1", ["203.0.113.7"], "203.0.113.7"),
}


def refused_upload(peer, forwarded, http2):
    args = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
            "--interface", peer, "--http2-prior-knowledge" if http2 else "--http1.1",
            "-H", "Content-Type: application/epub+zip", "--data-binary", "book"]
    for line in forwarded:
        args += ["-H", f"X-Forwarded-For: {line}"]
    done = subprocess.run(args + [BASE_URL + "/upload?format=Novel&series=S&volume=V"],
                          capture_output=True, text=True, timeout=20)
    return int(done.stdout or 0)


@PROTOCOLS
@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_the_log_names_the_client_a_trusted_proxy_forwarded_for(daemon, case, http2):
    trusted, peer, forwarded, client = CASES[case]
    env = {"UPLOAD_TOKEN": TOKEN, **({"TRUSTED_PROXIES": trusted} if trusted is not None else {})}
    daemon.start(env=env)
    assert refused_upload(peer, forwarded, http2) == 401
    wait_for(lambda: "Unauthorized" in daemon.stdout())
    assert f"[WARN] Unauthorized Upload from '{client}'\n" in daemon.stdout()


@pytest.mark.parametrize("setting", ["10.0.0.0/33", "proxy.example", "10.0.0.1, bogus", ","])
def test_a_trusted_proxies_setting_that_names_no_address_stops_start_up(daemon, setting):
    daemon.start(env={"TRUSTED_PROXIES": setting}, wait=False)
    assert daemon.wait_exit() != 0
    assert daemon.stderr().splitlines()[-1].startswith("TRUSTED_PROXIES: ")
