"""Remote assistance through the real server: a browser-like WebSocket
client (raw socket, masked frames, over HTTP and HTTPS) on the console port,
relayed to a small VNC stand-in listening on port 5900 of a workstation
namespace joined to the server's by a veth pair, and the addresses the
relay refuses."""
import json
import os
import re
import socket
import ssl
import struct
import threading

import pytest

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from conftest import velmio_path
from test_console import PORT, Console

MAC = "AA:BB:CC:DD:EE:01"
MAC_DOWN = "AA:BB:CC:DD:EE:02"  # its address has no VNC listener
MAC_LOOP = "AA:BB:CC:DD:EE:03"  # reported loopback as its address
MAC_SELF = "AA:BB:CC:DD:EE:04"  # reported the server's own address
SERVER_IP, WS_IP, WS_DOWN_IP = "10.78.0.1", "10.78.0.2", "10.78.0.4"
KEY = "dGhlIHNhbXBsZSBub25jZQ=="
ACCEPT = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo="
GREETING = b"RFB 003.008\n"


def start_server(topo, tmp_path):
    ns = topo.namespace("vnc")
    ws = topo.namespace("vncws")
    _, ws_if = topo.veth(ns, ws, addr_a=f"{SERVER_IP}/24", addr_b=f"{WS_IP}/24")
    ws.add_address(ws_if, f"{WS_DOWN_IP}/24")
    data = tmp_path / "data"
    data.mkdir()
    config = {
        "settings": {"http_port": 8080, "admin_port": PORT, "enable_tftp": False, "enable_proxy_dhcp": False},
        "global": {"enable_vnc": True, "vnc_password": "segreta", "vnc_require_consent": True},
        "clients": {
            MAC: {"mac": MAC, "name": 'Aula "3"', "last_ip": WS_IP},
            MAC_DOWN: {"mac": MAC_DOWN, "name": "", "last_ip": WS_DOWN_IP},
            MAC_LOOP: {"mac": MAC_LOOP, "name": "", "last_ip": "127.0.0.1"},
            MAC_SELF: {"mac": MAC_SELF, "name": "", "last_ip": SERVER_IP},
        },
    }
    (data / "config.json").write_text(json.dumps(config))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ProgramData": str(tmp_path / "pd")}
    proc = ns.start([velmio_path(), "--console", "--data-dir", str(data)], env=env)
    ns.wait_listening(PORT, proto="tcp", timeout=20, proc=proc)
    netns.wait_until(lambda: "Console di Gestione" in proc.stderr(), 20, what="console ready event")
    console = Console(ns, proc, data)
    console.workstation_ns = ws
    return console


class FakeVNC:
    """Accepts one connection at a time on address:5900 in the namespace
    and runs script(conn) on it in a thread."""

    def __init__(self, ns, address=WS_IP):
        with ns.entered():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 5900))
        self.sock.listen(4)
        self.sock.settimeout(10)
        self.result = None
        self.error = None
        self.thread = None

    def serve_once(self, script):
        def run():
            try:
                conn, _ = self.sock.accept()
                conn.settimeout(10)
                with conn:
                    self.result = script(conn)
            except Exception as e:  # reported by join()
                self.error = e
        self.result = self.error = None
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def join(self):
        self.thread.join(15)
        assert not self.thread.is_alive(), "VNC stand-in still running"
        if self.error:
            raise self.error
        return self.result

    def close(self):
        self.sock.close()


def recv_exact(s, n):
    out = b""
    while len(out) < n:
        chunk = s.recv(n - len(out))
        if not chunk:
            break
        out += chunk
    return out


def client_frame(first, payload, key=b"\x37\xfa\x21\x3d"):
    n = len(payload)
    if n <= 125:
        head = bytes([first, 0x80 | n])
    elif n <= 0xFFFF:
        head = bytes([first, 0x80 | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, 0x80 | 127]) + struct.pack(">Q", n)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


def read_frame(s):
    """(opcode, payload) of one server frame; the server never masks."""
    head = recv_exact(s, 2)
    assert len(head) == 2, "connection ended before a frame"
    assert head[0] & 0xF0 == 0x80 and head[1] & 0x80 == 0, head.hex()
    n = head[1] & 0x7F
    if n == 126:
        n = struct.unpack(">H", recv_exact(s, 2))[0]
    elif n == 127:
        n = struct.unpack(">Q", recv_exact(s, 8))[0]
    payload = recv_exact(s, n)
    assert len(payload) == n
    return head[0] & 0x0F, payload


def open_ws(console, mac, tls, first_frame=b""):
    """Sends the handshake (and a first frame in the same write); returns
    the socket and the raw reply head."""
    s = console.connect(timeout=10)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        s = ctx.wrap_socket(s, server_hostname="localhost")
    req = (f"GET /api/admin/vnc-ws?mac={mac} HTTP/1.1\r\n"
           f"Host: localhost:{PORT}\r\n"
           "Connection: keep-alive, Upgrade\r\n"
           "Upgrade: websocket\r\n"
           f"Sec-WebSocket-Key: {KEY}\r\n"
           "Sec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Protocol: chat, Binary\r\n\r\n").encode()
    s.sendall(req + first_frame)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(1)
        if not chunk:
            break
        head += chunk
    return s, head


def audit_lines(console):
    path = console.data_dir / "vnc-audit.log"
    if not path.exists():
        return []
    stamp = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d) ")
    lines = path.read_text().splitlines()
    assert all(stamp.match(line) for line in lines), lines
    return [stamp.sub("", line) for line in lines]


def event_messages(console):
    status, _, st = console.json("GET", "/api/admin/state")
    assert status == 200
    return [(e["level"], e["message"]) for e in st["events"]]


@pytest.fixture
def server(netns_topology, tmp_path):
    console = start_server(netns_topology, tmp_path)
    vnc = FakeVNC(console.workstation_ns)
    yield console, vnc
    vnc.close()


BIG = bytes(range(256)) * 400  # 102,400 bytes: several 32 KiB reads


def workstation_session(conn):
    """Greets, reads the viewer's 12 + 5 bytes, sends a large block, then
    waits for the relay to close its side."""
    conn.sendall(GREETING)
    got = recv_exact(conn, len(GREETING) + 5)
    conn.sendall(BIG)
    rest = conn.recv(1)
    return got, rest


@pytest.mark.parametrize("tls", [False, True], ids=["ws", "wss"])
def test_relay_both_ways(server, tls):
    console, vnc = server
    vnc.serve_once(workstation_session)
    # The viewer's first frame travels in the same packet as its handshake.
    s, head = open_ws(console, MAC.lower().replace(":", "-"), tls, client_frame(0x82, GREETING))
    with s:
        assert head == (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                        b"Sec-WebSocket-Accept: " + ACCEPT.encode() + b"\r\n"
                        b"Sec-WebSocket-Protocol: Binary\r\n\r\n")
        assert read_frame(s) == (2, GREETING)
        # A ping is answered and not forwarded; the data behind it is.
        s.sendall(client_frame(0x89, b"tick") + client_frame(0x82, b"hello"))
        pongs = []
        received = b""
        while len(received) < len(BIG) or not pongs:
            op, payload = read_frame(s)
            if op == 2:
                received += payload
            else:
                assert op == 10
                pongs.append(payload)
        assert pongs == [b"tick"]
        assert received == BIG
        s.sendall(client_frame(0x88, b""))
        assert read_frame(s) == (8, b"")
        assert s.recv(1) == b""
    got, rest = vnc.join()
    assert got == GREETING + b"hello" and rest == b""

    target = f"{WS_IP}:5900"
    netns.wait_until(lambda: len(audit_lines(console)) == 2, 10, what="END audit line")
    who = f'admin=127.0.0.1 mac={MAC} name="Aula \\"3\\"" target={target}'
    start, end = audit_lines(console)
    assert start == f"START {who} consent_required=true"
    assert re.fullmatch(rf"END outcome=CLOSED {re.escape(who)} duration_sec=\d+ "
                        rf"rx_bytes={len(GREETING) + len(BIG)} tx_bytes={len(GREETING) + 5}", end), end
    events = event_messages(console)
    label = f'Aula "3" ({MAC})'
    assert ("info", f"Richiesta assistenza VNC verso {label} [{target}] da 127.0.0.1 (consenso=true)") in events
    assert any(lvl == "info" and re.fullmatch(rf"Sessione assistenza VNC chiusa per {re.escape(label)} \(durata \d+s\)",
                                              msg) for lvl, msg in events), events


def test_refused_consent_and_unreachable(server):
    console, vnc = server
    # The workstation's user refuses: its VNC server closes without a byte.
    vnc.serve_once(lambda conn: None)
    s, head = open_ws(console, MAC, tls=False)
    with s:
        assert head.startswith(b"HTTP/1.1 101 ")
        assert read_frame(s) == (8, b"")
        assert s.recv(1) == b""
    vnc.join()
    netns.wait_until(lambda: len(audit_lines(console)) == 2, 10, what="END audit line")
    assert re.fullmatch(r"END outcome=DENIED_OR_TIMEOUT admin=127\.0\.0\.1 mac=AA:BB:CC:DD:EE:01 "
                        rf'name="Aula \\"3\\"" target={re.escape(WS_IP)}:5900 duration_sec=\d+ rx_bytes=0 tx_bytes=0',
                        audit_lines(console)[1])
    assert any(lvl == "warn" and msg.startswith(f'Assistenza VNC rifiutata o scaduta sulla postazione Aula "3" ({MAC}) (')
               for lvl, msg in event_messages(console))

    # Nothing listens on the second workstation's address.
    s, head = open_ws(console, MAC_DOWN, tls=False)
    with s:
        length = int(re.search(rb"\r\nContent-Length: (\d+)\r\n", head).group(1))
        rest = recv_exact(s, length)
    assert head.startswith(b"HTTP/1.1 502 ")
    assert b"Content-Type: text/plain; charset=utf-8" in head
    err = f"connessione a {WS_DOWN_IP}:5900: connection refused"
    assert rest == f"Impossibile raggiungere VNC su {WS_DOWN_IP}:5900: {err}\n".encode()
    assert audit_lines(console)[2] == f'FAIL admin=127.0.0.1 mac={MAC_DOWN} name="" target={WS_DOWN_IP}:5900 err="{err}"'
    assert ("warn", f"Connessione VNC fallita verso {MAC_DOWN} ({WS_DOWN_IP}:5900): {err}") in event_messages(console)


def test_forged_addresses_are_refused_without_a_connection(server):
    console, _ = server
    # A VNC listener on the server's own loopback must never be reached.
    own = FakeVNC(console.ns, "127.0.0.1")
    reached = threading.Event()
    own.serve_once(lambda conn: reached.set())
    try:
        for mac, ip, why in [(MAC_LOOP, "127.0.0.1", "loopback"), (MAC_SELF, SERVER_IP, "indirizzo del server")]:
            s, head = open_ws(console, mac, tls=False)
            with s:
                length = int(re.search(rb"\r\nContent-Length: (\d+)\r\n", head).group(1))
                rest = recv_exact(s, length)
            assert head.startswith(b"HTTP/1.1 502 "), mac
            err = f"connessione a {ip}:5900: destinazione non consentita ({why})"
            assert rest == f"Impossibile raggiungere VNC su {ip}:5900: {err}\n".encode()
            assert ("warn", f"Connessione VNC fallita verso {mac} ({ip}:5900): {err}") in event_messages(console)
            assert audit_lines(console)[-1] == f'FAIL admin=127.0.0.1 mac={mac} name="" target={ip}:5900 err="{err}"'
        assert not reached.wait(0.5)
    finally:
        own.close()


def test_plain_error_replies(server):
    console, _ = server
    cases = [
        ("/api/admin/vnc-ws", 400, "Indirizzo MAC mancante"),
        ("/api/admin/vnc-ws?mac=AA:BB:CC:DD:EE:99", 404, "Postazione non trovata"),
    ]
    for path, status, text in cases:
        got, hdrs, body = console.request("GET", path)
        assert (got, body) == (status, (text + "\n").encode()), path
        assert hdrs["content-type"] == ["text/plain; charset=utf-8"]
    # Reachable workstation, but not a WebSocket request: 400 with the
    # handshake's error, nothing recorded.
    vnc_seen = threading.Event()
    _, vnc = server
    vnc.serve_once(lambda conn: vnc_seen.set() or conn.recv(1))
    got, _, body = console.request("GET", f"/api/admin/vnc-ws?mac={MAC}")
    assert (got, body) == (400, b"header Upgrade WebSocket mancante\n")
    assert vnc.join() == b""
    assert audit_lines(console) == []


class ManyVNC:
    """A VNC stand-in that greets every connection and keeps it open until
    closed, for sessions held open side by side."""

    def __init__(self, ns, address=WS_IP):
        with ns.entered():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, 5900))
        self.sock.listen(256)
        self.sock.settimeout(0.2)
        self.conns = []
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            conn.sendall(GREETING)
            self.conns.append(conn)

    def close(self):
        self.stopped.set()
        self.thread.join(5)
        for c in self.conns:
            c.close()
        self.sock.close()


def server_threads(console):
    with open(f"/proc/{console.proc.pid}/status") as f:
        return int(next(line for line in f if line.startswith("Threads:")).split()[1])


def test_open_sessions_hold_no_threads(netns_topology, tmp_path):
    """100 sessions open at once run on the server's fixed threads; the
    boot service and the console go on answering meanwhile."""
    console = start_server(netns_topology, tmp_path)
    vnc = ManyVNC(console.workstation_ns)
    sessions = []
    try:
        # One session first, so that the threads counted are those a
        # session needs while it opens.
        s, head = open_ws(console, MAC, tls=False)
        assert head.startswith(b"HTTP/1.1 101 ") and read_frame(s) == (2, GREETING)
        sessions.append(s)
        before = server_threads(console)

        for i in range(99):
            s, head = open_ws(console, MAC, tls=i % 10 == 0)
            sessions.append(s)
            assert head.startswith(b"HTTP/1.1 101 "), (i, head)
            assert read_frame(s) == (2, GREETING), i
        during = server_threads(console)
        assert during <= before + 8, (before, during)

        status, _, body = console.request("GET", "/healthz", port=8080, timeout=5)
        assert (status, body) == (200, b"ok\n")
        status, _, body = console.request("GET", "/", timeout=5)
        assert status == 200 and b"<html" in body.lower()
        # Every session still relays.
        for s in sessions[::9]:
            s.sendall(client_frame(0x89, b"tick"))
            assert read_frame(s) == (10, b"tick")
    finally:
        for s in sessions:
            s.close()
        vnc.close()

    def ends():
        return sum(line.startswith("END outcome=CLOSED ") for line in audit_lines(console))
    netns.wait_until(lambda: ends() == 100, 20, what="100 END audit lines")
    print(f"server threads: {before} with one session open, {during} with 100")
