"""Fixtures that run the real bookdrop binary against a private systemd-journald."""
import os
import signal
import subprocess
import time
from pathlib import Path

import pytest

from harness import Daemon, JOURNAL_SOCKET

ROOT = Path(__file__).resolve().parents[2]


def pytest_configure(config):
    if os.environ.get("BOOKDROP_E2E_NAMESPACE") != "1":
        raise pytest.UsageError("run the end-to-end tests through tests/e2e/run (it sets up the namespaces)")


@pytest.fixture(scope="session")
def journald():
    """A private systemd-journald listening at the usual sockets (tmpfs, set up by tests/e2e/run)."""
    Path("/run/systemd/journal").mkdir(parents=True, exist_ok=True)
    process = subprocess.Popen(["/lib/systemd/systemd-journald"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not Path(JOURNAL_SOCKET).exists():
        if time.monotonic() > deadline or process.poll() is not None:
            process.kill()
            raise RuntimeError("systemd-journald did not come up")
        time.sleep(0.05)
    yield process
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=10)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


@pytest.fixture
def daemon(journald, tmp_path):
    """A factory: daemon.start(...) runs bookdrop in a fresh working directory; stopped afterwards."""
    binary = Path(os.environ.get("BOOKDROP_BINARY", ROOT / "build" / "bookdrop"))
    instance = Daemon(binary, tmp_path)
    yield instance
    instance.stop()
