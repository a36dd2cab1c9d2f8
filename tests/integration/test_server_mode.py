"""Server mode end to end: `velmio-server -console` in a network namespace of
its own brings up the boot-image service (its port and TCP 80), TFTP,
ProxyDHCP and the console, writes its events in order, falls back to
substitute ports, survives bad clients and stops cleanly on a signal.

Console mode prints every event on standard error as "[level] message".
"""
import contextlib
import json
import os
import re
import resource
import signal
import socket
import threading
import time

import pytest

from conftest import base_env
from netns import netns_topology, wait_until  # noqa: F401 (fixture)
import tftp_client

BOOT_FILES = {  # the boot root readiness files, made by hand
    "boot/vmlinuz": b"kernel" * 100,
    "boot/initrd.img": b"initrd" * 100,
    "live/filesystem.squashfs": b"squash" * 100,
    "bootx64.efi": b"efi64" * 300,
    "lpxelinux.0": b"lpxelinux",
    "ldlinux.c32": b"ldlinux",
}

EVENT = re.compile(r"^\[(info|warn|error)\] (.*)$", re.M)
READY = re.compile(r"Console di Gestione \(Build v\.(\d{10})\) pronta su http://localhost:(\d+)")


def make_data_dir(path, **settings):
    for rel, content in BOOT_FILES.items():
        p = path / "pxeroot" / rel
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_bytes(content)
    if settings:
        with open(path / "config.json", "w") as f:
            json.dump({"settings": settings}, f)
    return path


def events(proc):
    return [(lvl, msg) for lvl, msg in EVENT.findall(proc.stderr())]


class Server:
    """One server process in its own namespace."""

    def __init__(self, topology, exe, program_data, data_dir, tag="srv", before_start=None):
        self.ns = topology.namespace(tag)
        self.data_dir = data_dir
        self.held = []
        if before_start:
            before_start(self)
        self.proc = self.ns.start([exe, "-console", "-data-dir", str(data_dir)], env=base_env(program_data))

    def hold_tcp(self, port):
        """Takes a TCP port inside the namespace, as another program would."""
        with self.ns.entered():
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("0.0.0.0", port))
        s.listen(1)
        self.held.append(s)

    def wait_ready(self, timeout=20):
        def ready():
            if not self.proc.running():
                raise AssertionError(f"server exited {self.proc.proc.returncode}: {self.proc.stderr()}")
            return READY.search(self.proc.stderr())
        m = wait_until(ready, timeout, what="console ready event")
        return int(m.group(2))

    def curl(self, url, *extra):
        r = self.ns.run(["curl", "-s", "-S", "-m", "5", "-o", "-", "-w", "\n%{http_code} %{content_type}",
                         *extra, url], check=False)
        body, _, status = r.stdout.rpartition("\n")
        return status, body, r.returncode

    def socket(self, *args):
        with self.ns.entered():
            return socket.socket(*args)


@pytest.fixture
def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))


def test_console_mode_end_to_end(netns_topology, velmio_exe, program_data, tmp_path):
    data = make_data_dir(tmp_path / "data")
    srv = Server(netns_topology, velmio_exe, program_data, data)
    assert srv.wait_ready() == 8090

    banner = srv.proc.stdout()
    m = re.fullmatch(r"Velmio Server \(v\.(\d{10})\) in esecuzione\.\.\.\n", banner)
    assert m, banner

    ev = events(srv.proc)
    assert ev[0] == ("info", "Servizio HTTP Immagini & Boot rapido attivo su TCP 8080 + TCP 80 (BIOS & UEFI)"), ev
    assert ev[-1] == ("info", f"Console di Gestione (Build v.{m.group(1)}) pronta su http://localhost:8090"), ev
    assert not [e for e in ev if e[0] != "info"], ev
    msgs = [msg for _, msg in ev]
    assert any("TFTP" in x for x in msgs[1:-1]) and any("ProxyDHCP" in x for x in msgs[1:-1]), ev
    # The boot root was complete: nothing was imported.
    assert not any("importata" in x for x in msgs), ev

    for port in (8080, 80):
        assert srv.curl(f"http://127.0.0.1:{port}/healthz") == ("200 text/plain; charset=utf-8", "ok\n", 0)
    status, _, rc = srv.curl("http://127.0.0.1:8090/")
    assert rc == 0 and status.startswith("200"), status
    assert (data / "active-admin-port").read_text() == "8090\n"
    assert srv.ns.listening(4011, "udp")

    with srv.ns.entered():
        c = tftp_client.Client(69)
    try:
        _, _, content = c.fetch("bootx64.efi")
    finally:
        c.close()
    assert content == BOOT_FILES["bootx64.efi"]

    t0 = time.monotonic()
    srv.proc.send_signal(signal.SIGTERM)
    assert srv.proc.wait(timeout=10) == 0, srv.proc.stderr()
    assert time.monotonic() - t0 < 5
    for port in (8080, 80, 8090):
        assert not srv.ns.listening(port, "tcp")


def test_start_from_an_iso_in_isos_imports_before_listening(netns_topology, velmio_exe, program_data, tmp_path):
    from iso_fixture import fixture_iso
    data = tmp_path / "data"
    (data / "isos").mkdir(parents=True)
    os.symlink(fixture_iso(), data / "isos" / "velmio-test.iso")
    srv = Server(netns_topology, velmio_exe, program_data, data)
    srv.wait_ready(timeout=120)
    msgs = [msg for _, msg in events(srv.proc)]
    assert msgs[0].startswith("Immagine ISO importata automaticamente all'avvio: "), msgs
    assert msgs[1].startswith("Servizio HTTP Immagini"), msgs
    assert (data / "pxeroot" / "boot" / "vmlinuz").stat().st_size > 0
    assert srv.proc.stop() == 0


@pytest.mark.parametrize("settings,held,http_port,admin_port,port80,warn", [
    pytest.param({}, [8080], 8081, 8090, True,
                 "Porta HTTP PXE 8080 già occupata da un altro servizio: attivata automaticamente porta sostitutiva 8081",
                 id="boot-image-port-taken"),
    pytest.param({"http_port": 8080, "admin_port": 80}, [], 8080, 80, False, None, id="console-on-80"),
    pytest.param({"http_port": 8091, "admin_port": 8090}, [8090], 8091, 8092, True,
                 "Porta Console Admin 8090 già occupata: Console Web avviata automaticamente sulla porta 8092",
                 id="console-skips-boot-image-port"),
])
def test_port_fallback(netns_topology, velmio_exe, program_data, tmp_path,
                       settings, held, http_port, admin_port, port80, warn):
    data = make_data_dir(tmp_path / "data", **settings)
    srv = Server(netns_topology, velmio_exe, program_data, data,
                 before_start=lambda s: [s.hold_tcp(p) for p in held])
    assert srv.wait_ready() == admin_port
    ev = events(srv.proc)
    warns = [msg for lvl, msg in ev if lvl == "warn"]
    assert warns == ([warn] if warn else []), ev
    assert srv.curl(f"http://127.0.0.1:{http_port}/healthz")[1] == "ok\n"
    if port80:
        assert srv.curl("http://127.0.0.1:80/healthz")[1] == "ok\n"
    elif admin_port == 80:
        # Port 80 is the console's: the boot-image routes are not there.
        assert srv.curl("http://127.0.0.1:80/healthz")[1] != "ok\n"
        assert ("info", f"Servizio HTTP Immagini & Config avviato su TCP porta {http_port}") in ev, ev
    assert (data / "active-admin-port").read_text() == f"{admin_port}\n"
    assert srv.proc.stop() == 0


@pytest.mark.parametrize("case", ["no-free-port", "bad-data-dir"])
def test_start_failure_exits_1(netns_topology, velmio_exe, program_data, tmp_path, case):
    if case == "no-free-port":
        data = make_data_dir(tmp_path / "data")
        ports = [8080, 8081, 8082, 8083, 8084, 8085, 8086, 8087, 8088, 8089, 8880, 18080, 18081, 18082]
        srv = Server(netns_topology, velmio_exe, program_data, data,
                     before_start=lambda s: [s.hold_tcp(p) for p in ports])
        want = ("Errore avvio server: impossibile avviare HTTP PXE (porta richiesta 8080): "
                "listen tcp 0.0.0.0:8080: bind: address already in use\n")
    else:
        data = tmp_path / "not-a-dir"
        data.write_text("x")
        srv = Server(netns_topology, velmio_exe, program_data, data)
        want = None
    assert srv.proc.wait(timeout=10) == 1
    assert re.fullmatch(r"Velmio Server \(v\.\d{10}\) in esecuzione\.\.\.\n", srv.proc.stdout())
    err = srv.proc.stderr()
    if want:
        assert err == want
    else:
        assert err.startswith("Errore avvio server: ") and err.endswith("\n") and err.count("\n") == 1, err


def _closed_within(sock, timeout):
    """Seconds until the peer closed the socket, None if it did not."""
    t0 = time.monotonic()
    sock.settimeout(timeout)
    try:
        while True:
            if not sock.recv(4096):
                return time.monotonic() - t0
    except socket.timeout:
        return None
    except ConnectionResetError:
        return time.monotonic() - t0


def test_bad_clients(netns_topology, velmio_exe, program_data, tmp_path, raise_fd_limit):
    data = make_data_dir(tmp_path / "data")
    srv = Server(netns_topology, velmio_exe, program_data, data)
    srv.wait_ready()

    def connect(port):
        s = srv.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.connect(("127.0.0.1", port))
        return s

    # Half a header on each service; both timeouts run at the same time.
    t0 = time.monotonic()
    slow = {port: connect(port) for port in (8080, 8090)}
    for s in slow.values():
        s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ")
    cut = {}
    threads = [threading.Thread(target=lambda p=p, s=s: cut.__setitem__(p, _closed_within(s, 25)))
               for p, s in slow.items()]
    for t in threads:
        t.start()

    with contextlib.ExitStack() as stack:
        idle = [stack.enter_context(connect(8080)) for _ in range(1000)]
        assert srv.curl("http://127.0.0.1:8080/healthz")[1] == "ok\n"
        assert srv.curl("http://127.0.0.1:8090/")[0].startswith("200")

        for raw in (b"\x00\xff garbage\r\n\r\n", b"GET\r\n\r\n", b"GET / HTTP/9.9\r\n\r\n",
                    b"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n",
                    b"GET / HTTP/1.1\r\nBad Header Line\r\n\r\n"):
            for port in (8080, 8090):
                s = connect(port)
                s.sendall(raw)
                s.settimeout(5)
                reply = s.recv(4096)
                s.close()
                assert reply.startswith(b"HTTP/1.1 400"), (port, raw, reply)

        # The idle connections are cut by the header timeout too.
        assert _closed_within(idle[0], 15) is not None
        assert srv.curl("http://127.0.0.1:8080/healthz")[1] == "ok\n"

    for t in threads:
        t.join(30)
    elapsed = time.monotonic() - t0
    assert cut[8080] is not None and 9.0 <= cut[8080] <= 12.5, cut
    assert cut[8090] is not None and 14.0 <= cut[8090] <= 17.5, cut
    assert elapsed < 25
    for s in slow.values():
        s.close()
    assert srv.proc.running()
    assert srv.curl("http://127.0.0.1:8080/healthz")[1] == "ok\n"
    assert srv.proc.stop() == 0
