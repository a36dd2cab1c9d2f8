"""The Windows build under Wine: one private Wine prefix per test session,
inside a network namespace of its own.

The prefix lives in a temporary folder and is removed afterwards. Every
Wine program of the session (wineserver, the service manager, the services
it starts) runs inside the namespace, which has loopback and one adapter
(a dummy link) of its own: the program's ports (67, 69, 80, 8080, 8090) never meet the machine's own
network, and the tests reach them from inside the namespace too.

One Wine program is kept running for the whole session (a `cmd` waiting on
its input): Wine ends the services it runs as soon as the last program of
the prefix exits, without a stop request.
"""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "integration"))
import netns  # noqa: E402

# The namespace's one network adapter besides loopback.
ADAPTER_NAME, ADAPTER_IP, ADAPTER_MAC = "eth0", "10.231.7.1", "52:54:00:7a:31:01"

# A fresh prefix takes some 20 s on an idle machine; far more means Wine hangs.
PREFIX_INIT_TIMEOUT = 240


def windows_exe():
    return os.environ.get("VELMIO_EXE", os.path.join(REPO, "build-windows", "velmio-server.exe"))


def linux_bin():
    return os.environ.get("VELMIO_BIN", os.path.join(REPO, "build", "velmio-server"))


def wine_path(path):
    """A Linux path as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Wine:
    def __init__(self, prefix, ns):
        self.prefix = prefix
        self.ns = ns
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all",
                        # No downloads of Mono or Gecko, no dialogs asking for them.
                        WINEDLLOVERRIDES="mscoree=;mshtml=", WINEARCH="win64")

    def _argv(self, args):
        return ["ip", "netns", "exec", self.ns.name, *args]

    def _run(self, argv, timeout, check=False, env=None):
        """Runs argv to its end with its output in files, not pipes: Wine
        programs that it starts on the way (the server, the service
        manager) inherit the output and outlive it."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            rc = subprocess.run(argv, env=env or self.env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, timeout=timeout).returncode
            out.seek(0)
            err.seek(0)
            res = subprocess.CompletedProcess(argv, rc, out.read(), err.read())
        if check:
            res.check_returncode()
        return res

    def run(self, *args, timeout=120, check=False, env=None):
        return self._run(self._argv(["wine", *args]), timeout, check, env)

    def popen(self, *args, **kw):
        return subprocess.Popen(self._argv(["wine", *args]), env=self.env, **kw)

    def boot(self):
        """Creates the prefix, then waits until every Wine program of the
        creation has ended: a program started meanwhile would meet a
        second service manager still starting (and its services unknown
        to the first)."""
        self._run(self._argv(["wineboot", "--init"]), PREFIX_INIT_TIMEOUT, check=True)
        self._run(["wineserver", "-w"], PREFIX_INIT_TIMEOUT, check=True)

    def kill_server(self):
        """Ends every Wine process of this prefix (and only of it)."""
        subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True, timeout=60)

    def drive_c(self, *parts):
        return os.path.join(self.prefix, "drive_c", *parts)


@pytest.fixture(scope="session")
def wine():
    if not shutil.which("wine"):
        pytest.skip("wine is not installed")
    if not os.path.exists(windows_exe()):
        pytest.skip(f"{windows_exe()} is missing (make windows)")
    netns.skip_unless_root_netns()
    prefix = tempfile.mkdtemp(prefix="velmio-wine-")
    with netns.Topology() as topo:
        ns = topo.namespace("wine")
        ns.dummy(ADAPTER_NAME, f"{ADAPTER_IP}/24", mac=ADAPTER_MAC)
        w = Wine(prefix, ns)
        try:
            w.boot()
            keeper = w.popen("cmd", stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
            try:
                yield w
            finally:
                keeper.kill()
                keeper.wait(timeout=30)
        finally:
            w.kill_server()
            shutil.rmtree(prefix, ignore_errors=True)
