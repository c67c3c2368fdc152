"""The Debian package under a real systemd: apt installs a running, sandboxed service; uploads over
both protocols land with the service's owner and mode; the journal carries the documented fields;
the sandbox, a stop mid-upload, a restart, an upgrade and an unreadable .env behave as documented;
purging leaves the library."""
import os
import re
import subprocess
from pathlib import Path

import pytest

from systemd_container import Container

pytestmark = pytest.mark.once

ROOT = Path(__file__).resolve().parents[2]
LIBRARY = "/srv/library"
SETTINGS = "/etc/bookdrop/.env"
MAX_EXPOSURE = 1.2


@pytest.fixture(scope="module")
def deb():
    done = subprocess.run([ROOT / "scripts" / "package"], capture_output=True, text=True, timeout=1800)
    assert done.returncode == 0, done.stdout[-4000:] + done.stderr[-4000:]
    return ROOT / done.stdout.strip().splitlines()[-1]


@pytest.fixture(scope="module")
def box(deb, tmp_path_factory):
    container = Container(tmp_path_factory.mktemp("systemd"))
    try:
        (container.path("/root") / deb.name).write_bytes(deb.read_bytes())
        # The tree holds the package's dependencies, so apt needs no network here.
        container.run(f"apt-get install -y /root/{deb.name}", timeout=300)
        container.deb = f"/root/{deb.name}"
        yield container
    finally:
        container.close()


def wait_serving(box):
    box.wait_until("curl -sS -o /dev/null http://127.0.0.1:3000/")


def upload(box, body, series, *, protocol="--http1.1", rate=None):
    name = f"/root/{series}.body"
    box.path(name).write_bytes(body)
    limit = f"--limit-rate {rate}" if rate else ""
    return (f"curl -sS {protocol} {limit} -o /dev/null -w '%{{http_code}}' --data-binary @{name} "
            f"-H 'Content-Type: application/epub+zip' "
            f"'http://127.0.0.1:3000/upload?format=Novel&series={series}&volume=Vol%201'")


def stored(series):
    return f"{LIBRARY}/novels/{series}/Vol 1/Vol 1.epub"


def library_files(box):
    return set(box.run(f"find {LIBRARY} -mindepth 1 -not -type d").stdout.splitlines())


def invocation(box):
    return box.run("systemctl show -p InvocationID --value bookdrop").stdout.strip()


def test_install_gives_an_enabled_running_service_with_its_user_and_folders(box):
    assert box.run("systemctl is-enabled bookdrop; systemctl is-active bookdrop").stdout.split() == [
        "enabled", "active"]
    assert box.run("systemctl show -p ExecStart --value bookdrop").stdout.startswith("{ path=/usr/bin/bookdrop ")
    assert box.run(f"stat -c '%U:%G %a' {LIBRARY} /etc/bookdrop {SETTINGS}").stdout.split() == [
        "bookdrop:bookdrop", "2775", "root:bookdrop", "750", "root:bookdrop", "640"]
    assert box.run("getent passwd bookdrop | cut -d: -f6,7").stdout.strip() == "/nonexistent:/usr/sbin/nologin"
    assert re.search(r"^ROOT_DIRECTORY=/srv/library$", box.path(SETTINGS).read_text(), re.MULTILINE)
    wait_serving(box)


@pytest.mark.parametrize("protocol", ["--http1.1", "--http2-prior-knowledge"], ids=["http1", "h2c"])
def test_upload_lands_whole_with_the_service_owner_and_group_writable(box, protocol):
    series = f"Saga{protocol.count('2')}"
    body = os.urandom(3 * 1024 * 1024 + 17)
    assert box.run(upload(box, body, series, protocol=protocol)).stdout == "200"
    assert box.path(stored(series)).read_bytes() == body
    assert box.run(f"stat -c '%U %a' '{stored(series)}'").stdout.split() == ["bookdrop", "664"]


def test_journal_has_start_up_and_upload_lines_with_the_documented_fields(box):
    assert box.run(upload(box, b"journal", "Journal")).stdout == "200"
    wanted = {"[INFO] ROOT_DIRECTORY set to '/srv/library'", f"[INFO] File Path '{stored('Journal')}'"}
    box.wait_until("journalctl -u bookdrop --no-pager -o cat | grep \"File Path '.*Journal\" >/dev/null")
    entries = {e["MESSAGE"]: e for e in box.journal("bookdrop") if e.get("MESSAGE") in wanted}
    assert set(entries) == wanted
    for entry in entries.values():
        assert entry["PRIORITY"] == "5"
        assert entry["TARGET"] == "api_backend::logging"
        assert entry["CODE_FILE"] == "src/logging/logging.cpp"
        assert entry["_SYSTEMD_UNIT"] == "bookdrop.service"


def test_restart_keeps_serving(box):
    before = invocation(box)
    box.run("systemctl restart bookdrop")
    assert invocation(box) != before
    wait_serving(box)
    assert box.run(upload(box, b"after restart", "Restarted")).stdout == "200"


def test_upgrade_restarts_the_service(box):
    before = invocation(box)
    box.run(f"dpkg -i {box.deb}", timeout=300)
    assert box.run("systemctl is-active bookdrop").stdout.strip() == "active"
    assert invocation(box) != before
    wait_serving(box)


def test_stop_during_an_upload_leaves_no_file_in_the_library(box):
    files = library_files(box)
    sending = box.start(upload(box, os.urandom(40 * 1024 * 1024), "Stopped", rate="4M"))
    try:
        box.wait_until("journalctl -u bookdrop --no-pager -o cat | grep \"File Path '.*Stopped\" >/dev/null")
        box.run("sleep 1; systemctl stop bookdrop")
        assert box.run("systemctl is-active bookdrop", check=False).stdout.strip() == "inactive"
    finally:
        # curl ends once the connection goes; the guard is for a stop that never came.
        try:
            sending.wait(timeout=30)
        except subprocess.TimeoutExpired:
            sending.kill()
            sending.wait()
    assert library_files(box) == files
    box.run("systemctl start bookdrop")
    wait_serving(box)


@pytest.fixture
def settings_kept(box):
    """Whatever a test does to the settings, the shipped ones come back and the service runs."""
    box.run(f"cp -p {SETTINGS} /root/settings.saved")
    yield
    box.run(f"cp -p /root/settings.saved {SETTINGS}; systemctl reset-failed bookdrop; systemctl restart bookdrop")
    wait_serving(box)


def test_library_outside_the_writable_paths_is_refused_as_read_only(box, settings_kept):
    elsewhere = "/var/lib/books"
    box.run(f"install -d -o bookdrop -g bookdrop {elsewhere}; "
            f"sed -i 's|^ROOT_DIRECTORY=.*|ROOT_DIRECTORY={elsewhere}|' {SETTINGS}; systemctl restart bookdrop")
    wait_serving(box)
    assert box.run(upload(box, b"nowhere", "Elsewhere")).stdout == "500"
    box.wait_until("journalctl -u bookdrop --no-pager -o cat"
                   " | grep 'Unable to Create Path: Read-only file system' >/dev/null")


def test_settings_the_service_cannot_read_are_named_in_its_status(box, settings_kept):
    # The tests before this one started the unit often enough to reach its start limit.
    box.run(f"chmod 0600 {SETTINGS}; systemctl reset-failed bookdrop; systemctl restart bookdrop")
    message = f"Failed loading the .env file: I/O error: cannot open '{SETTINGS}': Permission denied"
    box.wait_until("systemctl is-failed --quiet bookdrop")
    status = box.run("systemctl status bookdrop --full --no-pager -n 20", check=False).stdout
    assert message in status, status


def test_sandbox_exposure_stays_at_most_1_2(box):
    report = box.run("systemd-analyze security bookdrop --no-pager").stdout
    score = float(re.search(r"Overall exposure level for bookdrop.service: (\d+\.\d+)", report).group(1))
    weak_points = "\n".join(line for line in report.splitlines() if line.startswith("✗"))
    assert score <= MAX_EXPOSURE, weak_points


def test_remove_stops_and_purge_clears_everything_but_the_library(box):
    files = library_files(box)
    assert stored("Saga0") in files
    box.run("apt-get remove -y bookdrop", timeout=300)
    assert box.run("systemctl is-active bookdrop", check=False).stdout.strip() in ("inactive", "")
    assert box.run("curl -sS -o /dev/null http://127.0.0.1:3000/", check=False).returncode != 0
    assert box.path(SETTINGS).exists()
    box.run("mkdir -p /etc/systemd/system/bookdrop.service.d && echo '[Service]' > "
            "/etc/systemd/system/bookdrop.service.d/override.conf")
    box.run("apt-get purge -y bookdrop", timeout=300)
    for gone in ("/etc/bookdrop", "/lib/systemd/system/bookdrop.service", "/etc/systemd/system/bookdrop.service.d",
                 "/etc/systemd/system/multi-user.target.wants/bookdrop.service", "/usr/bin/bookdrop"):
        assert not box.path(gone).exists(), gone
    assert library_files(box) == files
    assert box.run(f"stat -c '%U %a' {LIBRARY}").stdout.split() == ["bookdrop", "2775"]
