"""bench/run soak [MINUTES]: mixed uploads over both protocols for a long time against one bookdrop
with a mock Kavita answering, to find what leaks. 64 KiB and 20 MiB bodies, a tenth of the clients
cut off mid-body, some refusals; RSS and open descriptors sampled every 10 s. Passes when no upload
is lost or truncated, no file but the uploaded ones is left in the library, the last quarter's mean
RSS is within 5 % of the second quarter's, and the descriptors are back to the idle count."""
import hashlib
import json
import random
import subprocess
import threading
import time
from pathlib import Path

from servers import Bookdrop, MockKavita

MIB = 1024 * 1024
SAMPLE_EVERY_S = 10
CLIENTS = 8
SMALL, LARGE = 64 * 1024, 20 * MIB
CUT_OFF_SHARE, REFUSAL_SHARE, LARGE_SHARE = 0.1, 0.05, 0.1
SETTLE_S = 30


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as source:
        while piece := source.read(4 * MIB):
            digest.update(piece)
    return digest.hexdigest()


def protocol(http2):
    return "h2c" if http2 else "HTTP/1.1"


class Soak:
    def __init__(self, bench, minutes):
        self.bench = bench
        self.seconds = minutes * 60
        self.root = bench.tmpfs / "bookdrop"
        self.sources = {size: bench.source_file(size) for size in (SMALL, LARGE)}
        self.digests = {size: sha256(path) for size, path in self.sources.items()}
        self.lock = threading.Lock()
        # Each stored file is checked as soon as it is answered and then removed: twenty minutes
        # of uniquely named uploads would otherwise fill the tmpfs, and every upload after that
        # would fail for want of space rather than for anything the server did.
        self.lost = []
        # Targets of clients cut off: nothing there, or the whole body if it all arrived in time.
        self.cut_off = {}
        self.counts = {"stored": 0, "cut off": 0, "refused": 0}
        self.failures = []
        self.samples = []

    def url(self, client, n, refused=False):
        format_name = "Bogus" if refused else "Novel"
        return (f"http://127.0.0.1:3000/upload?format={format_name}&series=Soak-{client}"
                f"&volume=Vol-{n}")

    def target(self, client, n):
        return self.root / "novels" / f"Soak-{client}" / f"Vol-{n}" / f"Vol-{n}.epub"

    def curl(self, url, size, http2, extra=()):
        command = ["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "Expect:",
                   "-H", "Content-Type: application/epub+zip", "-T", str(self.sources[size]),
                   "-X", "POST", "--http2-prior-knowledge" if http2 else "--http1.1", *extra, url]
        done = subprocess.run(command, capture_output=True, text=True, timeout=300)
        # curl's own message says which side ended an exchange that went wrong, and why.
        said = done.stderr.strip().splitlines()
        return done.returncode, f"{done.stdout.strip()} ({said[-1]})" if said else done.stdout.strip()

    def client(self, number, deadline):
        rng = random.Random(number)
        n = 0
        while time.monotonic() < deadline:
            n += 1
            http2 = rng.random() < 0.5
            size = LARGE if rng.random() < LARGE_SHARE else SMALL
            roll = rng.random()
            if roll < CUT_OFF_SHARE:
                # Slow enough that the time limit ends it mid-body.
                rate = "4M" if size == LARGE else "16k"
                with self.lock:
                    self.cut_off[self.target(number, n)] = size
                code, status = self.curl(self.url(number, n), size, http2,
                                         ["--limit-rate", rate, "--max-time", "1"])
                # When its time limit strikes mid-body, curl now and then ends an HTTP/2 stream with
                # END_STREAM instead of a reset; the body is then shorter than its Content-Length,
                # which the server refuses as malformed (RST_STREAM PROTOCOL_ERROR, nothing kept).
                ended = code == 28 or (http2 and code == 92 and "PROTOCOL_ERROR" in status)
                self.record("cut off", ended,
                            f"cut-off {protocol(http2)} upload of {size} bytes ended with {code} {status}")
            elif roll < CUT_OFF_SHARE + REFUSAL_SHARE:
                code, status = self.curl(self.url(number, n, refused=True), size, http2)
                # Over HTTP/2 the refusal comes with a reset (NO_ERROR) of a body still being
                # sent, which curl reports as exit status 92 without the answer.
                refused = status.startswith("4") or (http2 and code == 92)
                self.record("refused", refused, f"{protocol(http2)} refusal answered {code} {status}")
            else:
                code, status = self.curl(self.url(number, n), size, http2)
                ok = code == 0 and status == "200"
                if ok:
                    self.check_and_remove(self.target(number, n), size)
                self.record("stored", ok, f"{protocol(http2)} upload of {size} bytes answered {code} {status}")

    def check_and_remove(self, path, size):
        whole = path.exists() and path.stat().st_size == size and sha256(path) == self.digests[size]
        if not whole:
            with self.lock:
                self.lost.append(str(path))
            return
        path.unlink()

    def record(self, kind, ok, failure):
        with self.lock:
            if ok:
                self.counts[kind] += 1
            else:
                self.failures.append(failure)

    def sample(self, server, started, stop):
        while not stop.wait(SAMPLE_EVERY_S):
            self.samples.append({"s": round(time.monotonic() - started), "RSS MiB": server.memory_mib(),
                                 "descriptors": server.open_descriptors()})

    def check_library(self):
        lost, stray = list(self.lost), []
        for path, size in self.cut_off.items():
            if path.exists() and (path.stat().st_size != size or sha256(path) != self.digests[size]):
                lost.append(f"{path} (cut off, left truncated)")
        for path in self.root.rglob("*"):
            if path.is_file() and path not in self.cut_off:
                stray.append(str(path))
        return lost, stray

    def run(self):
        mock = MockKavita(self.bench.logs)
        server = None
        try:
            server = Bookdrop(self.bench.binary, self.bench.work / "bookdrop", self.root, self.bench.logs,
                              None, mock.url)
            time.sleep(1)
            idle_descriptors = server.open_descriptors()
            started = time.monotonic()
            stop = threading.Event()
            sampler = threading.Thread(target=self.sample, args=(server, started, stop))
            sampler.start()
            deadline = started + self.seconds
            clients = [threading.Thread(target=self.client, args=(n, deadline)) for n in range(CLIENTS)]
            for thread in clients:
                thread.start()
            for thread in clients:
                thread.join()
            stop.set()
            sampler.join()
            settle_deadline = time.monotonic() + SETTLE_S
            while server.open_descriptors() > idle_descriptors and time.monotonic() < settle_deadline:
                time.sleep(0.5)
            final_descriptors = server.open_descriptors()
            server.check_alive()
            lost, stray = self.check_library()
        finally:
            if server is not None:
                server.stop()
            mock.stop()
        return self.verdict(idle_descriptors, final_descriptors, lost, stray)

    def verdict(self, idle_descriptors, final_descriptors, lost, stray):
        rss = [s["RSS MiB"] for s in self.samples]
        quarter = max(1, len(rss) // 4)
        second = rss[quarter:2 * quarter] or rss
        last = rss[-quarter:]
        second_mean = sum(second) / len(second) if second else 0
        last_mean = sum(last) / len(last) if last else 0
        checks = {
            "no upload lost or truncated": not lost,
            # Anything else: a temporary file, a file under another name.
            "no stray file": not stray,
            "every client answered as expected": not self.failures,
            "last-quarter mean RSS <= 1.05 x second-quarter mean": bool(rss) and last_mean <= 1.05 * second_mean,
            "descriptors back to idle": final_descriptors <= idle_descriptors,
        }
        return {
            "minutes": self.seconds / 60, "counts": self.counts, "failures": self.failures[:50],
            "lost": lost[:50], "stray": stray[:50], "idle descriptors": idle_descriptors,
            "final descriptors": final_descriptors, "second-quarter mean RSS MiB": second_mean,
            "last-quarter mean RSS MiB": last_mean, "samples": self.samples, "checks": checks,
            "passed": all(checks.values()),
        }


def run_soak(bench, minutes, json_path=None):
    print(f"\n## soak: {minutes:g} minutes, {CLIENTS} clients over HTTP/1.1 and h2c, mock Kavita", flush=True)
    result = Soak(bench, minutes).run()
    for name, ok in result["checks"].items():
        print(f"  {name:<55} {'met' if ok else 'MISSED'}")
    print(f"  counts {result['counts']}, RSS second quarter {result['second-quarter mean RSS MiB']:.1f} MiB,"
          f" last quarter {result['last-quarter mean RSS MiB']:.1f} MiB, descriptors"
          f" {result['idle descriptors']} idle -> {result['final descriptors']} at the end")
    for failure in result["failures"][:10] + result["lost"][:10] + result["stray"][:10]:
        print(f"  ! {failure}")
    text = json.dumps(result, indent=1)
    if json_path:
        Path(json_path).write_text(text)
    else:
        print(text)
    return result["passed"]
