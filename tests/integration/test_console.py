"""The console port: plain HTTP and HTTPS on one port, its certificate,
login sessions, the forced-HTTPS redirect and hostile clients. Each server
runs inside its own network namespace (server mode also opens UDP 67/69
and TCP 80), reached through loopback there."""
import hashlib
import json
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from conftest import velmio_path

PORT = 8090
HASH_PREFIX = "ward-kiosk-hash-9:"


def password_hash(pw):
    return hashlib.sha256((HASH_PREFIX + pw).encode()).hexdigest()


def read_http_reply(sock):
    """Reads a reply until the server closes; returns (status, headers by
    lower-case name, body) and closes the socket."""
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    sock.close()
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs.setdefault(k.strip().lower(), []).append(v.strip())
    return status, hdrs, rest


class Console:
    def __init__(self, ns, proc, data_dir):
        self.ns, self.proc, self.data_dir = ns, proc, data_dir

    def connect(self, timeout=10, port=PORT):
        with self.ns.entered():
            s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        return s

    def request(self, method, path, body=b"", headers=None, tls=False, timeout=10, port=PORT):
        """One request on a new connection to a port of the server's
        namespace; returns (status, headers, body)."""
        s = self.connect(timeout, port)
        if tls:
            ctx = ssl.create_default_context()
            ctx.check_hostname = False
            ctx.verify_mode = ssl.CERT_NONE
            s = ctx.wrap_socket(s, server_hostname="localhost")
        h = {"Host": f"localhost:{port}", "Connection": "close", "Content-Length": str(len(body))}
        h.update(headers or {})
        head = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n"
        s.sendall(head.encode() + body)
        return read_http_reply(s)

    def json(self, method, path, obj=None, cookie=None, tls=False):
        headers = {"Content-Type": "application/json"}
        if cookie:
            headers["Cookie"] = cookie
        body = json.dumps(obj).encode() if obj is not None else b""
        status, hdrs, rest = self.request(method, path, body, headers, tls=tls)
        return status, hdrs, json.loads(rest) if rest.strip() else None


def start_console(topo, tmp_path, settings=None):
    ns = topo.namespace("con")
    data = tmp_path / "data"
    data.mkdir()
    if settings:
        base = {"settings": {"http_port": 8080, "admin_port": PORT, **settings}}
        (data / "config.json").write_text(json.dumps(base))
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ProgramData": str(tmp_path / "pd")}
    proc = ns.start([velmio_path(), "--console", "--data-dir", str(data)], env=env)
    ns.wait_listening(PORT, proto="tcp", timeout=20, proc=proc)
    netns.wait_until(lambda: "Console di Gestione" in proc.stderr(), 20, what="console ready event")
    return Console(ns, proc, data)


@pytest.fixture(scope="module")
def open_console(tmp_path_factory):
    netns.skip_unless_root_netns()
    with netns.Topology() as topo:
        yield start_console(topo, tmp_path_factory.mktemp("open"))


@pytest.fixture
def locked_console(netns_topology, tmp_path):
    return start_console(netns_topology, tmp_path, {"admin_password_hash": password_hash("segreta")})


def test_both_schemes_on_one_port_with_a_generated_certificate(open_console):
    c = open_console
    assert (c.data_dir / "tls" / "console.crt").exists()
    assert (c.data_dir / "tls" / "console.key").stat().st_mode & 0o777 == 0o600
    for tls in (False, True):
        status, _, body = c.request("GET", "/", tls=tls)
        assert status == 200 and b"Velmio" in body

    # ALPN: offered h2 and http/1.1, only http/1.1 is taken.
    out = c.ns.run(["sh", "-c", f"echo | openssl s_client -connect 127.0.0.1:{PORT} -alpn h2,http/1.1"],
                   check=False, timeout=20).stdout
    assert "ALPN protocol: http/1.1" in out

    text = subprocess.run(["openssl", "x509", "-noout", "-text", "-in", str(c.data_dir / "tls" / "console.crt")],
                          capture_output=True, text=True, check=True).stdout
    assert "Subject: O = Tarventi, CN = Velmio Server" in text
    assert "ASN1 OID: prime256v1" in text
    assert "TLS Web Server Authentication" in text and "Client Authentication" not in text
    assert "CA:FALSE" in text
    assert "DNS:localhost" in text and "IP Address:127.0.0.1" in text and "IP Address:0:0:0:0:0:0:0:1" in text


def test_open_console_lets_everyone_in(open_console):
    c = open_console
    status, _, body = c.request("GET", "/api/admin/backup")
    assert status == 200
    assert json.loads(body)["format"] == "velmio-config-backup"
    status, hdrs, reply = c.json("POST", "/api/admin/login", {"password": "qualsiasi"})
    assert status == 200 and reply == {"ok": True}
    assert any(v.startswith("tc_admin_sess=") for v in hdrs["set-cookie"])
    # Unknown console paths reach the index, without login.
    status, _, body = c.request("GET", "/api/admin/does-not-exist")
    assert status == 200 and b"Velmio" in body


def session_cookie(hdrs):
    for v in hdrs.get("set-cookie", []):
        if v.startswith("tc_admin_sess="):
            return v
    return None


def test_password_login_sessions_and_logout(locked_console):
    c = locked_console
    for method in ("GET", "POST", "DELETE"):
        status, _, reply = c.json(method, "/api/admin/backup")
        assert status == 401
        assert reply == {"ok": False, "auth_required": True, "error": "Autenticazione richiesta"}

    status, _, reply = c.json("POST", "/api/admin/login", {"password": "sbagliata"})
    assert status == 401 and reply == {"ok": False, "error": "Password amministratore non corretta."}
    status, _, reply = c.json("GET", "/api/admin/login")
    assert status == 405 and reply == {"ok": False}
    status, hdrs, _ = c.request("POST", "/api/admin/login", b"not json")
    assert status == 401

    sessions = []
    for _ in range(2):
        status, hdrs, reply = c.json("POST", "/api/admin/login", {"password": "segreta"})
        assert status == 200 and reply == {"ok": True}
        cookie = session_cookie(hdrs)
        attrs = [a.strip() for a in cookie.split(";")]
        assert "Path=/" in attrs and "HttpOnly" in attrs and "SameSite=Lax" in attrs
        assert not any(a.lower().startswith(("secure", "max-age", "expires")) for a in attrs)
        token = attrs[0].split("=", 1)[1]
        assert len(token) == 48 and all(ch in "0123456789abcdef" for ch in token)
        sessions.append(attrs[0])
    assert sessions[0] != sessions[1]

    for s in sessions:
        assert c.request("GET", "/api/admin/backup", headers={"Cookie": s})[0] == 200
    status, hdrs, reply = c.json("POST", "/api/admin/logout", cookie=sessions[0])
    assert status == 200 and reply == {"ok": True}
    assert "Max-Age=0" in session_cookie(hdrs)
    assert c.request("GET", "/api/admin/backup", headers={"Cookie": sessions[0]})[0] == 401
    assert c.request("GET", "/api/admin/backup", headers={"Cookie": sessions[1]})[0] == 200

    status, hdrs, reply = c.json("GET", "/api/admin/logout")
    assert status == 200 and reply == {"ok": True} and session_cookie(hdrs).startswith("tc_admin_sess=;")


def test_forced_https_redirects_plain_requests(netns_topology, tmp_path):
    c = start_console(netns_topology, tmp_path, {"force_admin_https": True})
    status, hdrs, _ = c.request("GET", "/?x=1", headers={"Host": "console.lan:8090"})
    assert status == 302 and hdrs["location"] == ["https://console.lan:8090/?x=1"]
    status, hdrs, _ = c.request("POST", "/api/admin/login", b"{}", headers={"Host": "10.0.0.1:8090"})
    assert status == 307 and hdrs["location"] == ["https://10.0.0.1:8090/api/admin/login"]
    assert c.request("GET", "/", tls=True)[0] == 200
    status, hdrs, _ = c.json("POST", "/api/admin/login", {"password": "x"}, tls=True)
    assert status == 200
    # Issued over HTTPS with HTTPS forced: never sent back in clear.
    assert "Secure" in [a.strip() for a in session_cookie(hdrs).split(";")]


def test_backup_download_and_restore(open_console):
    c = open_console
    status, hdrs, body = c.request("GET", "/api/admin/backup")
    assert status == 200
    assert hdrs["content-type"] == ["application/json; charset=utf-8"]
    assert hdrs["content-disposition"][0].startswith('attachment; filename="velmio-backup-')
    backup = json.loads(body)
    assert list(backup)[:3] == ["format", "version", "created_at"]
    backup["clients"] = {"aa-bb-cc-dd-ee-ff": {"mac": "", "name": "PC 1", "group": "Lab"}}
    status, _, reply = c.json("POST", "/api/admin/restore", backup)
    assert status == 200 and reply == {"ok": True, "clients_restored": 1}
    cfg = json.loads((c.data_dir / "config.json").read_text())
    assert "AA:BB:CC:DD:EE:FF" in cfg["clients"] and "lab" in cfg["groups"]

    cases = [
        (b"", "File di backup vuoto o illeggibile"),
        (b"{not json", "File JSON di backup non valido"),
        (json.dumps({"version": 1}).encode(), "formato file di backup non riconosciuto"),
        (b"[" * (5 << 20), "File JSON di backup non valido"),
    ]
    for body, message in cases:
        status, _, rest = c.request("POST", "/api/admin/restore", body)
        assert status == 400 and json.loads(rest) == {"ok": False, "error": message}
    assert c.json("PUT", "/api/admin/restore")[:3:2] == (405, {"ok": False})


def test_first_byte_deadline_and_silent_clients(open_console):
    c = open_console
    silent = [c.connect() for _ in range(200)]
    try:
        t0 = time.monotonic()
        assert c.request("GET", "/")[0] == 200
        assert time.monotonic() - t0 < 2, "silent clients delayed a normal request"

        late = c.connect()
        time.sleep(5)
        late.settimeout(5)
        try:
            late.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
            got = late.recv(100)
        except OSError:
            got = b""
        assert got == b"", "a client silent for 5 s must have been disconnected"

        prompt = c.connect()
        time.sleep(3)
        prompt.sendall(b"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        assert prompt.recv(100).startswith(b"HTTP/1.1 200")
    finally:
        for s in silent:
            s.close()


def test_hostile_bytes_never_stop_the_console(open_console):
    c = open_console
    client_hello_half = bytes.fromhex("160301020001000200") + os.urandom(200)
    payloads = [os.urandom(4096), client_hello_half, b"GET /" + b"a" * (1 << 20) + b" HTTP/1.1\r\n\r\n",
                b"\x16\x03\x01\x00\x05hello", b"GET / HTTP/9.9\r\n\r\n"]

    def send(p):
        try:
            s = c.connect()
            s.sendall(p)
            s.settimeout(3)
            try:
                s.recv(1000)
            except OSError:
                pass
            s.close()
        except OSError:
            pass

    threads = [threading.Thread(target=send, args=(p,)) for p in payloads * 4]
    for t in threads:
        t.start()
    assert c.request("GET", "/")[0] == 200
    for t in threads:
        t.join(20)
    assert c.proc.running()
    assert c.request("GET", "/", tls=True)[0] == 200


def test_pages_of_other_origins_change_nothing(open_console):
    c = open_console
    profile = json.dumps({"title": "Dirottato", "default_server": "rdp.evil.example"}).encode()
    own = f"http://localhost:{PORT}"
    for origin in ("http://evil.example", "null", f"http://localhost:{PORT + 1}", f"https://localhost:{PORT}"):
        hdrs = {"Content-Type": "text/plain", "Origin": origin}
        status, _, body = c.request("POST", "/api/admin/global-config", profile, hdrs)
        assert status == 403, origin
        assert json.loads(body) == {"ok": False, "error": "Richiesta da un'altra origine rifiutata"}
        assert c.request("POST", "/api/admin/login", b"{}", hdrs)[0] == 403
        ws = {"Origin": origin, "Upgrade": "websocket", "Connection": "Upgrade, close", "Sec-WebSocket-Version": "13",
              "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ=="}
        assert c.request("GET", "/api/admin/vnc-ws?mac=aa:bb:cc:dd:ee:01", headers=ws)[0] == 403, origin
    status, _, body = c.request("GET", "/api/admin/state")
    assert json.loads(body)["global"]["title"] != "Dirottato"
    # The console's own page over both schemes, and scripts without Origin.
    assert c.request("POST", "/api/admin/global-config", profile, {"Origin": own})[0] == 200
    assert c.request("POST", "/api/admin/global-config", profile, {"Origin": f"https://localhost:{PORT}"},
                     tls=True)[0] == 200
    assert c.request("POST", "/api/admin/global-config", profile)[0] == 200


def test_repeated_wrong_passwords_are_slowed_down(locked_console):
    c = locked_console
    for _ in range(5):
        assert c.json("POST", "/api/admin/login", {"password": "sbagliata"})[0] == 401
    # Refused without looking at the password, even the right one.
    status, hdrs, reply = c.json("POST", "/api/admin/login", {"password": "segreta"})
    assert status == 429 and hdrs["retry-after"] == ["1"] and reply["ok"] is False
    time.sleep(1.1)
    assert c.json("POST", "/api/admin/login", {"password": "segreta"})[0] == 200
    # The success started the count afresh.
    assert c.json("POST", "/api/admin/login", {"password": "sbagliata"})[0] == 401
    assert c.json("POST", "/api/admin/login", {"password": "segreta"})[0] == 200


def test_replies_forbid_framing_and_tls12_offers_only_forward_secret_aead(open_console):
    c = open_console
    for path in ("/", "/api/admin/state", "/novnc/core/rfb.js"):
        _, hdrs, _ = c.request("GET", path)
        assert hdrs["x-frame-options"] == ["DENY"]
        assert hdrs["x-content-type-options"] == ["nosniff"]
        assert "frame-ancestors 'none'" in hdrs["content-security-policy"][0]

    def handshake(*args):
        r = c.ns.run(["sh", "-c", f"echo | openssl s_client -connect 127.0.0.1:{PORT} " + " ".join(args)],
                     check=False, timeout=20)
        # The exit status is left aside: a TLS 1.3 close may race the
        # server's session tickets.
        return "Cipher is " in r.stdout and "Cipher is (NONE)" not in r.stdout
    for cipher in ("ECDHE-ECDSA-AES128-SHA", "ECDHE-ECDSA-AES256-SHA384", "AES128-GCM-SHA256", "AES128-SHA"):
        assert not handshake("-tls1_2", "-cipher", cipher), cipher
    for cipher in ("ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-CHACHA20-POLY1305"):
        assert handshake("-tls1_2", "-cipher", cipher), cipher
    assert handshake("-tls1_3")
