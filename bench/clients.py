"""The load generators: curl for single and parallel uploads, socat for the raw copy, wrk and
h2load for many small uploads. Each returns plain numbers and raises when the run went wrong."""
import re
import statistics
import subprocess
import time
from pathlib import Path

from servers import SocatSink, pinned

CONTENT_TYPE = "Content-Type: application/epub+zip"


def run(command, timeout):
    done = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def curl_upload(url, source, method, http2=False, cpus=None, timeout=300, headers=(), content_type=CONTENT_TYPE):
    """Seconds for one upload streamed from source (-T, never read into memory first)."""
    command = ["curl", "-sS", "--max-time", str(timeout), "-o", "/dev/null",
               "-w", "%{http_code} %{time_total}", "-H", content_type,
               *(option for header in headers for option in ("-H", header)),
               # No 100 Continue round trip: the sinks compared with never send one.
               "-H", "Expect:", "-T", str(source), "-X", method,
               "--http2-prior-knowledge" if http2 else "--http1.1", url]
    code, out, err = run(pinned(command, cpus), timeout + 10)
    status, seconds = out.split() if out.strip() else ("000", "0")
    if code != 0 or not status.startswith("2"):
        raise RuntimeError(f"curl {method} {url}: exit {code}, status {status}: {err.strip()}")
    return float(seconds)


def socat_copy(logs, port, source, target, cpus_client=None, cpus_server=None, timeout=300):
    """Seconds to copy source over one loopback TCP connection into target."""
    size = Path(source).stat().st_size
    sink = SocatSink(logs, port, target, size, cpus_server)
    try:
        started = time.monotonic()
        command = ["socat", "-u", "-b", "262144", f"FILE:{source}", f"TCP:127.0.0.1:{port}"]
        code, _, err = run(pinned(command, cpus_client), timeout)
        sink.wait(timeout)
        elapsed = time.monotonic() - started
    finally:
        sink.stop()
    if code != 0 or Path(target).stat().st_size != size:
        raise RuntimeError(f"socat copy failed: exit {code}: {err.strip()}")
    return elapsed


def curl_into_sink(logs, port, source, target, cpus_client=None, cpus_server=None, timeout=300):
    """Seconds for curl to push source as an HTTP/1.1 POST into a socat sink that stores the bytes
    and never answers: the ceiling of the client itself."""
    size = Path(source).stat().st_size
    sink = SocatSink(logs, port, target, size, cpus_server)
    try:
        started = time.monotonic()
        command = ["curl", "-sS", "--max-time", str(timeout), "-o", "/dev/null", "-H", CONTENT_TYPE,
                   "-H", "Expect:", "-T", str(source), "-X", "POST", "--http1.1",
                   f"http://127.0.0.1:{port}/upload"]
        # The sink closes once it has the body's length, before any answer: curl then reports an
        # empty reply (52) or, with the last head-sized bytes unread, a reset (55, 56).
        code, _, err = run(pinned(command, cpus_client), timeout + 10)
        sink.wait(timeout)
        elapsed = time.monotonic() - started
    finally:
        sink.stop()
    if code not in (0, 52, 55, 56) or Path(target).stat().st_size != size:
        raise RuntimeError(f"curl into the sink failed: exit {code}: {err.strip()}")
    return elapsed


def curl_parallel(entries, source, method, cpus=None, timeout=300, http2=False):
    """Seconds for all of entries (URLs) uploaded at once from one curl: over HTTP/1.1 each on its
    own connection, over h2c as streams of as few connections as the server's stream limit allows."""
    config = Path(source).with_suffix(".curlrc")
    lines = []
    for url in entries:
        lines += [f'url = "{url}"', f'upload-file = "{source}"', 'output = "/dev/null"']
    config.write_text("\n".join(lines) + "\n")
    command = ["curl", "-sS", "--max-time", str(timeout), "--parallel", "--parallel-immediate",
               "--parallel-max", str(len(entries)),
               "--http2-prior-knowledge" if http2 else "--http1.1", "-H", CONTENT_TYPE, "-H", "Expect:",
               "-X", method, "-w", "%{http_code}\\n", "-K", str(config)]
    started = time.monotonic()
    code, out, err = run(pinned(command, cpus), timeout + 10)
    elapsed = time.monotonic() - started
    statuses = out.split()
    good = sum(1 for s in statuses if s.startswith("2"))
    if code != 0 or good != len(entries):
        raise RuntimeError(f"parallel curl: exit {code}, {good}/{len(entries)} stored: {err.strip()[:500]}")
    return elapsed


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1e3, "m": 60e3}


def milliseconds(text):
    number, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(number) * UNITS[unit]


def wrk(url, style, body_bytes, connections, threads, seconds, cpus=None):
    """Requests per second and p50, p99 latency (ms) of wrk with bench/upload.lua."""
    script = Path(__file__).resolve().parent / "upload.lua"
    command = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency",
               "--timeout", "10s", "-s", str(script), url, "--", style, str(body_bytes)]
    code, out, err = run(pinned(command, cpus), seconds + 60)
    if code != 0:
        raise RuntimeError(f"wrk: exit {code}: {err.strip()}")
    bad = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    errors = re.search(r"Socket errors: (.*)", out)
    if bad or errors:
        raise RuntimeError(f"wrk against {url}: {bad.group(0) if bad else ''} "
                           f"{errors.group(0) if errors else ''}")
    return {"req/s": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)),
            "p50 ms": milliseconds(re.search(r"\s50%\s+(\S+)", out).group(1)),
            "p99 ms": milliseconds(re.search(r"\s99%\s+(\S+)", out).group(1))}


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def h2load_uploads(uris, body, method, cpus=None, timeout=300):
    """Seconds for h2load to upload body once to each of uris, each on a connection of its own."""
    uri_file = Path(body).with_suffix(".uris")
    uri_file.write_text("\n".join(uris) + "\n")
    count = str(len(uris))
    command = ["h2load", "-c", count, "-n", count, "-m", "1", "-t", "1", "-d", str(body),
               "-H", CONTENT_TYPE.lower(), "-H", f":method: {method}", "-i", str(uri_file)]
    started = time.monotonic()
    code, out, err = run(pinned(command, cpus), timeout)
    elapsed = time.monotonic() - started
    statuses = re.search(r"status codes: (\d+) 2xx", out)
    if code != 0 or statuses is None or int(statuses.group(1)) != len(uris):
        raise RuntimeError(f"h2load uploads: exit {code}: {err.strip()} {out[-800:]}")
    return elapsed


def h2load(uris, body, method, connections, streams, seconds, scratch, cpus=None):
    """Requests per second and p50, p99 latency (ms) of h2load over h2c, with the URIs in turn."""
    uri_file = Path(scratch) / "uris.txt"
    uri_file.write_text("\n".join(uris) + "\n")
    log = Path(scratch) / "h2load.log"
    command = ["h2load", "-c", str(connections), "-m", str(streams), "-t", "1", "-D", str(seconds),
               "--warm-up-time", "500ms", "-d", str(body), "-H", CONTENT_TYPE.lower(),
               "-H", f":method: {method}", "-i", str(uri_file), f"--log-file={log}"]
    code, out, err = run(pinned(command, cpus), seconds + 60)
    if code != 0:
        raise RuntimeError(f"h2load: exit {code}: {err.strip()} {out[-500:]}")
    counts = re.search(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, (\d+) failed, "
                       r"(\d+) errored", out)
    statuses = re.search(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx", out)
    # When the duration is over, h2load counts the streams still in flight as failed.
    in_flight = connections * streams
    if counts is None or int(counts.group(5)) > in_flight or int(statuses.group(3)) \
            or int(statuses.group(4)):
        raise RuntimeError(f"h2load: requests failed: {out[-800:]}")
    rows = [line.split("\t") for line in log.read_text().splitlines() if line.strip()]
    latencies = [int(row[2]) / 1000 for row in rows]
    log.unlink()
    return {"req/s": float(re.search(r"finished in [\d.]+s, ([\d.]+) req/s", out).group(1)),
            "p50 ms": statistics.median(latencies), "p99 ms": percentile(latencies, 0.99)}
