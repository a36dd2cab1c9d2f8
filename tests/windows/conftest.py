"""The Windows build under Wine: one private Wine prefix per test session.

The prefix lives in a temporary folder and is removed afterwards. One Wine
program is kept running for the whole session (a `cmd` waiting on its
input): Wine ends the services it runs as soon as the last program of the
prefix exits, without a stop request.
"""
import os
import shutil
import subprocess
import tempfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def windows_exe():
    return os.environ.get("VELMIO_EXE", os.path.join(REPO, "build-windows", "velmio-server.exe"))


def linux_bin():
    return os.environ.get("VELMIO_BIN", os.path.join(REPO, "build", "velmio-server"))


def wine_path(path):
    """A Linux path as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    def __init__(self, prefix):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        # No downloads of Mono or Gecko, no dialogs asking for them.
                        WINEDLLOVERRIDES="mscoree=;mshtml=", WINEARCH="win64")

    def run(self, *args, timeout=120, check=False, env=None):
        return subprocess.run(["wine", *args], env=env or self.env, capture_output=True,
                              timeout=timeout, check=check)

    def popen(self, *args, **kw):
        return subprocess.Popen(["wine", *args], env=self.env, **kw)

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)


@pytest.fixture(scope="session")
def wine():
    if not shutil.which("wine"):
        pytest.skip("wine is not installed")
    if not os.path.exists(windows_exe()):
        pytest.skip(f"{windows_exe()} is missing (make windows)")
    prefix = tempfile.mkdtemp(prefix="velmio-wine-")
    w = Wine(prefix)
    try:
        subprocess.run(["wineboot", "--init"], env=w.env, capture_output=True, timeout=180, check=True)
        keeper = w.popen("cmd", stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
        try:
            yield w
        finally:
            keeper.kill()
            keeper.wait(timeout=30)
    finally:
        subprocess.run(["wineserver", "-k"], env=w.env, capture_output=True, timeout=60)
        shutil.rmtree(prefix, ignore_errors=True)
