"""Starting bookdrop, talking to it with curl, and reading what it logged."""
import hashlib
import json
import os
import resource
import signal
import socket
import subprocess
import tempfile
import time
import uuid
from dataclasses import dataclass, field
from pathlib import Path

JOURNAL_SOCKET = "/run/systemd/journal/socket"
JOURNAL_STDOUT = "/run/systemd/journal/stdout"
JOURNAL_DIR = "/run/log/journal"
PORT = 3000
BASE_URL = f"http://127.0.0.1:{PORT}"


def port_open(host="127.0.0.1", port=PORT):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def journal_stream():
    """A stream into journald, set up the way systemd connects a service's standard error."""
    connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    connection.connect(JOURNAL_STDOUT)
    # identifier, unit, priority, level prefix, forward to syslog, kmsg, console
    connection.sendall(b"bookdrop-stderr\n\n6\n0\n0\n0\n0\n")
    status = os.fstat(connection.fileno())
    return connection, f"{status.st_dev}:{status.st_ino}"


def journal_entries(**match):
    """Every entry of the private journal whose fields equal the given ones."""
    args = ["journalctl", "--directory", JOURNAL_DIR, "-o", "json", "--no-pager", "--all"]
    args += [f"{name}={value}" for name, value in match.items()]
    out = subprocess.run(args, capture_output=True, text=True, timeout=20).stdout
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def wait_for(predicate, timeout=10.0, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def settle_journal():
    """Returns once journald has stored everything sent to its socket before this call.

    journald handles its native socket's datagrams in order, so once a marker sent now is readable,
    every earlier entry is too; absence checks are only meaningful after this."""
    marker = f"bookdrop-test-marker-{uuid.uuid4()}"
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as client:
        client.sendto(f"MESSAGE={marker}\n".encode(), JOURNAL_SOCKET)
    assert wait_for(lambda: journal_entries(MESSAGE=marker)), "journald never stored the marker"


@dataclass
class Answer:
    status: int
    headers: dict = field(default_factory=dict)
    body: bytes = b""


def request(method, path, body=None, headers=None, http2=False, timeout=60, body_file=None):
    """One request through curl; HTTP/2 with prior knowledge when asked. headers: a dict, or (name,
    value) pairs where a field comes in several lines."""
    with tempfile.TemporaryDirectory() as scratch:
        head_path, body_path = Path(scratch) / "head", Path(scratch) / "body"
        args = ["curl", "-sS", "--max-time", str(timeout), "-D", str(head_path), "-o", str(body_path),
                "--http2-prior-knowledge" if http2 else "--http1.1"]
        args += ["--head"] if method == "HEAD" else ["-X", method]
        for name, value in (headers.items() if isinstance(headers, dict) else headers or ()):
            args += ["-H", f"{name}: {value}"]
        if body is not None and body_file is None:
            body_file = Path(scratch) / "upload"
            body_file.write_bytes(body)
        if body_file is not None:
            args += ["--data-binary", f"@{body_file}"]
        args.append(BASE_URL + path)
        done = subprocess.run(args, capture_output=True, timeout=timeout + 5)
        if done.returncode != 0:
            raise RuntimeError(f"curl failed ({done.returncode}): {done.stderr.decode()}")
        # curl never reads a body after HEAD and puts the head in the output file instead.
        received = body_path.read_bytes() if body_path.exists() and method != "HEAD" else b""
        return parse_answer(head_path.read_bytes().decode("latin-1"), received)


def parse_answer(head, body):
    # The last block of headers is the final answer (100 Continue comes first).
    block = [b for b in head.split("\r\n\r\n") if b.strip()][-1]
    lines = block.split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return Answer(status, headers, body)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def _descriptor_limit(soft):
    if soft is None:
        return None
    return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))


class Daemon:
    """One bookdrop process with its own working directory, .env and library root."""

    def __init__(self, binary, workdir):
        self.binary = Path(binary)
        self.workdir = Path(workdir)
        self.root = self.workdir / "library"
        self.process = None
        self.stdout_path = self.workdir / "stdout.log"
        self.stderr_path = self.workdir / "stderr.log"
        self._journal = None

    def start(self, dotenv=None, env=None, journal_stderr=False, wait=True, cwd=None, extra_args=(),
              descriptor_limit=None):
        """Starts bookdrop. dotenv None writes a .env naming the library root; False writes none.
        descriptor_limit lowers the soft RLIMIT_NOFILE it starts with."""
        self.root.mkdir(exist_ok=True)
        run_dir = Path(cwd) if cwd else self.workdir
        if dotenv is None:
            dotenv = f"ROOT_DIRECTORY={self.root}\n"
        if dotenv is not False:
            (run_dir / ".env").write_text(dotenv)
        environment = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                environment[name] = os.environ[name]
        environment.update(env or {})
        stderr = open(self.stderr_path, "wb")
        if journal_stderr:
            self._journal, identity = journal_stream()
            environment["JOURNAL_STREAM"] = identity
            stderr.close()
            stderr = self._journal.fileno()
        with open(self.stdout_path, "wb") as stdout:
            self.process = subprocess.Popen([str(self.binary), *extra_args], cwd=run_dir, env=environment,
                                            stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL,
                                            preexec_fn=_descriptor_limit(descriptor_limit))
        if not isinstance(stderr, int):
            stderr.close()
        if wait:
            self.wait_until_listening()
        return self

    def wait_until_listening(self, timeout=15):
        if not wait_for(lambda: self.process.poll() is not None or port_open(), timeout):
            raise RuntimeError("bookdrop did not open its port in time")
        if self.process.poll() is not None:
            raise RuntimeError(f"bookdrop exited with {self.process.returncode}: {self.stderr()}")

    def wait_exit(self, timeout=15):
        return self.process.wait(timeout=timeout)

    def stop(self):
        if self.process is None:
            return
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self._journal is not None:
            self._journal.close()
            self._journal = None

    @property
    def pid(self):
        return self.process.pid

    def stdout(self):
        return self.stdout_path.read_text(errors="replace")

    def stderr(self):
        return self.stderr_path.read_text(errors="replace") if self.stderr_path.exists() else ""

    def files_being_written(self):
        """The upload files bookdrop holds open in its library: unnamed ones (shown by /proc as
        "<folder>/#<inode> (deleted)") and named temporary ones alike."""
        held = []
        for fd in Path(f"/proc/{self.pid}/fd").iterdir():
            try:
                link = os.readlink(fd)
            except OSError:
                continue
            if link.startswith(str(self.root) + "/"):
                held.append(link)
        return held

    def journal(self, **match):
        return journal_entries(_PID=str(self.pid), **match)
