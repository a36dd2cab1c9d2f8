"""The preconfigured USB ISO download of the real server: the fixture OS
image (with its 16 KiB configuration slot) dropped into isos/active.iso is
streamed to curl, over plain HTTP and HTTPS, unchanged except for the slot."""
import shutil
import socket
import time

import netns
from iso_fixture import fixture_iso
from netns import netns_topology  # noqa: F401  (pytest fixture)
from test_console import PORT, start_console

MARKER = b"#VELMIO_PRECONF_SLOT_V1\n"
SLOT = 16384
QUERY = "lang=de&kbd=de&server_ip=10.1.2.3"
NOT_FOUND = "Nessuna immagine ISO compatibile disponibile sul server: carica prima una ISO Velmio recente.\n"


def usb_iso_ready(c):
    status, _, reply = c.json("GET", "/api/admin/state")
    assert status == 200
    return reply["services"]["usb_iso_ready"]


def curl(c, tmp_path, scheme, path):
    """Downloads with curl inside the namespace: (status, headers, body)."""
    head, out = tmp_path / f"{scheme}.head", tmp_path / f"{scheme}.body"
    c.ns.run(["curl", "-sk", "-D", str(head), "-o", str(out), f"{scheme}://127.0.0.1:{PORT}{path}"], timeout=60)
    lines = head.read_bytes().decode("latin-1").split("\r\n")
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        if k:
            hdrs[k.strip().lower()] = v.strip()
    return int(lines[0].split()[1]), hdrs, out.read_bytes()


def test_usb_iso_download(netns_topology, tmp_path):
    src_iso = fixture_iso()
    c = start_console(netns_topology, tmp_path, {"active_iso_version": "2612201200"})

    assert usb_iso_ready(c) is False
    status, hdrs, body = curl(c, tmp_path, "http", "/api/admin/export-usb-iso?" + QUERY)
    assert (status, body.decode()) == (404, NOT_FOUND)
    assert hdrs["content-type"] == "text/plain; charset=utf-8"

    shutil.copyfile(src_iso, c.data_dir / "isos" / "active.iso")
    assert usb_iso_ready(c) is True
    source = (c.data_dir / "isos" / "active.iso").read_bytes()
    off = source.find(MARKER)
    assert off > 0 and source.find(MARKER, off + 1) == -1

    _, _, conf = c.request("GET", "/api/admin/export-usb-conf?" + QUERY)
    assert conf.startswith(b"# Velmio OS") and b"\nmgmt_server = http://10.1.2.3:8080\nlanguage = de\n" in conf
    want_slot = MARKER + conf + b" " * (SLOT - 1 - len(MARKER) - len(conf)) + b"\n"

    for scheme in ("http", "https"):  # sendfile, and the copy through TLS
        status, hdrs, body = curl(c, tmp_path, scheme, "/api/admin/export-usb-iso?" + QUERY)
        assert status == 200, scheme
        assert hdrs["content-type"] == "application/octet-stream"
        assert hdrs["content-disposition"] == 'attachment; filename="velmio-os-2612201200-usb.iso"'
        assert hdrs["content-length"] == str(len(source))
        assert len(body) == len(source), scheme
        assert body[:off] == source[:off], scheme
        assert body[off + SLOT:] == source[off + SLOT:], scheme
        assert body[off:off + SLOT] == want_slot, scheme
    assert (c.data_dir / "isos" / "active.iso").read_bytes() == source
    assert "Errore durante export ISO USB preconfigurata" not in c.proc.stderr()

    # A browser that goes away mid-download: the server notes it and serves on.
    with c.ns.entered():
        s = socket.create_connection(("127.0.0.1", PORT), timeout=10)
    s.sendall(f"GET /api/admin/export-usb-iso?{QUERY} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
    assert s.recv(4096).startswith(b"HTTP/1.1 200")
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    s.close()
    netns.wait_until(lambda: "Errore durante export ISO USB preconfigurata: " in c.proc.stderr(), 10,
                     what="warn event of the broken download")
    time.sleep(0.2)
    assert c.proc.running()
    assert usb_iso_ready(c) is True
