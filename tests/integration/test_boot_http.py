"""The boot-image files and the thin-client API of the real server, served
inside network namespaces to curl and to raw sockets that speak the way the
boot loaders do (lpxelinux: HTTP/1.0 with Connection: close and a long
Cookie; GRUB: HTTP/1.1 with a Host that has no port, on port 80)."""
import json
import os
import socket

import pytest

import netns
from conftest import velmio_path
from netns import netns_topology_module  # noqa: F401  (fixture)

HTTP_PORT = 8080
MAC = "52:54:00:AB:CD:01"
KERNEL_SIZE = 3 * 1024 * 1024 + 17
SQUASHFS_SIZE = 734_003_200


class Server:
    def __init__(self, srv, srv_ip, ws, ws_ip, data, proc):
        self.srv, self.ip, self.ws, self.ws_ip, self.data, self.proc = srv, srv_ip, ws, ws_ip, data, proc

    def url(self, path, port=HTTP_PORT):
        return f"http://{self.ip}:{port}{path}"

    def curl(self, *args, timeout=60):
        """curl from the workstation: (status, headers text, body bytes)."""
        res = self.ws.run(["curl", "-s", "-D", "/dev/stderr", "-o", "/dev/stdout", "-w", "", *args],
                          timeout=timeout, text=False, check=False)
        head = res.stderr.decode("latin-1")
        status = int(head.split(" ", 2)[1]) if head.startswith("HTTP/") else 0
        return status, head, res.stdout

    def events(self):
        return [l for l in self.proc.stderr().splitlines() if l.startswith("[")]

    def wait_event(self, text):
        return netns.wait_until(lambda: any(text in e for e in self.events()), 10, what=text)


@pytest.fixture(scope="module")
def server(netns_topology_module, tmp_path_factory):
    lan = netns_topology_module.lan(["srv", "ws"], subnet="10.81.0.0/24")
    srv, srv_ip = lan["srv"]
    ws, ws_ip = lan["ws"]
    base = tmp_path_factory.mktemp("boothttp")
    data = base / "data"
    root = data / "pxeroot"
    (root / "boot" / "grub").mkdir(parents=True)
    (root / "live").mkdir()
    (root / "boot" / "vmlinuz").write_bytes(os.urandom(KERNEL_SIZE))
    (root / "boot" / "initrd.img").write_bytes(os.urandom(2 * 1024 * 1024))
    (root / "boot" / "grub" / "grub.cfg").write_text("set timeout=5\n")
    with open(root / "live" / "filesystem.squashfs", "wb") as f:
        f.truncate(SQUASHFS_SIZE)
    (data / "secret.txt").write_text("fuori dalla radice\n")
    # Links planted in the boot root: out of it (relative, absolute, a
    # folder) and one that stays inside.
    (root / "boot" / "escape").symlink_to("../../secret.txt")
    (root / "boot" / "abs-escape").symlink_to(data / "secret.txt")
    (base / "outside").mkdir()
    (base / "outside" / "x").write_text("fuori dalla radice\n")
    (root / "live" / "outdir").symlink_to(base / "outside")
    (root / "boot" / "kernel-link").symlink_to("vmlinuz")

    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ProgramData": str(base / "pd")}
    proc = srv.start([velmio_path(), "--console", "--data-dir", str(data)], env=env)
    netns.wait_until(lambda: "Console di Gestione" in proc.stderr() or not proc.running(), 30,
                     what="server ready")
    assert proc.running(), proc.stderr()
    yield Server(srv, srv_ip, ws, ws_ip, data, proc)
    proc.stop()


def count(s, text):
    return sum(text in e for e in s.events())


def test_kernel_download_logged_once_per_start(server):
    line = f"HTTP invio rapido boot/vmlinuz (3 MiB) a {server.ws_ip}"
    status, head, body = server.curl(server.url("/boot/vmlinuz"))
    assert status == 200
    assert body == (server.data / "pxeroot" / "boot" / "vmlinuz").read_bytes()
    server.wait_event(line)

    status, head, body = server.curl("-r", "1048576-", server.url("/boot/vmlinuz"))
    assert status == 206
    assert f"Content-Range: bytes 1048576-{KERNEL_SIZE - 1}/{KERNEL_SIZE}" in head
    assert len(body) == KERNEL_SIZE - 1048576
    status, _, _ = server.curl("-I", server.url("/boot/vmlinuz"))
    assert status == 200
    assert count(server, line) == 1


def test_root_image_size_and_head(server):
    status, head, body = server.curl("-I", server.url("/live/filesystem.squashfs"))
    assert status == 200
    assert f"Content-Length: {SQUASHFS_SIZE}" in head
    assert "Last-Modified:" in head and "Accept-Ranges: bytes" in head
    assert count(server, "filesystem.squashfs") == 0

    status, _, body = server.curl("-r", "0-65535", server.url("/live/filesystem.squashfs"))
    assert status == 206 and body == bytes(65536)
    server.wait_event(f"HTTP invio immagine filesystem.squashfs (700 MiB) a {server.ws_ip}")


@pytest.mark.parametrize("path", [
    "/boot/", "/boot/grub", "/boot/grub/", "/live/nothing", "/boot/..%5c..%5csecret.txt",
    "/boot/escape", "/boot/abs-escape", "/live/outdir/x", "/boot/vmlinuz%00.html", "/boot/vmlinuz%00",
])
def test_directories_missing_and_escapes_are_404(server, path):
    status, _, body = server.curl("--path-as-is", server.url(path))
    assert status == 404, path
    assert body == b"404 page not found\n"


def test_link_that_stays_inside_the_root_is_served(server):
    status, _, body = server.curl(server.url("/boot/kernel-link"))
    assert status == 200
    assert body == (server.data / "pxeroot" / "boot" / "vmlinuz").read_bytes()


@pytest.mark.parametrize("path", [
    "/boot/../../secret.txt", "/boot/%2e%2e/%2e%2e/secret.txt", "/live/..%2f..%2fsecret.txt",
])
def test_dot_segments_never_leave_the_root(server, path):
    # The router sends non-canonical paths to their cleaned form; following
    # that never reaches a file above the boot root.
    status, head, body = server.curl("--path-as-is", "-L", server.url(path))
    assert " 301 " in head and status in (301, 404)
    assert b"fuori" not in body


def recv_all(sock):
    chunks = []
    while True:
        b = sock.recv(1 << 16)
        if not b:
            return b"".join(chunks)
        chunks.append(b)


def split_reply(raw):
    head, _, body = raw.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        fields[k.strip().lower()] = v.strip()
    return lines[0], fields, body


def read_reply(sock):
    """One reply with a Content-Length from a kept-alive connection."""
    buf = b""
    while b"\r\n\r\n" not in buf:
        b = sock.recv(4096)
        assert b, "connection closed before the header"
        buf += b
    status, fields, body = split_reply(buf)
    n = int(fields["content-length"])
    while len(body) < n:
        b = sock.recv(1 << 16)
        assert b, "connection closed mid-body"
        body += b
    return status, fields, body


RAW_CLIENT = r"""
import socket, sys
host, port, req = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode().decode("unicode_escape").encode("latin-1")
s = socket.create_connection((host, port), timeout=20)
s.sendall(req)
if len(sys.argv) > 4:
    s.sendall(sys.argv[4].encode().decode("unicode_escape").encode("latin-1"))
out = []
while True:
    b = s.recv(65536)
    if not b:
        break
    out.append(b)
sys.stdout.buffer.write(b"".join(out))
"""


def raw(server, port, *requests):
    res = server.ws.run(["/usr/bin/python3", "-c", RAW_CLIENT, server.ip, str(port), *requests],
                        timeout=60, text=False)
    return res.stdout


def test_lpxelinux_style_http10_request(server):
    cookie = "; ".join(f"_Syslinux_{k}={v}" for k, v in [
        ("ip", f"{server.ws_ip}:{server.ip}:{server.ip}:255.255.255.0"),
        ("BOOTIF", "01-" + MAC.lower().replace(":", "-")),
        ("SYSUUID", "4c4c4544-0042-3610-8031-b4c04f564432"),
        ("CPU", "6PXL"), ("SYSVENDOR", "Dell Inc."), ("SYSPRODUCT", "OptiPlex 3020"),
    ] * 8)
    req = (f"GET /boot/vmlinuz HTTP/1.0\\r\\nHost: {server.ip}:{HTTP_PORT}\\r\\nUser-Agent: Syslinux/6.04\\r\\n"
           f"Connection: close\\r\\nCookie: {cookie}\\r\\n\\r\\n")
    status, fields, body = split_reply(raw(server, HTTP_PORT, req))
    assert status.split(" ")[1] == "200", status
    assert int(fields["content-length"]) == KERNEL_SIZE
    assert body == (server.data / "pxeroot" / "boot" / "vmlinuz").read_bytes()


def test_grub_style_http11_on_port_80(server):
    netns.wait_until(lambda: server.srv.listening(80, proto="tcp"), 10, what="port 80")
    # Host without a port, as GRUB writes it; two requests on one connection,
    # the second one a range as GRUB asks for when it seeks.
    first = f"GET /boot/initrd.img HTTP/1.1\\r\\nHost: {server.ip}\\r\\nUser-Agent: GRUB 2.06\\r\\n\\r\\n"
    second = (f"GET /boot/initrd.img HTTP/1.1\\r\\nHost: {server.ip}\\r\\nUser-Agent: GRUB 2.06\\r\\n"
              f"Range: bytes=1000-\\r\\nConnection: close\\r\\n\\r\\n")
    out = raw(server, 80, first, second)
    want = (server.data / "pxeroot" / "boot" / "initrd.img").read_bytes()
    status, fields, rest = split_reply(out)
    assert status.split(" ")[1] == "200", status
    n = int(fields["content-length"])
    assert rest[:n] == want
    status2, fields2, body2 = split_reply(rest[n:])
    assert status2.split(" ")[1] == "206", status2
    assert body2 == want[1000:]


# Run on the workstation: many kiosks at once, more than the server has
# handler threads, each checking on its reply that config.json already
# holds its contact (a reply comes only once the contact is durable).
CONCURRENT_KIOSKS = r"""
import gzip, http.client, json, sys, threading
host, port, path, n = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
bad = []
def kiosk(i):
    mac = "02:00:00:00:%02X:%02X" % (i // 256, i % 256)
    c = http.client.HTTPConnection(host, port, timeout=60)
    c.request("GET", "/api/v1/client-config?mac=" + mac, headers={"Accept-Encoding": "gzip"})
    r = c.getresponse()
    body = r.read()
    if r.getheader("Content-Encoding") == "gzip":
        body = gzip.decompress(body)
    if r.status != 200 or not json.loads(body)["ok"]:
        bad.append((mac, r.status))
    elif mac not in json.load(open(path))["clients"]:
        bad.append((mac, "not in config.json at the reply"))
threads = [threading.Thread(target=kiosk, args=(i,)) for i in range(n)]
for t in threads: t.start()
for t in threads: t.join()
print(json.dumps(bad))
"""


def test_concurrent_kiosks_are_answered_once_their_contact_is_durable(server):
    res = server.ws.run(["/usr/bin/python3", "-c", CONCURRENT_KIOSKS, server.ip, str(HTTP_PORT),
                         str(server.data / "config.json"), "200"], timeout=120, check=False)
    assert res.returncode == 0, res.stderr
    assert json.loads(res.stdout) == []


def test_client_config_api(server):
    status, head, body = server.curl(server.url(f"/api/v1/client-config?mac={MAC.replace(':', '-')}&boot=1"
                                                f"&ver=2.4&hostname=aula-7"))
    assert status == 200
    assert "Content-Type: application/json; charset=utf-8" in head
    reply = json.loads(body)
    assert sorted(reply) == ["config", "ok", "revision"] and reply["ok"] is True
    assert len(reply["config"]) == 30
    server.wait_event(f"Configurazione consegnata al PC {MAC} ({server.ws_ip}) -> Server RDP: "
                      f"(maschera libera) [it/it]")
    rec = json.loads((server.data / "config.json").read_text())["clients"][MAC]
    assert rec["last_ip"] == server.ws_ip and rec["boot_count"] >= 1 and rec["last_version"] == "2.4"

    status, _, body = server.curl(server.url("/api/v1/client-last-login"))
    assert status == 405 and body == b'{"ok":false}\n'
    status, _, body = server.curl("-X", "POST", "--data-binary", "x", server.url("/api/v1/client-last-login"))
    assert status == 400 and json.loads(body) == {"ok": False, "error": "JSON non valido"}
    login = json.dumps({"mac": MAC.lower(), "server": "rds1", "domain": "SCUOLA", "user": "mario"})
    status, _, body = server.curl("-X", "POST", "-H", "Content-Type: application/json", "--data-binary", login,
                                  server.url("/api/v1/client-last-login"))
    assert status == 200 and json.loads(body) == {"ok": True}
    server.wait_event(f"Memorizzato ultimo accesso per {MAC}: mario @ rds1")

    status, head, body = server.curl(server.url(f"/velmio.conf?mac={MAC}"))
    assert status == 200 and "Content-Type: text/plain; charset=utf-8" in head
    lines = body.decode().splitlines()
    assert len(lines) == 28 and lines[0] == "[kiosk]"
    assert "default_server = rds1" in lines and "default_user = mario" in lines
    status, _, body = server.curl(server.url("/rdp-kiosk.conf"))
    assert status == 200 and "default_server = " in body.decode().splitlines()


def test_healthz_and_unknown_route(server):
    status, _, body = server.curl(server.url("/healthz"))
    assert status == 200 and body == b"ok\n"
    status, _, body = server.curl(server.url("/nothing"))
    assert status == 404
