"""bookdrop beside nginx's WebDAV PUT and the machine's own limit; started by bench/run inside
its namespaces. Every scenario alternates its subjects (A B C A B C ...) so that drift on this
shared machine hits them all, and prints medians, ranges and the ratios the targets name."""
import argparse
import base64
import hashlib
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass
from pathlib import Path

import clients
import idle_connections
from report import Results, print_targets
from soak import run_soak
from servers import Bookdrop, DelayRelay, MockKavita, Nginx, start_journald

MIB = 1024 * 1024
# Large uploads: the server on one core and the client on the other, so neither steals the
# other's time; small uploads share both cores, as a server would.
SERVER_CPUS, CLIENT_CPUS = "1", "0"
# The relay stands for the network between client and server, which costs neither of them CPU:
# on a machine with a third processor it gets that one. Sharing the client's, its 0.7-1 s of CPU
# per GiB competed with curl, whose HTTP/2 upload needs more of that core than its HTTP/1.1 one,
# so the relay's comparison of the protocols measured the client's core as much as the server.
_SPARE_CPUS = sorted(set(os.sched_getaffinity(0)) - {int(SERVER_CPUS), int(CLIENT_CPUS)})
RELAY_CPUS = str(_SPARE_CPUS[0]) if _SPARE_CPUS else CLIENT_CPUS
# A digest is hashed beside the write, on another thread: the digest scenario gives the server a
# second processor, where the machine has one to spare beyond the relay's, for both of its subjects.
DIGEST_SERVER_CPUS = f"{SERVER_CPUS},{_SPARE_CPUS[1]}" if len(_SPARE_CPUS) > 1 else SERVER_CPUS
NGINX_PORTS = {1: (8081, 8082), 2: (8083, 8084)}
SINK_PORT, RELAY_PORT = 9000, 3100
RELAY_DELAY_MS = 2
# How long after a burst its memory should have gone back.
AFTER_BURST_S = 5


@dataclass
class Mode:
    name: str
    big: int          # bytes of the large upload
    rounds: int       # runs of each subject in a scenario
    seconds: int      # wrk and h2load durations
    many: tuple       # sizes of the 200 concurrent uploads
    disk: bool        # also store the large upload on disk
    many_connections_size: int  # bytes of each of the 1,000 h2c uploads
    idle: int         # connections held idle at once


MODES = {
    "quick": Mode("quick", 256 * MIB, 2, 2, (4 * MIB,), False, 256 * 1024, 500),
    "full": Mode("full", 1024 * MIB, 3, 8, (2 * MIB, 20 * MIB), True, 2 * MIB, 2000),
}


class Bench:
    def __init__(self, mode, binary, work):
        self.mode = mode
        self.binary = binary
        self.work = Path(work)
        self.logs = self.work / "logs"
        self.logs.mkdir()
        self.source = self.mount_tmpfs("source")
        self.tmpfs = self.mount_tmpfs("tmpfs")
        self.disk = self.work / "disk"
        self.disk.mkdir()
        self.results = Results()

    def mount_tmpfs(self, name):
        path = self.work / name
        path.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=12g", "tmpfs", str(path)], check=True)
        return path

    def source_file(self, size):
        path = self.source / f"body-{size}.bin"
        if not path.exists():
            # Incompressible bytes, written in pieces so making it costs no memory of note.
            with open(path, "wb") as out:
                left = size
                while left:
                    piece = min(left, 4 * MIB)
                    out.write(os.urandom(piece))
                    left -= piece
        return path

    def servers(self, fs, cpus, kavita_url=None, nginx=True, settings=""):
        started = [Bookdrop(self.binary, self.work / "bookdrop", fs / "bookdrop", self.logs, cpus,
                            kavita_url, settings)]
        if nginx:
            for workers, (port, h2_port) in NGINX_PORTS.items():
                started.append(Nginx(self.work / f"nginx{workers}", fs / f"nginx{workers}", self.logs,
                                     workers, port, h2_port, cpus))
        return started

    def rounds(self, subjects):
        """Runs each subject once per round, in turn; subjects maps a label to a callable."""
        for round_number in range(self.mode.rounds):
            for label, measure in subjects.items():
                yield round_number, label, measure

    # 1 and 2: one large upload.
    def large(self, fs_name, fs):
        bookdrop, nginx1, nginx2 = self.servers(fs, SERVER_CPUS)
        source = self.source_file(self.mode.big)
        stored = {
            bookdrop: fs / "bookdrop/novels/Big/Vol-1/Vol-1.epub",
            nginx1: fs / "nginx1/novels/Big/Vol-1/Vol-1.epub",
            nginx2: fs / "nginx2/novels/Big/Vol-1/Vol-1.epub",
        }
        book_url = "http://127.0.0.1:3000/upload?format=Novel&series=Big&volume=Vol-1"

        def upload(server, url, method, http2=False):
            def measure():
                stored[server].unlink(missing_ok=True)
                sync_if_disk(fs_name)
                server.reset_peak_memory()
                seconds = clients.curl_upload(url, source, method, http2, CLIENT_CPUS)
                if stored[server].stat().st_size != self.mode.big:
                    raise RuntimeError(f"{server.name} stored {stored[server].stat().st_size} bytes")
                return {"MB/s": self.mode.big / seconds / 1e6, "peak RSS MiB": server.peak_memory_mib()}
            return measure

        def raw(copy):
            def measure():
                target = fs / "raw.bin"
                target.unlink(missing_ok=True)
                sync_if_disk(fs_name)
                seconds = copy(self.logs, SINK_PORT, source, target, CLIENT_CPUS, SERVER_CPUS)
                target.unlink()
                return {"MB/s": self.mode.big / seconds / 1e6}
            return measure

        def nginx_url(server, http2=False):
            port = server.h2_port if http2 else server.port
            return f"http://127.0.0.1:{port}/novels/Big/Vol-1/Vol-1.epub"

        size = f"{self.mode.big // MIB} MiB"
        try:
            subjects = {
                "socat → file (raw TCP copy)": raw(clients.socat_copy),
                "curl → socat sink (client ceiling)": raw(clients.curl_into_sink),
                "bookdrop HTTP/1.1": upload(bookdrop, book_url, "POST"),
                "nginx 1 worker HTTP/1.1": upload(nginx1, nginx_url(nginx1), "PUT"),
                "nginx 2 workers HTTP/1.1": upload(nginx2, nginx_url(nginx2), "PUT"),
            }
            if fs_name == "tmpfs":
                relay_book = DelayRelay(self.logs, RELAY_PORT, 3000, RELAY_DELAY_MS, RELAY_CPUS)
                relay_url = book_url.replace(":3000", f":{RELAY_PORT}")
                subjects.update({
                    "bookdrop h2c": upload(bookdrop, book_url, "POST", http2=True),
                    "nginx 2 workers h2c": upload(nginx2, nginx_url(nginx2, True), "PUT", http2=True),
                    "bookdrop HTTP/1.1 via 2 ms relay": upload(bookdrop, relay_url, "POST"),
                    "bookdrop h2c via 2 ms relay": upload(bookdrop, relay_url, "POST", http2=True),
                })
            self.run_scenario(f"large-{fs_name}", f"1/2. one {size} upload into {fs_name}", subjects)
        finally:
            if fs_name == "tmpfs":
                relay_book.stop()
            for server in (bookdrop, nginx1, nginx2):
                server.stop()
            for path in stored.values():
                path.unlink(missing_ok=True)

    # 7: scenario 1 again, with and without a Content-Digest that bookdrop checks as it writes.
    def digest(self):
        (bookdrop,) = self.servers(self.tmpfs, DIGEST_SERVER_CPUS, nginx=False)
        source = self.source_file(self.mode.big)
        stored = self.tmpfs / "bookdrop/novels/Digest/Vol-1/Vol-1.epub"
        url = "http://127.0.0.1:3000/upload?format=Novel&series=Digest&volume=Vol-1"
        with open(source, "rb") as body:
            hashed = hashlib.file_digest(body, "sha256").digest()
        field = f"Content-Digest: sha-256=:{base64.b64encode(hashed).decode()}:"

        def upload(http2, headers):
            def measure():
                stored.unlink(missing_ok=True)
                seconds = clients.curl_upload(url, source, "POST", http2, CLIENT_CPUS, headers=headers)
                if stored.stat().st_size != self.mode.big:
                    raise RuntimeError(f"bookdrop stored {stored.stat().st_size} bytes")
                return {"MB/s": self.mode.big / seconds / 1e6}
            return measure

        try:
            title = (f"7. one {self.mode.big // MIB} MiB upload into tmpfs, with and without Content-Digest"
                     f" (server on processors {DIGEST_SERVER_CPUS})")
            self.run_scenario("digest", title, {
                "bookdrop HTTP/1.1": upload(False, ()),
                "bookdrop HTTP/1.1 sha-256": upload(False, (field,)),
                "bookdrop h2c": upload(True, ()),
                "bookdrop h2c sha-256": upload(True, (field,)),
            })
        finally:
            bookdrop.stop()
            stored.unlink(missing_ok=True)

    # 8: one large CBZ (pages, no ComicInfo.xml) stored as sent, and with ComicInfo.xml added.
    def book_metadata(self):
        source = self.source / f"book-{self.mode.big}.cbz"
        if not source.exists():
            page = os.urandom(4 * MIB)
            with zipfile.ZipFile(source, "w", zipfile.ZIP_STORED) as archive:
                for n in range(self.mode.big // len(page)):
                    archive.writestr(f"{n:04}.jpg", page)
        size = source.stat().st_size
        stored = self.tmpfs / "bookdrop/manga/Big/Vol 1/Vol 1.cbz"
        url = "http://127.0.0.1:3000/upload?format=Manga&series=Big&volume=Vol%201"

        def upload(setting):
            def measure():
                # The setting is read at start-up: a server of its own for each run.
                (bookdrop,) = self.servers(self.tmpfs, SERVER_CPUS, nginx=False,
                                           settings=f"BOOK_METADATA={setting}\n")
                try:
                    stored.unlink(missing_ok=True)
                    seconds = clients.curl_upload(url, source, "POST", False, CLIENT_CPUS,
                                                  content_type="Content-Type: application/comic+zip")
                    grown = stored.stat().st_size - size
                    if (setting == "off") != (grown == 0):
                        raise RuntimeError(f"BOOK_METADATA={setting} stored {grown} bytes more than sent")
                    return {"MB/s": size / seconds / 1e6}
                finally:
                    bookdrop.stop()
                    stored.unlink(missing_ok=True)
            return measure

        title = f"8. one {self.mode.big // MIB} MiB CBZ into tmpfs, HTTP/1.1, BOOK_METADATA off and missing"
        self.run_scenario("book-metadata", title, {
            "BOOK_METADATA=off": upload("off"),
            "BOOK_METADATA=missing": upload("missing"),
        })

    # 3, 4 and 6: many small uploads over kept-alive connections; 3 also onto disk, where putting
    # each file in place durably costs what it costs on the machine's disk.
    def small(self, fs_name="tmpfs"):
        fs = self.disk if fs_name == "disk" else self.tmpfs
        bookdrop, nginx1, nginx2 = self.servers(fs, None)
        body = self.source_file(64 * 1024)
        seconds = self.mode.seconds

        def over_wrk(server, style, port):
            def measure():
                server.truncate_logs()
                figures = clients.wrk(f"http://127.0.0.1:{port}", style, 64 * 1024, 64, 2, seconds)
                return {**figures, "RSS MiB": server.memory_mib()}
            return measure

        def over_h2load(server, port, method, uri):
            uris = [f"http://127.0.0.1:{port}" + uri(n) for n in range(100)]

            def measure():
                server.truncate_logs()
                return clients.h2load(uris, body, method, 16, 8, seconds, self.work)
            return measure

        def book_uri(n):
            return f"/upload?format=Novel&series=Series-{n // 10}&volume=Vol-{n}"

        def nginx_uri(n):
            return f"/novels/Series-{n // 10}/Vol-{n}/Vol-{n}.epub"

        try:
            suffix = "" if fs_name == "tmpfs" else f"-{fs_name}"
            self.run_scenario(f"small-h1{suffix}",
                              f"3. 64 KiB uploads into {fs_name}, HTTP/1.1 keep-alive, wrk 64 connections", {
                "bookdrop": over_wrk(bookdrop, "bookdrop", 3000),
                "nginx 1 worker": over_wrk(nginx1, "nginx", nginx1.port),
                "nginx 2 workers": over_wrk(nginx2, "nginx", nginx2.port),
            })
            if fs_name != "tmpfs":
                return
            self.run_scenario("small-h2c", "4. 64 KiB uploads, h2c, h2load 16 connections x 8 streams", {
                "bookdrop": over_h2load(bookdrop, 3000, "POST", book_uri),
                "nginx 1 worker": over_h2load(nginx1, nginx1.h2_port, "PUT", nginx_uri),
                "nginx 2 workers": over_h2load(nginx2, nginx2.h2_port, "PUT", nginx_uri),
            })
        finally:
            for server in (bookdrop, nginx1, nginx2):
                server.stop()

    def library(self):
        mock = MockKavita(self.logs)
        try:
            def with_kavita(url):
                def measure():
                    server = Bookdrop(self.binary, self.work / "bookdrop", self.tmpfs / "bookdrop",
                                      self.logs, None, url)
                    try:
                        server.truncate_logs()
                        return clients.wrk("http://127.0.0.1:3000", "bookdrop", 64 * 1024, 64, 2,
                                           self.mode.seconds)
                    finally:
                        server.stop()
                return measure

            self.run_scenario("library", "6. scenario 3 with a mock Kavita answering at once", {
                "bookdrop, KAVITA_URL unset": with_kavita(None),
                "bookdrop, mock Kavita": with_kavita(mock.url),
            })
        finally:
            mock.stop()

    # 5: many large uploads at once, over both protocols.
    def many(self, size):
        bookdrop, nginx1, nginx2 = self.servers(self.tmpfs, SERVER_CPUS)
        source = self.source_file(size)
        count = 200

        def concurrent(server, urls, method, folder, http2=False):
            return burst(server, folder,
                         lambda: clients.curl_parallel(urls, source, method, CLIENT_CPUS, http2=http2))

        book = book_urls(count)

        try:
            self.run_scenario(f"many-{size // MIB}", f"5. {count} concurrent {size // MIB} MiB uploads", {
                "bookdrop HTTP/1.1": concurrent(bookdrop, book, "POST", self.tmpfs / "bookdrop/novels/Many"),
                "bookdrop h2c": concurrent(bookdrop, book, "POST", self.tmpfs / "bookdrop/novels/Many",
                                           http2=True),
                "nginx 1 worker HTTP/1.1": concurrent(nginx1, nginx_urls(nginx1.port, count), "PUT",
                                                      self.tmpfs / "nginx1/novels/Many"),
                "nginx 2 workers HTTP/1.1": concurrent(nginx2, nginx_urls(nginx2.port, count), "PUT",
                                                       self.tmpfs / "nginx2/novels/Many"),
                "nginx 2 workers h2c": concurrent(nginx2, nginx_urls(nginx2.h2_port, count), "PUT",
                                                  self.tmpfs / "nginx2/novels/Many", http2=True),
            }, warm_up=True)
        finally:
            for server in (bookdrop, nginx1, nginx2):
                server.stop()

    # 5b: many h2c connections at once, one upload each.
    def many_connections(self):
        bookdrop, nginx1, nginx2 = self.servers(self.tmpfs, SERVER_CPUS)
        count = 1000
        source = self.source_file(self.mode.many_connections_size)

        def each_own(server, uris, method, folder):
            return burst(server, folder, lambda: clients.h2load_uploads(uris, source, method, CLIENT_CPUS))

        size = f"{self.mode.many_connections_size // MIB} MiB"
        try:
            self.run_scenario("many-h2c-connections", f"5b. {count} h2c connections, one {size} upload each", {
                "bookdrop": each_own(bookdrop, book_urls(count), "POST", self.tmpfs / "bookdrop/novels/Many"),
                "nginx 2 workers": each_own(nginx2, nginx_urls(nginx2.h2_port, count), "PUT",
                                            self.tmpfs / "nginx2/novels/Many"),
            }, warm_up=True)
        finally:
            for server in (bookdrop, nginx1, nginx2):
                server.stop()

    # 7: what a connection holds while it waits for its next request. Each run gets a fresh
    # server: memory freed by the previous run's connections stays with the process and would
    # hide what new ones take.
    def idle(self):
        count = self.mode.idle

        def held(start, http2):
            def measure():
                server = start()
                try:
                    before = server.memory_mib()
                    connections = idle_connections.open_idle(server.port if not http2 else server.h2c_port,
                                                             count, http2)
                    try:
                        # Whatever the server does once a connection goes quiet has happened by now.
                        time.sleep(1)
                        during = server.memory_mib()
                    finally:
                        idle_connections.close_all(connections)
                finally:
                    server.stop()
                return {"bytes each": (during - before) * MIB / count}
            return measure

        def bookdrop():
            server = Bookdrop(self.binary, self.work / "bookdrop", self.tmpfs / "bookdrop", self.logs)
            server.h2c_port = server.port
            return server

        def nginx():
            port, h2_port = NGINX_PORTS[2]
            server = Nginx(self.work / "nginx2", self.tmpfs / "nginx2", self.logs, 2, port, h2_port)
            server.h2c_port = h2_port
            return server

        self.run_scenario("idle", f"7. {count} idle connections, each answered once", {
            "bookdrop HTTP/1.1": held(bookdrop, False),
            "bookdrop h2c": held(bookdrop, True),
            "nginx 2 workers HTTP/1.1": held(nginx, False),
            "nginx 2 workers h2c": held(nginx, True),
        })

    def run_scenario(self, key, title, subjects, warm_up=False):
        """warm_up: one unmeasured run of each subject first. A fresh server's first burst also
        faults in code, thread stacks and allocator arenas it keeps for good, so without it the
        first measured burst (always the same subject's) began from a smaller RSS than any other."""
        print(f"\n## {title}", flush=True)
        started = time.monotonic()
        self.results.begin(key, title)
        if warm_up:
            for measure in subjects.values():
                measure()
        for _, label, measure in self.rounds(subjects):
            self.results.add(key, label, measure())
        self.results.print_scenario(key)
        print(f"({time.monotonic() - started:.0f} s)", flush=True)


def burst(server, folder, send):
    """A measurement of one burst of uploads made by `send` (which returns its wall time): the
    server's RSS before, at its peak and once the burst is over, with what it stored removed."""
    def measure():
        before = server.memory_mib()
        server.reset_peak_memory()
        seconds = send()
        peak = server.peak_memory_mib()
        shutil.rmtree(folder)
        # What the burst leaves behind once it is over.
        time.sleep(AFTER_BURST_S)
        return {"wall s": seconds, "peak RSS MiB": peak, "RSS before MiB": before,
                "RSS 5 s after MiB": server.memory_mib()}
    return measure


def book_urls(count):
    return [f"http://127.0.0.1:3000/upload?format=Novel&series=Many&volume=Vol-{n}" for n in range(count)]


def nginx_urls(port, count):
    return [f"http://127.0.0.1:{port}/novels/Many/Vol-{n}/Vol-{n}.epub" for n in range(count)]


def sync_if_disk(fs_name):
    # Dirty pages of the previous run would otherwise be written back during this one.
    if fs_name == "disk":
        os.sync()


def stop_on_sigterm(*_):
    # As for Ctrl-C: the finally blocks stop every process this run started.
    raise KeyboardInterrupt


def main():
    signal.signal(signal.SIGTERM, stop_on_sigterm)
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("soak", nargs="?", choices=["soak"],
                        help="run the soak instead: mixed load for MINUTES (default 20)")
    parser.add_argument("minutes", nargs="?", type=float, default=20)
    parser.add_argument("--quick", dest="mode", action="store_const", const="quick", default="quick")
    parser.add_argument("--full", dest="mode", action="store_const", const="full")
    parser.add_argument("--only", help="comma-separated: large,disk,small,small-disk,many,connections,idle,"
                                       "library,digest,book")
    parser.add_argument("--many", help="comma-separated MiB: the sizes of the 200 concurrent uploads")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--keep", action="store_true", help="keep the logs (the path is printed)")
    args = parser.parse_args()
    if os.environ.get("BOOKDROP_BENCH_NAMESPACE") != "1":
        sys.exit("bench.py: start it through bench/run (it sets up the namespaces)")
    mode = MODES[args.mode]
    if args.many:
        mode.many = tuple(int(size) * MIB for size in args.many.split(","))
    only = set(args.only.split(",")) if args.only else {"large", "disk", "small", "many", "connections", "idle",
                                                        "library", "digest", "book"}
    binary = os.environ["BOOKDROP_BINARY"]
    started = time.monotonic()
    relay_on = "the client's processor" if RELAY_CPUS == CLIENT_CPUS else f"processor {RELAY_CPUS}"
    print(f"bookdrop benchmark, {mode.name} mode, {os.cpu_count()} processors, binary {binary}; "
          f"server on processor {SERVER_CPUS}, client on {CLIENT_CPUS}, relay on {relay_on}")
    # On disk (not tmpfs) so the disk scenario has a disk to write to.
    work = tempfile.mkdtemp(prefix="bookdrop-bench-", dir="/var/tmp")
    journald = None
    bench = None
    soak_passed = True
    try:
        bench = Bench(mode, binary, work)
        journald = start_journald(bench.logs)
        if args.soak:
            soak_passed = run_soak(bench, args.minutes, args.json)
            return
        if "large" in only:
            bench.large("tmpfs", bench.tmpfs)
        if "disk" in only and mode.disk:
            bench.large("disk", bench.disk)
        if "small" in only:
            bench.small()
        if "small-disk" in only:
            bench.small("disk")
        if "many" in only:
            for size in mode.many:
                bench.many(size)
        if "connections" in only:
            bench.many_connections()
        if "idle" in only:
            bench.idle()
        if "library" in only:
            bench.library()
        if "digest" in only:
            bench.digest()
        if "book" in only:
            bench.book_metadata()
        print_targets(bench.results)
        if args.json:
            Path(args.json).write_text(json.dumps(bench.results.as_dict(), indent=1))
    finally:
        if journald is not None:
            journald.stop()
        if bench is not None:
            for name in ("source", "tmpfs"):
                subprocess.run(["umount", str(Path(work) / name)], check=False)
        if args.keep:
            shutil.rmtree(Path(work) / "disk", ignore_errors=True)
            print(f"logs kept in {work}/logs")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"\ntotal {time.monotonic() - started:.0f} s")
    if not soak_passed:
        sys.exit(1)


if __name__ == "__main__":
    main()
