"""Two instances, each in a network namespace of its own, behind Debian's nginx, writing into one
library folder: uploads racing for one target leave one whole body, uploads to many targets each
leave theirs, and nothing else is left in the library; a resumable upload begun on one instance
goes on from the other."""
import hashlib
import http.client
import os
import socket
import subprocess
import time
import urllib.parse
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from harness import parse_answer, wait_for

pytestmark = pytest.mark.once

ROOT = Path(__file__).resolve().parents[2]
BINARY = Path(os.environ.get("BOOKDROP_BINARY", ROOT / "build" / "bookdrop"))
PROXY_PORT = 8080
INSTANCES = 2
SAME_TARGET = 50
DIFFERENT_TARGETS = 200
# Books of a few hundred KiB: big enough to be written in many pieces, small enough for 250 at once.
BODY_SIZE = 300 * 1024


def sh(*args):
    subprocess.run(args, check=True, capture_output=True, timeout=30)


def instance_address(number):
    return f"10.77.{number}.2"


@pytest.fixture
def namespaces():
    # /run/netns is shared with whatever else runs on the machine: names of this run's own.
    names = [f"bd{os.getpid() % 100000}n{number}" for number in range(1, INSTANCES + 1)]
    for number, name in enumerate(names, start=1):
        sh("ip", "netns", "add", name)
        sh("ip", "link", "add", f"veth-{name}", "type", "veth", "peer", "name", "eth0", "netns", name)
        sh("ip", "addr", "add", f"10.77.{number}.1/24", "dev", f"veth-{name}")
        sh("ip", "link", "set", f"veth-{name}", "up")
        sh("ip", "-n", name, "addr", "add", f"{instance_address(number)}/24", "dev", "eth0")
        sh("ip", "-n", name, "link", "set", "eth0", "up")
        sh("ip", "-n", name, "link", "set", "lo", "up")
    yield names
    for name in names:
        # Deleting the link takes both ends with it at once; a namespace's deletion frees its end
        # later, which would leave the next test's link name and addresses taken.
        subprocess.run(["ip", "link", "delete", f"veth-{name}"], capture_output=True, timeout=30)
        subprocess.run(["ip", "netns", "delete", name], capture_output=True, timeout=30)


def stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


@pytest.fixture
def instances(journald, namespaces, tmp_path):
    library = tmp_path / "library"
    library.mkdir()
    processes = []
    try:
        for number, name in enumerate(namespaces, start=1):
            workdir = tmp_path / name
            workdir.mkdir()
            (workdir / ".env").write_text(f"ROOT_DIRECTORY={library}\n")
            with open(workdir / "output.log", "wb") as log:
                processes.append(subprocess.Popen(
                    ["ip", "netns", "exec", name, BINARY], cwd=workdir, stdin=subprocess.DEVNULL,
                    stdout=log, stderr=subprocess.STDOUT, env={"PATH": os.environ["PATH"]}))
            assert wait_for(lambda: reachable(instance_address(number), 3000), timeout=15), \
                (workdir / "output.log").read_text()
        yield library
    finally:
        for process in processes:
            stop(process)


def reachable(host, port):
    try:
        connection = http.client.HTTPConnection(host, port, timeout=1)
        connection.request("GET", "/")
        connection.getresponse().read()
        return True
    except OSError:
        return False


@pytest.fixture
def balancer(instances, tmp_path):
    servers = "".join(f"server {instance_address(number)}:3000;\n"
                      for number in range(1, INSTANCES + 1))
    (tmp_path / "nginx").mkdir()
    config = tmp_path / "nginx" / "nginx.conf"
    config.write_text(f"""
        daemon off;
        worker_processes 2;
        pid {tmp_path}/nginx/nginx.pid;
        error_log {tmp_path}/nginx/error.log;
        events {{ worker_connections 1024; }}
        http {{
            log_format upstream '$upstream_addr';
            access_log off;
            client_body_temp_path {tmp_path}/nginx/body;
            proxy_temp_path {tmp_path}/nginx/proxy;
            upstream bookdrop {{ {servers} }}
            server {{
                listen 127.0.0.1:{PROXY_PORT};
                location /upload {{
                    access_log {tmp_path}/nginx/access.log upstream;
                    proxy_pass http://bookdrop;
                    proxy_http_version 1.1;
                    proxy_set_header Connection "";
                    client_max_body_size 0;
                    proxy_request_buffering off;
                }}
            }}
        }}
    """)
    process = subprocess.Popen(["nginx", "-c", str(config), "-p", str(tmp_path / "nginx")],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        assert wait_for(lambda: reachable("127.0.0.1", PROXY_PORT), timeout=15), \
            (tmp_path / "nginx" / "error.log").read_text()
        yield instances
    finally:
        stop(process)


def body(number):
    # Every body different all the way through, so that a mixture of two is told apart.
    seed = hashlib.sha256(str(number).encode()).digest()
    return (seed * (BODY_SIZE // len(seed) + 1))[:BODY_SIZE - number]


def send(series, number):
    # quote, not urlencode: bookdrop keeps a + as a plus sign.
    query = f"format=Novel&series={urllib.parse.quote(series)}&volume=Vol%201"
    connection = http.client.HTTPConnection("127.0.0.1", PROXY_PORT, timeout=120)
    try:
        connection.request("POST", f"/upload?{query}", body=body(number),
                           headers={"Content-Type": "application/epub+zip"})
        answer = connection.getresponse()
        return answer.status, answer.getheader("Connection"), answer.read()
    finally:
        connection.close()


def test_two_instances_behind_nginx_share_one_library(balancer):
    library = balancer
    uploads = [("Contested", number) for number in range(SAME_TARGET)]
    uploads += [(f"Series {number}", number) for number in range(SAME_TARGET, SAME_TARGET + DIFFERENT_TARGETS)]
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=len(uploads)) as pool:
        answers = list(pool.map(lambda upload: send(*upload), uploads))
    assert time.monotonic() - started < 120
    assert [status for status, _, _ in answers] == [200] * len(uploads), answers

    contested = (library / "novels" / "Contested" / "Vol 1" / "Vol 1.epub").read_bytes()
    assert contested in {body(number) for number in range(SAME_TARGET)}
    for series, number in uploads[SAME_TARGET:]:
        assert (library / "novels" / series / "Vol 1" / "Vol 1.epub").read_bytes() == body(number), series
    files = {path.relative_to(library).as_posix() for path in library.rglob("*") if not path.is_dir()}
    assert files == {f"novels/{series}/Vol 1/Vol 1.epub" for series, _ in uploads}
    # Both instances took a share, so the race for one target really ran across them.
    served = set((library.parent / "nginx" / "access.log").read_text().split())
    assert served == {f"{instance_address(number)}:3000" for number in range(1, INSTANCES + 1)}


def resumable(address, method, path, body=None, headers=None):
    """One request to one instance through curl, which reads past the 104 a creation sends first."""
    args = ["curl", "-sS", "--max-time", "60", "-D", "-", "-o", "/dev/null", "--http1.1"]
    args += ["--head"] if method == "HEAD" else ["-X", method]
    for name, value in (headers or {}).items():
        args += ["-H", f"{name}: {value}"]
    if body is not None:
        args += ["--data-binary", "@-"]
    done = subprocess.run(args + [f"http://{address}:3000{path}"], input=body or b"", capture_output=True,
                          timeout=65, check=True)
    answer = parse_answer(done.stdout.decode("latin-1"), b"")
    return answer.status, answer.headers


def offset_on(address, location):
    status, headers = resumable(address, "HEAD", location)
    assert status == 204, (status, headers)
    return int(headers["upload-offset"])


def test_an_append_gone_silent_on_one_instance_is_taken_over_on_the_other(instances):
    library = instances
    first, second = instance_address(1), instance_address(2)
    whole = os.urandom(2 * 1024 * 1024)
    status, headers = resumable(first, "POST", "/upload?format=Novel&series=Moved&volume=Vol%201", body=b"",
                                headers={"Content-Type": "application/epub+zip", "Upload-Complete": "?0",
                                            "Upload-Length": str(len(whole))})
    assert status == 201, headers
    location = headers["location"]
    silent = socket.create_connection((first, 3000), timeout=10)
    silent.sendall((f"PATCH {location} HTTP/1.1\r\nHost: {first}\r\nContent-Type: application/partial-upload\r\n"
                    f"Content-Length: {len(whole)}\r\nUpload-Offset: 0\r\nUpload-Complete: ?1\r\n\r\n").encode()
                   + whole[:700_000])
    try:
        # Asked from the other instance, the silent append ends and saves what it received.
        assert wait_for(lambda: offset_on(second, location) == 700_000, timeout=15)
        assert offset_on(first, location) == 700_000
        status, headers = resumable(second, "PATCH", location, body=whole[700_000:], headers={
            "Content-Type": "application/partial-upload", "Upload-Offset": "700000", "Upload-Complete": "?1"})
        assert status == 200, headers
    finally:
        silent.close()
    assert (library / "novels" / "Moved" / "Vol 1" / "Vol 1.epub").read_bytes() == whole
    for address in (first, second):
        assert resumable(address, "HEAD", location)[0] == 404
