"""A Debian 12 booted with systemd as its init, in a systemd-nspawn container with only its own
loopback: commands run inside through nsenter, files are placed through its tree."""
import json
import os
import shutil
import subprocess
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
BOOT_TIMEOUT = 120
# The whole life of one container, as a guard if a test hangs before powering it off.
LIFETIME = 900


def base_tree():
    """The cached tree made by systemd-tree, which scripts/test runs before the suite (it needs
    the network, which the suite's namespace lacks)."""
    done = subprocess.run([HERE / "systemd-tree"], capture_output=True, text=True, timeout=900)
    if done.returncode != 0:
        raise RuntimeError(f"systemd-tree failed (outside the suite it can download):\n{done.stderr}")
    return Path(done.stdout.strip())


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            children.setdefault(int(fields[1]), []).append(int(entry.name))
    found, queue = [], [pid]
    while queue:
        for child in children.get(queue.pop(), []):
            found.append(child)
            queue.append(child)
    return found


def comm(pid):
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return ""


class Container:
    def __init__(self, workdir, binds=()):
        self.tree = Path(workdir) / "rootfs"
        self.log = Path(workdir) / "nspawn.log"
        # A copy, so that no run sees what an earlier one left behind.
        subprocess.run(["cp", "-a", "--reflink=auto", base_tree(), self.tree], check=True, timeout=300)
        (self.tree / ".complete").unlink()
        options = " ".join(f"--bind={path}" for path in binds)
        # nspawn wants a tmpfs at /run/systemd, and there is no host systemd to register with.
        script = f"""
            mount --make-rprivate /
            mkdir -p /run/systemd && mount -t tmpfs tmpfs /run/systemd
            exec systemd-nspawn -D {self.tree} --boot --register=no --keep-unit --private-network \
                -M bookdrop-test {options}
        """
        with open(self.log, "wb") as log:
            self.process = subprocess.Popen(
                ["timeout", str(LIFETIME), "unshare", "--mount", "--fork", "bash", "-c", script],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.init = self._find_init()
        self._wait_booted()

    def _find_init(self):
        deadline = time.monotonic() + BOOT_TIMEOUT
        while time.monotonic() < deadline:
            assert self.process.poll() is None, self.log.read_text()
            # The tree of processes differs between versions: the init is the one named systemd.
            inits = [pid for pid in descendants(self.process.pid) if comm(pid) == "systemd"]
            if inits:
                return inits[0]
            time.sleep(0.2)
        raise AssertionError(f"no systemd in the container:\n{self.log.read_text()}")

    def _wait_booted(self):
        # Until systemd has its own socket up, systemctl cannot ask it and answers at once.
        deadline = time.monotonic() + BOOT_TIMEOUT
        while True:
            done = self.run("systemctl is-system-running --wait", check=False, timeout=BOOT_TIMEOUT)
            state = done.stdout.strip()
            # degraded: some unit of the minimal system failed, which says nothing about bookdrop.
            if state in ("running", "degraded"):
                return
            assert time.monotonic() < deadline and self.process.poll() is None, \
                f"{state} {done.stderr}\n{self.log.read_text()}"
            time.sleep(0.2)

    def command(self, script):
        # The init's own root and working directory as well: entering its mount namespace alone
        # lands in that namespace's first root, which is the machine's / rather than the tree
        # when the suite runs in a chroot (nspawn's pivot_root then leaves that root in place).
        return ["nsenter", "-t", str(self.init), "-a", "--root", "--wd", "env", "-i", "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                "LANG=C.UTF-8", "bash", "-euo", "pipefail", "-c", script]

    def run(self, script, check=True, timeout=120):
        done = subprocess.run(self.command(script), capture_output=True, text=True, timeout=timeout)
        if check:
            assert done.returncode == 0, f"{script}\nstatus {done.returncode}\n{done.stdout}\n{done.stderr}"
        return done

    def start(self, script):
        """A command left running inside, for what a test does while it runs."""
        return subprocess.Popen(self.command(script), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def path(self, inside):
        return self.tree / inside.lstrip("/")

    def journal(self, unit):
        lines = self.run(f"journalctl -u {unit} -o json --no-pager").stdout.splitlines()
        return [json.loads(line) for line in lines]

    def wait_until(self, script, timeout=30):
        """Runs script until it succeeds. Scripts run under pipefail, so a grep at the end of a
        pipe must read all of it (no -q, which ends early and fails the writer with SIGPIPE)."""
        deadline = time.monotonic() + timeout
        while self.run(script, check=False).returncode != 0:
            assert time.monotonic() < deadline, f"never true: {script}"
            time.sleep(0.2)

    def close(self):
        if self.process.poll() is None:
            self.run("systemctl poweroff", check=False)
            try:
                self.process.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.tree, ignore_errors=True)
