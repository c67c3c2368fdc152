"""Resumable uploads when bookdrop stops mid-part or its disk is slow: checkpoints while a part
arrives keep the offset within 64 MiB of what was received, whether the process is killed or
stopped; and syncing the parts and records never holds up the event loop."""
import os
import signal
import socket
import subprocess
import threading
import time

import pytest

from harness import PORT, request, wait_for
from test_resumable import PARTIAL, TARGET_FILE, append, create, offset_of, silent_patch, upload_id

MIB = 1 << 20


def bytes_on_disk(daemon, location):
    part = daemon.root / ".uploads" / f"{upload_id(location)}.bytes"
    return part.stat().st_size if part.exists() else 0


@pytest.mark.parametrize("sig,at_least", [(signal.SIGKILL, 36 * MIB), (signal.SIGTERM, 100 * MIB)],
                         ids=["kill", "term"])
def test_a_part_cut_by_the_end_of_the_process_keeps_what_its_checkpoints_saved(daemon, sig, at_least):
    daemon.start()
    whole = os.urandom(200 * MIB)
    location = create(b"", complete=False, extra={"Upload-Length": str(len(whole))}).headers["location"]
    connection = silent_patch(location, 0, whole[:100 * MIB], len(whole))
    try:
        assert wait_for(lambda: bytes_on_disk(daemon, location) == 100 * MIB, timeout=60)
        daemon.process.send_signal(sig)
        assert daemon.wait_exit(timeout=20) == -sig
    finally:
        connection.close()
    daemon.start()
    offset = offset_of(location)
    # A kill costs at most one checkpoint's worth; SIGTERM saves every byte that was written.
    assert at_least <= offset <= 100 * MIB
    assert append(location, offset, whole[offset:], complete=True).status == 200
    assert (daemon.root / TARGET_FILE).read_bytes() == whole


SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* fsync and fdatasync of anything under a ".uploads" folder take SLOW_SYNC_MS longer. */
static void slow_down(int fd) {
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    if (strstr(path, "/.uploads")) usleep(1000 * atoi(getenv("SLOW_SYNC_MS")));
}

int fsync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
    slow_down(fd);
    return real(fd);
}

int fdatasync(int fd) {
    static int (*real)(int);
    if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
    slow_down(fd);
    return real(fd);
}
"""


@pytest.fixture
def slow_sync(tmp_path):
    source = tmp_path / "slow_sync.c"
    source.write_text(SHIM)
    library = tmp_path / "slow_sync.so"
    subprocess.run(["cc", "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl"], check=True,
                   capture_output=True, timeout=60)
    return {"LD_PRELOAD": str(library), "SLOW_SYNC_MS": "1500"}


def trickle(location, stop):
    """An append that sends a little every 20 ms, so its request checks on its claim all the time."""
    connection = silent_patch(location, 0, b"", 1 << 40)
    try:
        while not stop.is_set():
            connection.sendall(os.urandom(16 * 1024))
            time.sleep(0.02)
    except OSError:
        pass
    finally:
        connection.close()


# A preloaded shim comes before AddressSanitizer's runtime, which then refuses to start; the
# event loop's responsiveness is the same in every build, so the plain one shows it.
@pytest.mark.skipif("ASAN_OPTIONS" in os.environ, reason="the shim cannot be preloaded under AddressSanitizer")
def test_an_unrelated_request_is_answered_at_once_while_uploads_sync_slowly(daemon, slow_sync):
    # One processor: one event-loop thread, which a wait on the disk would stall for everyone.
    everywhere = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(everywhere)})
    try:
        daemon.start(env=slow_sync)
    finally:
        os.sched_setaffinity(0, everywhere)
    stop = threading.Event()
    trickling = [create(b"", complete=False).headers["location"] for _ in range(2)]
    workers = [threading.Thread(target=trickle, args=(location, stop)) for location in trickling]

    def keep_creating():
        while not stop.is_set():
            create(os.urandom(64 * 1024), complete=False)

    workers += [threading.Thread(target=keep_creating) for _ in range(4)]
    for worker in workers:
        worker.start()
    try:
        time.sleep(2)
        slowest = 0
        for _ in range(30):
            started = time.monotonic()
            with socket.create_connection(("127.0.0.1", PORT), timeout=10) as connection:
                connection.sendall(b"GET /elsewhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                assert connection.recv(100).startswith(b"HTTP/1.1 404 ")
            slowest = max(slowest, time.monotonic() - started)
            time.sleep(0.1)
    finally:
        stop.set()
        for worker in workers:
            worker.join(timeout=60)
    assert slowest < 0.1, slowest
