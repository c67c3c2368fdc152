"""What reaches the journal: the facade's reports as native entries, the LOG_LEVEL switch for the
platform layers' debug records, and start-up without a journal."""
import re
from pathlib import Path

import pytest

from harness import JOURNAL_SOCKET, journal_entries, port_open, request, settle_journal, wait_for

FACADE = "api_backend::logging"
OUR_FIELDS = {"PRIORITY", "MESSAGE", "SYSLOG_PID", "SYSLOG_IDENTIFIER", "CODE_FILE", "CODE_MODULE",
              "CODE_LINE", "TARGET"}


def facade_entry(daemon, message):
    found = wait_for(lambda: [e for e in daemon.journal(TARGET=FACADE) if e["MESSAGE"] == message])
    assert len(found) == 1, f"{message!r}: {found}"
    return found[0]


def test_facade_reports_become_native_entries_and_stay_off_the_console(daemon):
    daemon.start(journal_stderr=True)
    reports = [
        ("5", f"[INFO] ROOT_DIRECTORY set to '{daemon.root}'"),
        ("3", f"[ERROR] NOVEL_DIRECTORY not set: environment variable not found. "
              f"Defaulting to '{daemon.root}/novels'."),
    ]
    for priority, message in reports:
        entry = facade_entry(daemon, message)
        assert {name for name in entry if not name.startswith("_")} == OUR_FIELDS
        assert entry["PRIORITY"] == priority
        assert entry["TARGET"] == entry["CODE_MODULE"] == FACADE
        assert entry["SYSLOG_IDENTIFIER"] == "bookdrop"
        assert entry["SYSLOG_PID"] == str(daemon.pid)
        # Relative to the checkout, so that no build machine's path is in the binary (ccache's
        # base_dir makes it relative to the build folder instead).
        assert re.fullmatch(r"(\.\./)*src/logging/logging\.cpp", entry["CODE_FILE"]), entry["CODE_FILE"]
        assert entry["CODE_LINE"].isdigit()
        assert entry["_TRANSPORT"] == "journal"
    settle_journal()
    assert "ROOT_DIRECTORY" not in daemon.stdout()
    assert not [e for e in daemon.journal() if e["_TRANSPORT"] == "stdout"]


def test_warning_report_has_priority_four(daemon):
    daemon.start(journal_stderr=True)
    request("POST", "/upload?colour=red", body=b"")
    entry = facade_entry(daemon, "[WARN] Parameter colour is not known and will be ignored")
    assert entry["PRIORITY"] == "4"
    settle_journal()
    assert "[WARN]" not in daemon.stdout()


def test_message_with_newlines_is_one_entry(daemon):
    root = f"{daemon.root}/first\nsecond\nthird"
    daemon.start(journal_stderr=True, env={"ROOT_DIRECTORY": root})
    entry = facade_entry(daemon, f"[INFO] ROOT_DIRECTORY set to '{root}'")
    assert entry["PRIORITY"] == "5"


def test_entry_of_several_hundred_kilobytes_arrives_whole(daemon):
    # One environment string may hold at most 128 KiB, so the message joins two of them; together
    # they pass the default datagram limit of a local socket.
    root = f"{daemon.root}/" + "r" * 120_000
    manga = "m" * 120_000
    daemon.start(journal_stderr=True, env={"ROOT_DIRECTORY": root, "MANGA_DIRECTORY": manga})
    message = f"[INFO] MANGA_DIRECTORY set to '{root}/{manga}'"
    assert len(message) > 240_000
    entry = facade_entry(daemon, message)
    assert entry["PRIORITY"] == "5"


@pytest.mark.parametrize("level,debug_shown", [
    ("debug", True), (None, False), ("DEBUG", False), ("debug ", False), ("trace", False), ("", False),
], ids=["debug", "unset", "upper-case", "trailing-space", "trace", "empty"])
def test_log_level_decides_whether_http_debug_records_pass(daemon, level, debug_shown):
    daemon.start(env={} if level is None else {"LOG_LEVEL": level})
    request("GET", "/nothing")
    settle_journal()
    debug = daemon.journal(TARGET="bookdrop::http", PRIORITY="6")
    assert bool(debug) == debug_shown
    if debug_shown:
        assert "protocol: HTTP/1.x" in [e["MESSAGE"] for e in debug]
        assert all(e["SYSLOG_IDENTIFIER"] == "bookdrop" for e in debug)


def test_no_journal_socket_stops_start_up_before_listening(daemon):
    socket_path = Path(JOURNAL_SOCKET)
    hidden = socket_path.with_name("socket.hidden")
    socket_path.rename(hidden)
    try:
        daemon.start(wait=False)
        assert daemon.wait_exit() != 0
    finally:
        hidden.rename(socket_path)
    assert "Failed setting up the journal logger: No such file or directory" in daemon.stderr()
    assert "ROOT_DIRECTORY" not in daemon.stdout() + daemon.stderr()
    assert not port_open()
