"""The release check against a stand-in manifest server and a name server
that never answers, with the server started as a site runs it (in a
network namespace, the manifest address given on the command line)."""
import json
import os
import socket
import time

import pytest

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from conftest import velmio_path
from test_console import PORT, Console

STUB_PORT = 8711

# A manifest server that answers with whatever manifest.json holds now and
# records each request's headers, one JSON line per request.
STUB = r"""
import http.server, json, sys
root = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(root + "/requests.log", "a") as f:
            f.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\n")
        body = open(root + "/manifest.json", "rb").read()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *a):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[2])), H).serve_forever()
"""

# Swallows every DNS query on 127.0.0.1:53 and never answers.
SILENT_DNS = r"""
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 53))
while True:
    s.recv(4096)
"""


def start_server(ns, tmp_path, *flags, resolv=None):
    data = tmp_path / "data"
    data.mkdir(exist_ok=True)
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ProgramData": str(tmp_path / "pd")}
    argv = [velmio_path(), "--console", "--data-dir", str(data), *flags]
    if resolv:
        # The server's own view of /etc/resolv.conf, in a mount namespace
        # of its own.
        argv = ["unshare", "-m", "sh", "-c", f'mount --bind "$0" /etc/resolv.conf && exec "$@"', str(resolv), *argv]
    proc = ns.start(argv, env=env)
    ns.wait_listening(PORT, proto="tcp", timeout=20, proc=proc)
    netns.wait_until(lambda: "Console di Gestione" in proc.stderr(), 20, what="console ready event")
    return Console(ns, proc, data)


def start_stub(ns, tmp_path, manifest):
    """The stand-in manifest server in ns; returns its folder."""
    root = tmp_path / "stub"
    root.mkdir()
    (root / "manifest.json").write_text(json.dumps(manifest))
    (root / "stub.py").write_text(STUB)
    ns.start(["/usr/bin/python3", str(root / "stub.py"), str(root), str(STUB_PORT)])
    ns.wait_listening(STUB_PORT, proto="tcp", timeout=10)
    return root


def requests_seen(root):
    log = root / "requests.log"
    return [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []


def test_manifest_cases_and_request_headers(netns_topology, tmp_path):
    ns = netns_topology.namespace("rel")
    root = start_stub(ns, tmp_path, {"version": "1"})
    c = start_server(ns, tmp_path, "-release-manifest-url", f"http://127.0.0.1:{STUB_PORT}/version.json",
                     "-release-download-url", "http://downloads.example/velmio/")

    cases = [
        # manifest, latest server, latest os, server update, os update
        ({"version": "9999999999", "server": {"version": "9999999999"}, "os": {"version": "2601010000"}},
         "9999999999", "2601010000", True, True),
        ({"version": "1000"}, "1000", "1000", False, True),
        ({"server": {"version": "77"}}, "77", "77", False, True),
    ]
    for manifest, server, os_version, server_update, os_update in cases:
        (root / "manifest.json").write_text(json.dumps(manifest))
        status, _, reply = c.json("POST", "/api/admin/check-updates")
        assert status == 200 and reply["ok"] is True
        assert (reply["latest_server_version"], reply["latest_os_version"]) == (server, os_version), manifest
        assert reply["server_update_available"] is server_update
        assert reply["latest_release_url"] == "http://downloads.example/velmio/"

    # Not a manifest: what was known stays.
    for bad in ["[1,2]", '{"version": 5}', "not json"]:
        (root / "manifest.json").write_text(bad)
        _, _, reply = c.json("POST", "/api/admin/check-updates")
        assert reply["latest_server_version"] == "77", bad

    seen = requests_seen(root)
    assert seen and all(r["path"] == "/version.json" for r in seen)
    for r in seen:
        assert r["headers"]["Accept"] == "application/json"
        assert r["headers"]["User-Agent"].startswith("VelmioServer/")


def test_off_makes_no_request(netns_topology, tmp_path):
    ns = netns_topology.namespace("reloff")
    root = start_stub(ns, tmp_path, {"version": "9999999999"})
    c = start_server(ns, tmp_path, "-release-manifest-url", "off")
    status, _, reply = c.json("POST", "/api/admin/check-updates")
    assert status == 200 and reply["ok"] is True and reply["latest_server_version"] == ""
    status, _, state = c.json("GET", "/api/admin/state")
    assert status == 200 and state["server_update_available"] is False
    assert requests_seen(root) == []


def test_check_is_bounded_when_names_never_resolve_and_stop_does_not_wait(netns_topology, tmp_path):
    ns = netns_topology.namespace("reldns")
    (tmp_path / "dns.py").write_text(SILENT_DNS)
    ns.start(["/usr/bin/python3", str(tmp_path / "dns.py")])
    ns.wait_listening(53, proto="udp", timeout=10)
    resolv = tmp_path / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:3\n")
    c = start_server(ns, tmp_path, "-release-manifest-url", "https://manifest.never-answers.test/version.json",
                     resolv=resolv)

    t = time.monotonic()
    status, _, reply = c.json("POST", "/api/admin/check-updates")
    took = time.monotonic() - t
    assert status == 200 and reply["ok"] is True
    assert took < 6, f"check-updates took {took:.1f} s"

    # A stop while a check waits on the name server is obeyed at once.
    s = c.connect()
    s.sendall(f"POST /api/admin/check-updates HTTP/1.1\r\nHost: localhost:{PORT}\r\nContent-Length: 0\r\n\r\n".encode())
    time.sleep(1)
    t = time.monotonic()
    c.proc.send_signal(15)
    assert c.proc.wait(timeout=10) == 0
    assert time.monotonic() - t < 5
    s.close()
