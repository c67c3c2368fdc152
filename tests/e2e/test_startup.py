"""Start-up: what stops it, and what it reports before it listens."""
import os
import socket

from harness import port_open, wait_for


def test_no_dotenv_stops_before_listening(daemon):
    daemon.start(dotenv=False, wait=False)
    assert daemon.wait_exit() != 0
    assert "path not found" in daemon.stderr()
    assert not port_open()


def test_dotenv_in_a_parent_directory_is_used(daemon, tmp_path):
    nested = tmp_path / "a" / "b"
    nested.mkdir(parents=True)
    (tmp_path / ".env").write_text(f"ROOT_DIRECTORY={daemon.root}\n")
    daemon.start(dotenv=False, cwd=nested)
    assert f"[INFO] ROOT_DIRECTORY set to '{daemon.root}'" in daemon.stdout()


def test_malformed_secret_line_stops_without_showing_its_value(daemon):
    daemon.start(dotenv=f'ROOT_DIRECTORY={daemon.root}\nKAVITA_API_KEY="abc-secret-key\n', wait=False)
    assert daemon.wait_exit() != 0
    stderr = daemon.stderr()
    assert stderr.startswith("Failed loading the .env file: parse error: line 2 of '"), stderr
    assert "unterminated double quote at index 15 of the value of KAVITA_API_KEY" in stderr
    assert "abc-secret" not in stderr + daemon.stdout()
    assert not port_open()


def test_missing_root_directory_stops_with_its_message(daemon):
    daemon.start(dotenv="NOVEL_DIRECTORY=ln\n", wait=False)
    assert daemon.wait_exit() != 0
    message = "ROOT_DIRECTORY not set: environment variable not found. Aborting."
    assert message + "\n" in daemon.stderr()
    assert "NOVEL_DIRECTORY" not in daemon.stdout() + daemon.stderr()
    assert not port_open()


def test_directory_settings_are_reported(daemon):
    daemon.start(dotenv=f"ROOT_DIRECTORY={daemon.root}\nMANGA_DIRECTORY=comics\n")
    out, err = daemon.stdout(), daemon.stderr()
    assert f"[INFO] MANGA_DIRECTORY set to '{daemon.root}/comics'" in out
    assert (f"[ERROR] NOVEL_DIRECTORY not set: environment variable not found. "
            f"Defaulting to '{daemon.root}/novels'.") in err
    assert f"Defaulting to '{daemon.root}/hentai'." in err


def test_port_taken_stops_after_directory_messages(daemon):
    with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as holder:
        holder.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # Connections of earlier tests may linger in TIME_WAIT on the port; a listener still
        # excludes every other bind.
        holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        holder.bind(("::", 3000))
        holder.listen()
        daemon.start(wait=False)
        assert daemon.wait_exit() != 0
    assert "ROOT_DIRECTORY set to" in daemon.stdout()
    assert "in use" in daemon.stderr().lower()


def test_silent_client_leaves_no_log_line(daemon):
    daemon.start()
    before = daemon.stdout() + daemon.stderr()
    with socket.create_connection(("127.0.0.1", 3000), timeout=2):
        pass
    wait_for(lambda: False, timeout=0.3)
    assert daemon.stdout() + daemon.stderr() == before
    assert daemon.process.poll() is None
