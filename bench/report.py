"""Figures of a benchmark run: medians and ranges per subject, and the ratios the targets name,
each marked met or missed."""
import statistics

# Metrics where less is better; for the rest more is better.
LOWER_IS_BETTER = {"p50 ms", "p99 ms", "wall s", "peak RSS MiB", "RSS MiB", "bytes each"}


class Results:
    def __init__(self):
        self.titles = {}
        self.values = {}  # scenario key -> subject label -> metric -> [values]

    def begin(self, key, title):
        self.titles[key] = title
        self.values[key] = {}

    def add(self, key, label, metrics):
        subject = self.values[key].setdefault(label, {})
        for metric, value in metrics.items():
            subject.setdefault(metric, []).append(value)

    def median(self, key, label, metric):
        try:
            return statistics.median(self.values[key][label][metric])
        except KeyError:
            return None

    def print_scenario(self, key):
        subjects = self.values[key]
        metrics = list(dict.fromkeys(m for subject in subjects.values() for m in subject))
        width = max(len(label) for label in subjects)
        for label, subject in subjects.items():
            cells = []
            for metric in metrics:
                values = subject.get(metric)
                if not values:
                    continue
                cells.append(f"{metric} {fmt(statistics.median(values))} "
                             f"[{fmt(min(values))}–{fmt(max(values))}]")
            print(f"  {label:<{width}}  " + "   ".join(cells) + f"   (n={len(next(iter(subject.values())))})")

    def as_dict(self):
        return {key: {"title": self.titles[key], "subjects": {
            label: {metric: {"median": statistics.median(v), "min": min(v), "max": max(v), "runs": v}
                    for metric, v in subject.items()}
            for label, subject in subjects.items()}} for key, subjects in self.values.items()}


def fmt(value):
    if value >= 100:
        return f"{value:.0f}"
    if value >= 10:
        return f"{value:.1f}"
    return f"{value:.2f}"


# (scenario, metric, numerator subject, denominator subject, bound, what it means)
# bound > 0: the ratio must be at least bound; bound < 0: at most -bound; None: for information.
TARGETS = [
    ("large-tmpfs", "MB/s", "bookdrop HTTP/1.1", "nginx 2 workers HTTP/1.1", 1.0, "large, tmpfs: bookdrop / nginx 2w"),
    ("large-tmpfs", "MB/s", "bookdrop HTTP/1.1", "nginx 1 worker HTTP/1.1", None, "large, tmpfs: bookdrop / nginx 1w"),
    ("large-tmpfs", "MB/s", "bookdrop HTTP/1.1", "curl → socat sink (client ceiling)", 0.95,
     "large, tmpfs: bookdrop / client ceiling"),
    ("large-tmpfs", "MB/s", "bookdrop HTTP/1.1", "socat → file (raw TCP copy)", None, "large, tmpfs: bookdrop / raw copy"),
    ("large-tmpfs", "MB/s", "bookdrop h2c", "bookdrop HTTP/1.1", 0.9, "large, tmpfs: bookdrop h2c / HTTP/1.1"),
    ("large-tmpfs", "MB/s", "bookdrop h2c via 2 ms relay", "bookdrop HTTP/1.1 via 2 ms relay", 0.9,
     "large, 2 ms relay: h2c / HTTP/1.1"),
    ("large-tmpfs", "MB/s", "bookdrop h2c via 2 ms relay", "bookdrop HTTP/1.1", None,
     "large: h2c via relay / HTTP/1.1 direct"),
    ("large-tmpfs", "MB/s", "bookdrop h2c", "nginx 2 workers h2c", None, "large, tmpfs: h2c bookdrop / nginx 2w"),
    ("large-tmpfs", "peak RSS MiB", "bookdrop HTTP/1.1", "nginx 2 workers HTTP/1.1", None,
     "large, tmpfs: peak RSS bookdrop / nginx 2w"),
    ("large-disk", "MB/s", "bookdrop HTTP/1.1", "nginx 2 workers HTTP/1.1", 1.0, "large, disk: bookdrop / nginx 2w"),
    ("large-disk", "MB/s", "bookdrop HTTP/1.1", "curl → socat sink (client ceiling)", 0.95,
     "large, disk: bookdrop / client ceiling"),
    ("small-h1", "req/s", "bookdrop", "nginx 2 workers", 1.0, "64 KiB HTTP/1.1: req/s bookdrop / nginx 2w"),
    ("small-h1", "req/s", "bookdrop", "nginx 1 worker", 1.0, "64 KiB HTTP/1.1: req/s bookdrop / nginx 1w"),
    ("small-h1", "p99 ms", "bookdrop", "nginx 2 workers", -1.0, "64 KiB HTTP/1.1: p99 bookdrop / nginx 2w"),
    ("small-h1", "RSS MiB", "bookdrop", "nginx 2 workers", -1.0, "64 KiB HTTP/1.1: RSS bookdrop / nginx 2w"),
    ("small-h2c", "req/s", "bookdrop", "nginx 2 workers", 1.0, "64 KiB h2c: req/s bookdrop / nginx 2w"),
    ("small-h2c", "req/s", "bookdrop", "nginx 1 worker", 1.0, "64 KiB h2c: req/s bookdrop / nginx 1w"),
    ("small-h2c", "p99 ms", "bookdrop", "nginx 2 workers", -1.0, "64 KiB h2c: p99 bookdrop / nginx 2w"),
    ("idle", "bytes each", "bookdrop HTTP/1.1", "nginx 2 workers HTTP/1.1", -1.0,
     "idle connection, HTTP/1.1: bytes bookdrop / nginx 2w"),
    ("idle", "bytes each", "bookdrop h2c", "nginx 2 workers h2c", -1.0,
     "idle connection, h2c: bytes bookdrop / nginx 2w"),
    ("library", "req/s", "bookdrop, mock Kavita", "bookdrop, KAVITA_URL unset", None,
     "library calls: req/s with / without"),
    ("digest", "MB/s", "bookdrop HTTP/1.1 sha-256", "bookdrop HTTP/1.1", 0.8, "large, HTTP/1.1: with / without digest"),
    ("digest", "MB/s", "bookdrop h2c sha-256", "bookdrop h2c", 0.8, "large, h2c: with / without digest"),
    ("book-metadata", "MB/s", "BOOK_METADATA=missing", "BOOK_METADATA=off", 0.95,
     "large CBZ: BOOK_METADATA=missing / off"),
]


def after_burst(results, key, label):
    """RSS 5 s after a burst against RSS before it: memory a burst takes must go back."""
    after, before = results.median(key, label, "RSS 5 s after MiB"), results.median(key, label, "RSS before MiB")
    if after is None or not before:
        return
    ratio = after / before
    what = f"{key}, {label}: RSS 5 s after / before"
    print(f"  {what:<48} {ratio:6.2f}  ({fmt(after)} / {fmt(before)} MiB)  target ≤ 1.25: "
          + ("met" if ratio <= 1.25 else "MISSED"))


def print_targets(results):
    print("\n## Ratios (medians of the same run)")
    rows = list(TARGETS)
    many = sorted((key for key in results.values if key[5:].isdigit()), key=lambda k: int(k[5:]))
    for key in many:
        size = f"{key[5:]} MiB x 200"
        rows += [
            (key, "peak RSS MiB", "bookdrop HTTP/1.1", "nginx 2 workers HTTP/1.1", -1.0,
             f"{size}: peak RSS bookdrop / nginx 2w"),
            (key, "wall s", "bookdrop HTTP/1.1", "nginx 2 workers HTTP/1.1", -1.0,
             f"{size}: wall time bookdrop / nginx 2w"),
            (key, "peak RSS MiB", "bookdrop h2c", "bookdrop HTTP/1.1", -1.1,
             f"{size}: peak RSS h2c / HTTP/1.1"),
            # Like with like: the same burst over h2c; beside it, nginx's HTTP/1.1 peak.
            (key, "peak RSS MiB", "bookdrop h2c", "nginx 2 workers h2c", -1.0,
             f"{size}: peak RSS h2c / nginx 2w h2c"),
            (key, "peak RSS MiB", "bookdrop h2c", "nginx 2 workers HTTP/1.1", None,
             f"{size}: peak RSS h2c / nginx 2w HTTP/1.1"),
            (key, "wall s", "bookdrop h2c", "nginx 2 workers h2c", None,
             f"{size}: wall time h2c bookdrop / nginx 2w"),
        ]
    for key, label in [(k, s) for k in many for s in ("bookdrop HTTP/1.1", "bookdrop h2c")] + \
            [("many-h2c-connections", "bookdrop")]:
        rows.append((key, "RSS 5 s after MiB", label, label, None, ""))
    rows.append(("many-h2c-connections", "peak RSS MiB", "bookdrop", "nginx 2 workers", None,
                 "1,000 h2c connections: peak RSS bookdrop / nginx 2w"))
    for key, metric, top, bottom, bound, what in rows:
        if metric == "RSS 5 s after MiB":
            after_burst(results, key, top)
            continue
        a, b = results.median(key, top, metric), results.median(key, bottom, metric)
        if a is None or b is None or b == 0:
            continue
        ratio = a / b
        if bound is None:
            verdict = ""
        elif bound > 0:
            verdict = f"target ≥ {bound:.2f}: " + ("met" if ratio >= bound else "MISSED")
        else:
            verdict = f"target ≤ {-bound:.2f}: " + ("met" if ratio <= -bound else "MISSED")
        print(f"  {what:<48} {ratio:6.2f}  ({fmt(a)} / {fmt(b)} {metric})  {verdict}")
    if len(many) >= 2:
        small, large = many[0], many[-1]
        a = results.median(large, "bookdrop HTTP/1.1", "peak RSS MiB")
        b = results.median(small, "bookdrop HTTP/1.1", "peak RSS MiB")
        if a and b:
            print(f"  {'bookdrop peak RSS, ' + large[5:] + ' MiB / ' + small[5:] + ' MiB uploads':<48} {a / b:6.2f}"
                  f"  ({fmt(a)} / {fmt(b)} MiB)  memory per upload should not grow with size")
    lib_without = results.median("library", "bookdrop, KAVITA_URL unset", "req/s")
    lib_with = results.median("library", "bookdrop, mock Kavita", "req/s")
    if lib_without and lib_with:
        p50_with = results.median("library", "bookdrop, mock Kavita", "p50 ms")
        p50_without = results.median("library", "bookdrop, KAVITA_URL unset", "p50 ms")
        print(f"  {'library calls: added time per upload':<48} {1e3 / lib_with - 1e3 / lib_without:6.3f} ms of"
              f" server time, p50 {p50_with - p50_without:+.2f} ms")
