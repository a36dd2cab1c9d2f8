"""Backups of large inventories: what the server exports it restores, and
a body over the restore limit is refused before anything changes."""
import json

import pytest

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from test_console import read_http_reply
from test_release_check import start_server

PROFILE = {"title": "Postazione Velmio", "subtitle": "Aula", "default_server": "rds01.scuola.local",
           "default_domain": "SCUOLA", "default_user": "", "language": "it", "keyboard_layout": "it",
           "allow_user_lang_change": True, "enable_usb_drives": True, "enable_audio": True,
           "sink_volume": 80, "source_volume": 70, "extra_freerdp_args": "/cert:ignore /sound:sys:pulse"}


def dechunked(hdrs, body):
    if hdrs.get("transfer-encoding") != ["chunked"]:
        return body
    parts, pos = [], 0
    while True:
        eol = body.index(b"\r\n", pos)
        size = int(body[pos:eol].split(b";")[0], 16)
        if size == 0:
            return b"".join(parts)
        parts.append(body[eol + 2:eol + 2 + size])
        pos = eol + 2 + size + 2


def inventory(n):
    clients = {}
    for i in range(n):
        mac = "02:00:00:%02X:%02X:%02X" % ((i >> 16) & 255, (i >> 8) & 255, i & 255)
        clients[mac] = {"mac": mac, "name": f"Postazione {i}", "group": f"Aula {i % 10}", "hostname": f"pc-{i}",
                        "notes": "piano terra", "pxe_mode": "inherit", "use_custom_config": i % 3 == 0,
                        "custom": PROFILE, "last_ip": "10.%d.%d.%d" % ((i >> 16) & 255, (i >> 8) & 255, i & 255),
                        "last_seen": "2026-12-01T08:00:00Z", "boot_count": i % 50}
    return {"settings": {"http_port": 8080, "admin_port": 8090}, "global": PROFILE, "clients": clients}


@pytest.mark.parametrize("n", [10_000, 30_000])
def test_exported_backup_of_a_large_inventory_restores(netns_topology, tmp_path, n):
    data = tmp_path / "data"
    data.mkdir()
    (data / "config.json").write_text(json.dumps(inventory(n)))
    c = start_server(netns_topology.namespace("bk"), tmp_path)
    status, hdrs, body = c.request("GET", "/api/admin/backup", timeout=60)
    body = dechunked(hdrs, body)
    assert status == 200 and len(body) > 4 << 20
    status, _, reply = c.request("POST", "/api/admin/restore", body, {"Content-Type": "application/json"},
                                 timeout=120)
    assert status == 200, reply[:200]
    assert json.loads(reply) == {"ok": True, "clients_restored": n}
    cfg = json.loads((data / "config.json").read_text())
    assert len(cfg["clients"]) == n


def test_body_over_the_limit_is_refused_and_changes_nothing(netns_topology, tmp_path):
    c = start_server(netns_topology.namespace("bkmax"), tmp_path)
    before = (c.data_dir / "config.json").read_bytes()
    s = c.connect()
    s.sendall(b"POST /api/admin/restore HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
              b"Content-Type: application/json\r\nContent-Length: %d\r\n\r\n{" % (300 << 20))
    status, _, rest = read_http_reply(s)
    assert status == 400
    assert json.loads(rest) == {"ok": False, "error": "File di backup troppo grande (oltre 256 MiB)"}
    assert (c.data_dir / "config.json").read_bytes() == before
