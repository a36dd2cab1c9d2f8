"""Fixtures shared by every integration test: where the binary is, a data
directory of its own for each test, and running the binary with a time
limit in an environment that never reaches the machine's real data.

The program reads ProgramData (the base of its default data directory)
and, only under systemd, NOTIFY_SOCKET and JOURNAL_STREAM. Every run here
points ProgramData at a per-test directory, so the start-up move of the
older data directory can never touch /var/lib, and passes neither of the
other two.
"""
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))

# Helper modules beside the tests (netns.py, iso_fixture.py, ...) import by
# plain name whatever the rootdir pytest picked.
if HERE not in sys.path:
    sys.path.insert(0, HERE)

DEFAULT_TIMEOUT = 30


def velmio_path():
    """The binary under test: $VELMIO_BIN, else <repo>/build/velmio-server."""
    return os.environ.get("VELMIO_BIN") or os.path.join(REPO, "build", "velmio-server")


def base_env(program_data, path=None):
    """A minimal environment: PATH and ProgramData only."""
    return {
        "PATH": path if path is not None else os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
        "ProgramData": str(program_data),
    }


@pytest.fixture(scope="session")
def velmio_exe():
    path = velmio_path()
    if not os.access(path, os.X_OK):
        pytest.fail(f"velmio-server not built at {path} (run `make build` or set VELMIO_BIN)")
    return path


@pytest.fixture
def program_data(tmp_path):
    """The base directory the program sees as ProgramData."""
    d = tmp_path / "programdata"
    d.mkdir()
    return d


@pytest.fixture
def data_dir(tmp_path):
    """An empty data directory for -data-dir."""
    d = tmp_path / "data"
    d.mkdir()
    return d


@pytest.fixture
def run_velmio(velmio_exe, program_data):
    """run_velmio(*args, env=None, path=None, timeout=30, input=None):
    runs the binary to completion and returns the CompletedProcess (text
    output captured). `env` adds or overrides variables; `path` replaces
    PATH."""
    def run(*args, env=None, path=None, timeout=DEFAULT_TIMEOUT, input=None):
        e = base_env(program_data, path)
        if env:
            e.update(env)
        return subprocess.run([velmio_exe, *map(str, args)], env=e, input=input,
                              stdin=None if input is not None else subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)
    return run
