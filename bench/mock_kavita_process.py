"""The end-to-end tests' mock Kavita as a process of its own: prints its base URL, then answers
until it is ended (or after an hour, so a forgotten one does not linger)."""
import signal
import sys
import threading
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from mock_kavita import MockKavita  # noqa: E402

LIFETIME_S = 3600


def main():
    mock = MockKavita(api_key="key")
    # Every request is recorded by the mock; a benchmark sends tens of thousands, so keep none.
    mock.requests = RecordNothing()
    # socketserver listens with a backlog of 5; a burst of uploads would wait out SYN retries.
    mock.server.socket.listen(1024)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    print(mock.url, flush=True)
    done.wait(LIFETIME_S)
    mock.close()


class RecordNothing(list):
    def append(self, _):
        pass


if __name__ == "__main__":
    main()
