"""The README's steps for installing by hand, run as written in a freshly booted Debian 12, end in a
running service that stores uploads: the README cannot drift from what works."""
import os
import re
from pathlib import Path

import pytest

from systemd_container import Container

pytestmark = pytest.mark.once

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build"
SECTION = "### By hand, with `cmake --install`"


def readme_steps():
    """The shell blocks of the section, but for the build (the suite's own ./build stands in for
    it, since building needs the network for Debian's packages) and the variant for a library that
    already belongs to Kavita's group (there is no Kavita here)."""
    text = (ROOT / "README.md").read_text()
    rest = text[text.index(SECTION) + len(SECTION):]
    section = re.split(r"^#{1,3} ", rest, flags=re.MULTILINE)[0]
    blocks = re.findall(r"^ *```sh\n(.*?)^ *```", section, re.MULTILINE | re.DOTALL)
    steps = [block for block in blocks if "scripts/setup" not in block and "kavita" not in block]
    assert len(steps) == len(blocks) - 2, blocks
    return ["\n".join(line.strip() for line in block.splitlines()) for block in steps]


@pytest.fixture
def box(tmp_path):
    if not (BUILD / "cmake_install.cmake").exists():
        pytest.skip(f"{BUILD} is not a CMake build directory")
    # The checkout at its own path, since the build refers to its sources by absolute paths.
    container = Container(tmp_path, binds=[ROOT])
    try:
        yield container
    finally:
        container.close()


def test_readme_manual_install_gives_a_running_service_that_stores_uploads(box):
    # The README leaves Kavita's settings to the reader; the example's ROOT_DIRECTORY already fits.
    for step in readme_steps():
        box.run(f"cd {ROOT}\n{step}", timeout=300)
    sections = box.run("readelf -S -W /usr/local/bin/bookdrop").stdout
    assert ".text" in sections and ".symtab" not in sections and ".debug_info" not in sections, \
        "the installed binary is stripped"
    assert box.run("systemctl is-active bookdrop").stdout.strip() == "active"
    assert box.run("systemctl show -p ExecStart --value bookdrop").stdout.startswith(
        "{ path=/usr/local/bin/bookdrop ")
    box.wait_until("curl -sS -o /dev/null http://127.0.0.1:3000/")
    body = os.urandom(1024 * 1024)
    box.path("/root/book").write_bytes(body)
    answer = box.run("curl -sS -o /dev/null -w '%{http_code}' --data-binary @/root/book "
                     "-H 'Content-Type: application/epub+zip' "
                     "'http://127.0.0.1:3000/upload?format=Novel&series=Saga&volume=Vol%201'").stdout
    assert answer == "200"
    target = "/srv/library/novels/Saga/Vol 1/Vol 1.epub"
    assert box.path(target).read_bytes() == body
    assert box.run(f"stat -c '%U %a' '{target}'").stdout.split() == ["bookdrop", "664"]
