"""The systemd unit and what cmake --install lays out: the unit must load cleanly, stay tightly
sandboxed, and agree with the example settings about where the library is."""
import os
import re
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
UNIT = ROOT / "deploy" / "bookdrop.service.in"
ENV_EXAMPLE = ROOT / "deploy" / "env.example"
BINARY = Path(os.environ.get("BOOKDROP_BINARY", ROOT / "build" / "bookdrop"))
MAX_EXPOSURE = 2.0


def unit_setting(text, name):
    return re.search(rf"^{name}=(.*)$", text, re.MULTILINE).group(1)


@pytest.fixture
def built_unit(tmp_path):
    """The unit as shipped, but starting the binary under test: verify checks that ExecStart exists."""
    text = re.sub(r"^ExecStart=.*$", f"ExecStart={BINARY}", UNIT.read_text(), flags=re.MULTILINE)
    unit = tmp_path / "bookdrop.service"
    unit.write_text(text)
    return unit


def analyze(*args):
    return subprocess.run(["systemd-analyze", *args], capture_output=True, text=True, timeout=60)


def test_unit_loads_without_a_single_complaint(built_unit):
    # verify exits 0 even for unknown keys and unparsable values; only its output tells.
    done = analyze("verify", str(built_unit))
    assert (done.returncode, done.stdout + done.stderr) == (0, "")


def test_exposure_stays_low(built_unit):
    done = analyze("security", "--offline=yes", "--no-pager", str(built_unit))
    assert done.returncode == 0, done.stderr
    score = float(re.search(r"Overall exposure level for \S+: (\d+\.\d+)", done.stdout).group(1))
    weak_points = "\n".join(line for line in done.stdout.splitlines() if line.startswith("✗"))
    assert score <= MAX_EXPOSURE, weak_points


def test_unit_lets_it_write_where_the_example_settings_put_the_library():
    library = unit_setting(UNIT.read_text(), "ReadWritePaths")
    assert unit_setting(ENV_EXAMPLE.read_text(), "ROOT_DIRECTORY") == library


def test_install_lays_out_binary_unit_and_example_settings(tmp_path):
    build = BINARY.parent
    if not (build / "cmake_install.cmake").exists():
        pytest.skip(f"{build} is not a CMake build directory")
    done = subprocess.run(["cmake", "--install", str(build), "--prefix", str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert os.access(tmp_path / "bin" / "bookdrop", os.X_OK)
    # The unit names the binary where the build's own prefix puts it.
    prefix = re.search(r"^CMAKE_INSTALL_PREFIX:PATH=(.*)$", (build / "CMakeCache.txt").read_text(),
                       re.MULTILINE).group(1)
    assert (tmp_path / "lib/systemd/system/bookdrop.service").read_text() == \
        UNIT.read_text().replace("@BOOKDROP_BINARY_PATH@", f"{prefix}/bin/bookdrop")
    assert (tmp_path / "share/doc/bookdrop/env.example").read_text() == ENV_EXAMPLE.read_text()
