"""The processes a benchmark run starts: a private journald, bookdrop, nginx's WebDAV PUT, socat
sinks, a mock Kavita and the delaying relay. Each is stopped by its own PID, never by name."""
import os
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
REPO = HERE.parent
JOURNAL_SOCKET = Path("/run/systemd/journal/socket")
BOOKDROP_PORT = 3000


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise RuntimeError(f"{what} did not happen within {timeout} s")
        time.sleep(0.02)


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.2):
            return True
    except OSError:
        return False


def pinned(command, cpus):
    return ["taskset", "-c", cpus, *command] if cpus else list(command)


def children(pid):
    """PIDs whose parent is pid (nginx's workers)."""
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name in parentheses may hold spaces; the parent PID follows it.
        if int(stat.rsplit(")", 1)[1].split()[1]) == pid:
            found.append(int(entry.name))
    return found


def status_kib(pid, field):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class Process:
    """A child process with its output in files; stop() ends it by PID."""

    def __init__(self, name, command, logs, cwd=None, env=None):
        self.name = name
        self.logs = Path(logs)
        self.stdout_path = self.logs / f"{name}.out"
        self.stderr_path = self.logs / f"{name}.err"
        # Append mode, so truncating a log between runs does not leave a hole at the old offset.
        with open(self.stdout_path, "ab") as out, open(self.stderr_path, "ab") as err:
            self.popen = subprocess.Popen(command, cwd=cwd, env=env, stdout=out, stderr=err,
                                          stdin=subprocess.DEVNULL)

    @property
    def pid(self):
        return self.popen.pid

    def pids(self):
        return [self.pid]

    def alive(self):
        return self.popen.poll() is None

    def check_alive(self):
        if not self.alive():
            raise RuntimeError(f"{self.name} exited with {self.popen.returncode}: "
                               f"{self.stderr_path.read_text(errors='replace')[-2000:]}")

    def reset_peak_memory(self):
        for pid in self.pids():
            try:
                Path(f"/proc/{pid}/clear_refs").write_text("5")
            except OSError:
                pass

    def memory_mib(self):
        """VmRSS now, added up over the server's processes."""
        return sum(status_kib(pid, "VmRSS") for pid in self.pids()) / 1024

    def open_descriptors(self):
        return sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in self.pids() if Path(f"/proc/{pid}").exists())

    def peak_memory_mib(self):
        """VmHWM since the last reset, added up over the server's processes."""
        return sum(status_kib(pid, "VmHWM") for pid in self.pids()) / 1024

    def truncate_logs(self):
        for path in (self.stdout_path, self.stderr_path):
            os.truncate(path, 0)

    def wait(self, timeout):
        return self.popen.wait(timeout=timeout)

    def stop(self):
        if self.alive():
            self.popen.send_signal(signal.SIGTERM)
            try:
                self.popen.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.popen.kill()
                self.popen.wait(timeout=10)


def start_journald(logs):
    JOURNAL_SOCKET.parent.mkdir(parents=True, exist_ok=True)
    journald = Process("journald", ["/lib/systemd/systemd-journald"], logs)
    wait_for(lambda: JOURNAL_SOCKET.exists() or not journald.alive(), 10, "systemd-journald start")
    journald.check_alive()
    return journald


class Bookdrop(Process):
    """bookdrop in its own working directory with a .env naming the library root."""

    def __init__(self, binary, workdir, root, logs, cpus=None, kavita_url=None, settings=""):
        workdir = Path(workdir)
        workdir.mkdir(parents=True, exist_ok=True)
        Path(root).mkdir(parents=True, exist_ok=True)
        dotenv = f"ROOT_DIRECTORY={root}\n"
        if kavita_url:
            dotenv += f"KAVITA_URL={kavita_url}\nKAVITA_API_KEY=key\n"
        dotenv += settings
        (workdir / ".env").write_text(dotenv)
        super().__init__("bookdrop", pinned([binary], cpus), logs, cwd=workdir,
                         env={"PATH": "/usr/bin:/bin"})
        wait_for(lambda: port_open(BOOKDROP_PORT) or not self.alive(), 15, "bookdrop listening")
        self.check_alive()
        self.port = BOOKDROP_PORT


NGINX_CONF = """\
user root;
worker_processes {workers};
daemon off;
pid {prefix}/nginx.pid;
error_log {prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    client_max_body_size 0;
    # bookdrop serves any number of requests on a connection; nginx closes one after 1,000 by
    # default, and h2load does not reconnect within a timed run, so its rate would collapse.
    keepalive_requests 1000000;
    client_body_temp_path {temp};
    server {{
        listen 127.0.0.1:{port};
        listen 127.0.0.1:{h2_port} http2;
        root {root};
        location / {{
            dav_methods PUT;
            create_full_put_path on;
        }}
    }}
}}
"""


class Nginx(Process):
    """nginx with WebDAV PUT into root; HTTP/1.1 on port, h2c (prior knowledge) on h2_port."""

    def __init__(self, workdir, root, logs, workers, port, h2_port, cpus=None):
        prefix = Path(workdir)
        prefix.mkdir(parents=True, exist_ok=True)
        Path(root).mkdir(parents=True, exist_ok=True)
        # Temporary files on the target's own file system, so finishing a PUT is a rename.
        temp = Path(root) / ".nginx-body"
        temp.mkdir(exist_ok=True)
        conf = prefix / "nginx.conf"
        conf.write_text(NGINX_CONF.format(workers=workers, prefix=prefix, temp=temp, port=port,
                                          h2_port=h2_port, root=root))
        super().__init__(f"nginx{workers}", pinned(["nginx", "-p", str(prefix), "-c", str(conf)], cpus),
                         logs)
        self.workers = workers
        self.port = port
        self.h2_port = h2_port
        wait_for(lambda: (port_open(port) and len(children(self.pid)) >= workers) or not self.alive(),
                 15, f"nginx ({workers} workers) listening")
        self.check_alive()

    def pids(self):
        return [self.pid, *children(self.pid)]


class SocatSink(Process):
    """One loopback TCP connection copied into a file: the machine's own limit. It reads nbytes
    and ends, so an HTTP client that waits for an answer is not kept waiting."""

    def __init__(self, logs, port, target, nbytes, cpus=None):
        command = ["socat", "-u", "-b", "262144",
                   f"TCP-LISTEN:{port},reuseaddr,bind=127.0.0.1,readbytes={nbytes}",
                   f"CREATE:{target}"]
        super().__init__("socat-sink", pinned(command, cpus), logs)
        wait_for(lambda: self.listening(port) or not self.alive(), 10, "socat listening")
        self.check_alive()

    @staticmethod
    def listening(port):
        # A test connection would be taken for the upload, so look at the socket table instead.
        wanted = f":{port:04X}"
        for line in Path("/proc/net/tcp").read_text().splitlines()[1:]:
            fields = line.split()
            if fields[1].endswith(wanted) and fields[3] == "0A":
                return True
        return False


class MockKavita(Process):
    """tests/e2e/mock_kavita.py in a process of its own, answering at once."""

    def __init__(self, logs, cpus=None):
        super().__init__("mock-kavita",
                         pinned([sys.executable, str(HERE / "mock_kavita_process.py")], cpus), logs)
        wait_for(lambda: self.stdout_path.read_text().strip() or not self.alive(), 10, "mock Kavita start")
        self.check_alive()
        self.url = self.stdout_path.read_text().strip().splitlines()[0]


class DelayRelay(Process):
    """bench/delay_relay.py between listen_port and target_port."""

    def __init__(self, logs, listen_port, target_port, delay_ms, cpus=None):
        command = [sys.executable, str(HERE / "delay_relay.py"), str(listen_port), str(target_port),
                   str(delay_ms)]
        super().__init__(f"relay-{listen_port}", pinned(command, cpus), logs)
        wait_for(lambda: port_open(listen_port) or not self.alive(), 10, "relay listening")
        self.check_alive()
