"""Stopping bookdrop mid-upload, as `systemctl stop` and `restart` do (SIGTERM), as Ctrl-C does
(SIGINT) and as a crash or the OOM killer does (SIGKILL): the process ends at once, with the signal
as its status, and the library gains no file of any name while the earlier file stays. Where the
library's file system has no unnamed files (a FUSE mount here, as NFS or CIFS would be), the named
temporary files are removed on SIGTERM and SIGINT."""
import os
import signal
import subprocess

import pytest

import h2frames
from h2frames import headers_frames
from harness import wait_for
from test_faults import h2_upload_fields, http1_head, library, raw_connection, store_earlier

TOTAL = 50 << 20


def start_upload(http2):
    part = os.urandom(512 * 1024)
    if http2:
        connection = h2frames.Connection()
        connection.send(headers_frames(1, h2_upload_fields(length=TOTAL)))
        connection.send_data(1, part)
    else:
        connection = raw_connection()
        connection.sendall(http1_head(length=TOTAL) + part)
    return connection


def stop_mid_upload(daemon, http2, sig):
    expected = store_earlier(daemon)
    connection = start_upload(http2)
    try:
        assert wait_for(daemon.files_being_written, timeout=15), "the upload never reached the disk"
        daemon.process.send_signal(sig)
        assert daemon.wait_exit(timeout=10) == -sig
    finally:
        connection.close()
    assert library(daemon.root) == expected


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT, signal.SIGKILL], ids=["term", "int", "kill"])
@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_stopped_mid_upload_adds_nothing(daemon, http2, sig):
    daemon.start()
    stop_mid_upload(daemon, http2, sig)


@pytest.fixture
def library_without_unnamed_files(daemon, tmp_path):
    """The library root on bindfs, a FUSE file system that refuses O_TMPFILE."""
    backing = tmp_path / "backing"
    backing.mkdir()
    daemon.root.mkdir()
    subprocess.run(["bindfs", str(backing), str(daemon.root)], check=True, capture_output=True, timeout=20)
    try:
        yield
    finally:
        daemon.stop()
        subprocess.run(["umount", "-l", str(daemon.root)], capture_output=True, timeout=20)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["term", "int"])
@pytest.mark.parametrize("http2", [False, True], ids=["http1", "h2c"])
def test_named_temporary_files_go_when_stopped(library_without_unnamed_files, daemon, http2, sig):
    daemon.start()
    stop_mid_upload(daemon, http2, sig)


def test_named_temporary_file_is_hidden_and_goes_after_the_upload(library_without_unnamed_files, daemon):
    daemon.start()
    connection = start_upload(http2=False)
    try:
        assert wait_for(lambda: list(daemon.root.rglob(".*.part")), timeout=15)
    finally:
        connection.close()
    assert wait_for(lambda: library(daemon.root) == {}, timeout=15), library(daemon.root)
