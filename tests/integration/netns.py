"""Network namespaces for integration tests.

Tests that need ports 67/69/80, broadcasts or several hosts build a small
private network out of namespaces, veth pairs, bridges and dummy links, and
never touch the machine's own network. Everything created through a
`Topology` is removed when it closes, also when the test fails.

Typical use::

    import netns

    def test_something(netns_topology):          # pytest fixture below
        netns.skip_unless_root_netns()            # (the fixture already does)
        t = netns_topology
        srv, cli = t.namespace("srv"), t.namespace("cli")
        s_if, c_if = t.veth(srv, cli, addr_a="10.77.0.1/24", addr_b="10.77.0.2/24")
        p = srv.start([os.environ["VELMIO_BIN"], "--data-dir", str(tmp)])
        srv.wait_listening(69, proto="udp")
        out = cli.run(["tftp", "10.77.0.1", "-c", "get", "x"]).stdout
        p.stop()                                  # also done on close

or, without pytest, ``with netns.Topology() as t: ...``. The fixture
`netns_topology_module` shares one topology among the tests of a module.

Names: namespaces are "vlm-<tag>-<suffix>" with a random per-topology
suffix so parallel runs and reruns after a crash never collide. Interface
names are limited by the kernel to 15 bytes; generated ones are short and
carry the suffix too, and explicit names are accepted as given because
interfaces created directly inside a fresh namespace cannot collide.
"""

from __future__ import annotations

import contextlib
import ctypes
import ipaddress
import os
import secrets
import shlex
import signal
import subprocess
import tempfile
import time
from typing import Callable, Iterable, Optional, Sequence, Union

import pytest

IFNAMSIZ_MAX = 15  # kernel limit on interface names (16 with the NUL)
DEFAULT_TIMEOUT = 30.0

Cmd = Union[str, Sequence[str]]

_netns_permitted: Optional[bool] = None
_netns_reason = ""


def unique_suffix(n: int = 5) -> str:
    """A short random lowercase hex tag."""
    return secrets.token_hex((n + 1) // 2)[:n]


def _argv(cmd: Cmd) -> list:
    if isinstance(cmd, str):
        return ["sh", "-c", cmd]
    return [str(c) for c in cmd]


def sh(cmd: Cmd, check: bool = True, timeout: float = DEFAULT_TIMEOUT,
       input: Optional[Union[str, bytes]] = None, text: bool = True,
       **kw) -> subprocess.CompletedProcess:
    """Runs a command in the root namespace, capturing its output."""
    if isinstance(input, bytes):
        text = False
    res = subprocess.run(_argv(cmd), capture_output=True, timeout=timeout,
                         input=input, text=text, **kw)
    if check and res.returncode != 0:
        raise RuntimeError(f"command failed ({res.returncode}): {shlex.join(_argv(cmd))}\n"
                           f"stdout: {res.stdout}\nstderr: {res.stderr}")
    return res


def ip(*args: str, check: bool = True) -> subprocess.CompletedProcess:
    """Runs `ip <args>` in the root namespace."""
    return sh(["ip", *args], check=check)


def netns_permitted() -> tuple:
    """(True, "") when this process may create network namespaces."""
    global _netns_permitted, _netns_reason
    if _netns_permitted is None:
        probe = f"vlm-probe-{unique_suffix()}"
        try:
            res = sh(["ip", "netns", "add", probe], check=False, timeout=10)
            _netns_permitted = res.returncode == 0
            _netns_reason = (res.stderr or "").strip()
            if _netns_permitted:
                sh(["ip", "netns", "del", probe], check=False, timeout=10)
        except (OSError, subprocess.SubprocessError) as e:
            _netns_permitted, _netns_reason = False, str(e)
    return _netns_permitted, _netns_reason


def skip_unless_root_netns() -> None:
    """Skips the calling test when `ip netns add` is not permitted."""
    ok, reason = netns_permitted()
    if not ok:
        pytest.skip(f"network namespaces unavailable: {reason or 'ip netns add refused'}")


def wait_until(predicate: Callable[[], object], timeout: float = 10.0,
               interval: float = 0.05, what: str = "condition"):
    """Polls predicate until it returns a truthy value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        v = predicate()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(interval)


class Background:
    """A process started inside a namespace; output goes to temp files so a
    chatty process never blocks on a full pipe."""

    def __init__(self, argv: list, ns_name: Optional[str], env=None, cwd=None):
        self.argv = argv
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        full = (["ip", "netns", "exec", ns_name] if ns_name else []) + argv
        # Own session: stop() signals the whole group, children included.
        self.proc = subprocess.Popen(full, stdout=self._out, stderr=self._err,
                                     stdin=subprocess.DEVNULL, env=env, cwd=cwd,
                                     start_new_session=True)
        self.returncode: Optional[int] = None

    @property
    def pid(self) -> int:
        return self.proc.pid

    def running(self) -> bool:
        return self.proc.poll() is None

    def _read(self, f) -> str:
        f.flush()
        f.seek(0)
        return f.read().decode("utf-8", "replace")

    def stdout(self) -> str:
        return self._read(self._out)

    def stderr(self) -> str:
        return self._read(self._err)

    def send_signal(self, sig: int) -> None:
        if self.running():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, sig)

    def wait(self, timeout: float = 10.0) -> int:
        self.returncode = self.proc.wait(timeout=timeout)
        return self.returncode

    def stop(self, timeout: float = 5.0, sig: int = signal.SIGTERM) -> int:
        """Stops the process (sig, then SIGKILL after timeout); idempotent."""
        if self.returncode is not None:
            return self.returncode
        self.send_signal(sig)
        try:
            return self.wait(timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.proc.pid, signal.SIGKILL)
            return self.wait(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


_libc = None


def _setns(fd: int) -> None:
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    CLONE_NEWNET = 0x40000000
    if _libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, os.strerror(err))


class Namespace:
    """One network namespace. Created by Topology.namespace()."""

    def __init__(self, name: str):
        self.name = name
        self._procs: list = []

    def __repr__(self) -> str:
        return f"Namespace({self.name!r})"

    def __str__(self) -> str:
        return self.name

    def run(self, cmd: Cmd, check: bool = True, timeout: float = DEFAULT_TIMEOUT,
            input: Optional[Union[str, bytes]] = None, text: bool = True,
            **kw) -> subprocess.CompletedProcess:
        """Runs a command inside the namespace and waits for it (output
        captured). A string is run by sh -c."""
        return sh(["ip", "netns", "exec", self.name, *_argv(cmd)], check=check,
                  timeout=timeout, input=input, text=text, **kw)

    def ip(self, *args: str, check: bool = True) -> subprocess.CompletedProcess:
        """Runs `ip <args>` inside the namespace."""
        return sh(["ip", "-n", self.name, *args], check=check)

    def start(self, cmd: Cmd, env=None, cwd=None) -> Background:
        """Starts a background process inside the namespace; it is stopped
        when the topology closes if the test did not stop it."""
        p = Background(_argv(cmd), self.name, env=env, cwd=cwd)
        self._procs.append(p)
        return p

    def add_address(self, ifname: str, cidr: str, broadcast: bool = True) -> None:
        """Adds an IPv4 address ("10.0.0.1/24"); the broadcast address is
        derived from the mask unless broadcast is False."""
        args = ["addr", "add", cidr, "dev", ifname]
        if broadcast and ipaddress.ip_interface(cidr).network.prefixlen < 31:
            args[3:3] = ["brd", "+"]
        self.ip(*args)

    def link_up(self, ifname: str) -> None:
        self.ip("link", "set", ifname, "up")

    def dummy(self, name: str, cidr: Optional[str] = None, mac: Optional[str] = None) -> str:
        """Creates a standalone interface (up), optionally with an address:
        a dummy link, or a bridge without ports where the kernel lacks the
        dummy driver. Either has a 6-byte MAC and the broadcast flag."""
        _check_ifname(name)
        args = ["link", "add", name]
        if mac:
            args += ["address", mac]
        res = self.ip(*args, "type", "dummy", check=False)
        if res.returncode != 0:
            if "Unknown device type" not in (res.stderr or ""):
                raise RuntimeError(f"ip link add {name} type dummy failed: {res.stderr}")
            self.ip(*args, "type", "bridge", "forward_delay", "0", "stp_state", "0")
        if cidr:
            self.add_address(name, cidr)
        self.link_up(name)
        return name

    def bridge(self, name: str, cidr: Optional[str] = None) -> str:
        """Creates a bridge (up, no STP delay), optionally with an address."""
        _check_ifname(name)
        self.ip("link", "add", name, "type", "bridge", "forward_delay", "0", "stp_state", "0")
        if cidr:
            self.add_address(name, cidr)
        self.link_up(name)
        return name

    def attach(self, ifname: str, bridge: str) -> None:
        """Makes ifname a port of bridge (both in this namespace)."""
        self.ip("link", "set", ifname, "master", bridge)

    def ifindex(self, ifname: str) -> int:
        return int(self.run(["cat", f"/sys/class/net/{ifname}/ifindex"]).stdout.strip())

    def mac(self, ifname: str) -> str:
        return self.run(["cat", f"/sys/class/net/{ifname}/address"]).stdout.strip()

    def listening(self, port: int, proto: str = "udp") -> bool:
        flag = {"udp": "-lnu", "tcp": "-lnt"}[proto]
        out = self.run(["ss", "-H", flag, f"sport = :{port}"], check=False).stdout
        return bool(out.strip())

    def wait_listening(self, port: int, proto: str = "udp", timeout: float = 10.0,
                       proc: Optional[Background] = None) -> None:
        """Waits until something listens on port; fails early if proc exits."""
        def ready():
            if proc is not None and not proc.running():
                raise RuntimeError(f"process exited ({proc.proc.returncode}) before listening on "
                                   f"{proto}/{port}\nstderr: {proc.stderr()}")
            return self.listening(port, proto)
        wait_until(ready, timeout, what=f"{proto}/{port} listening in {self.name}")

    @contextlib.contextmanager
    def entered(self):
        """Moves the calling thread into the namespace for the block, so
        Python sockets opened inside it belong to the namespace (they stay
        there after the block)."""
        own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
        target = os.open(f"/var/run/netns/{self.name}", os.O_RDONLY)
        try:
            _setns(target)
            try:
                yield self
            finally:
                _setns(own)
        finally:
            os.close(target)
            os.close(own)

    def _stop_all(self) -> None:
        for p in reversed(self._procs):
            with contextlib.suppress(Exception):
                p.stop(timeout=3)


def _check_ifname(name: str) -> None:
    if not name or len(name.encode()) > IFNAMSIZ_MAX:
        raise ValueError(f"interface name {name!r} must be 1-{IFNAMSIZ_MAX} bytes")


class Topology:
    """Owns namespaces and links of one test; close() (or leaving the with
    block) stops their processes and deletes them."""

    def __init__(self, suffix: Optional[str] = None):
        self.suffix = suffix or unique_suffix()
        self.namespaces: list = []
        self._links = 0

    def __enter__(self) -> "Topology":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def namespace(self, tag: str = "ns") -> Namespace:
        """Creates a namespace with loopback up."""
        name = f"vlm-{tag}-{self.suffix}"
        ip("netns", "add", name)
        ns = Namespace(name)
        self.namespaces.append(ns)
        ns.link_up("lo")
        return ns

    def _ifname(self, tag: str) -> str:
        self._links += 1
        name = f"{tag}{self._links}{self.suffix}"
        return name[:IFNAMSIZ_MAX]

    def veth(self, a: Namespace, b: Namespace, name_a: Optional[str] = None,
             name_b: Optional[str] = None, addr_a: Optional[str] = None,
             addr_b: Optional[str] = None, mac_a: Optional[str] = None,
             mac_b: Optional[str] = None) -> tuple:
        """A veth pair with one end in each namespace (a and b may be the
        same), both up; returns (name_a, name_b)."""
        name_a = name_a or self._ifname("va")
        name_b = name_b or self._ifname("vb")
        _check_ifname(name_a)
        _check_ifname(name_b)
        args = ["link", "add", name_a]
        if mac_a:
            args += ["address", mac_a]
        args += ["netns", a.name, "type", "veth", "peer", "name", name_b]
        if mac_b:
            args += ["address", mac_b]
        args += ["netns", b.name]
        ip(*args)
        for ns, name, addr in ((a, name_a, addr_a), (b, name_b, addr_b)):
            if addr:
                ns.add_address(name, addr)
            ns.link_up(name)
        return name_a, name_b

    def lan(self, hosts: Iterable[str], subnet: str = "10.77.0.0/24",
            tag: str = "sw") -> dict:
        """Hosts on one switched segment: a namespace per host, each with
        interface "eth0" holding the next address of subnet, all plugged into
        a bridge in a separate switch namespace. Returns {host: (Namespace,
        "a.b.c.d")}; the switch is under key "_switch"."""
        net = ipaddress.ip_network(subnet)
        addrs = net.hosts()
        sw = self.namespace(tag)
        sw.bridge("br0")
        out = {"_switch": (sw, "")}
        for i, host in enumerate(hosts):
            ns = self.namespace(host)
            addr = str(next(addrs))
            port = f"p{i}"
            self.veth(ns, sw, name_a="eth0", name_b=port, addr_a=f"{addr}/{net.prefixlen}")
            sw.attach(port, "br0")
            out[host] = (ns, addr)
        return out

    def close(self) -> None:
        for ns in reversed(self.namespaces):
            ns._stop_all()
        for ns in reversed(self.namespaces):
            ip("netns", "del", ns.name, check=False)
        self.namespaces.clear()


@pytest.fixture
def netns_topology():
    """A Topology cleaned up after the test; skips without netns rights.
    Import it into a test module (`from netns import netns_topology`)."""
    skip_unless_root_netns()
    with Topology() as t:
        yield t


@pytest.fixture(scope="module")
def netns_topology_module():
    """Like netns_topology, shared by all tests of one module (for a
    network that is costly to build and that the tests only read)."""
    skip_unless_root_netns()
    with Topology() as t:
        yield t


def build_dir() -> str:
    """The build directory: $VELMIO_BUILD_DIR, else the directory of
    $VELMIO_BIN, else build/ at the repository root."""
    if os.environ.get("VELMIO_BUILD_DIR"):
        return os.environ["VELMIO_BUILD_DIR"]
    if os.environ.get("VELMIO_BIN"):
        return os.path.dirname(os.path.abspath(os.environ["VELMIO_BIN"]))
    root = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
    return os.path.join(root, "build")
