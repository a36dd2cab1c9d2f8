"""A simulated workstation boots from the real server, end to end, inside
network namespaces: PXE DISCOVER -> OFFER naming lpxelinux.0 -> TFTP of the
boot loader and of its generated menu -> HTTP of the kernel and initrd the
menu names -> the kiosk's configuration call at the rdp.mgmt= address ->
the workstation recorded in config.json."""
import json
import os
import re
import struct
import socket

import pytest

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from conftest import velmio_path
from iso_fixture import fixture_iso

HERE = os.path.dirname(os.path.abspath(__file__))
PXE_CLIENT = os.path.join(HERE, "pxe_client.py")
PY = "/usr/bin/python3"
MAC = "52:54:00:12:34:56"
BIOS_VC = "PXEClient:Arch:00000:UNDI:002001"


def discover(mac, xid):
    hdr = struct.pack("!BBBBIHH4s4s4s4s16s64s128s4s", 1, 1, 6, 0, xid, 0, 0x8000, bytes(4), bytes(4),
                      bytes(4), bytes(4), bytes.fromhex(mac.replace(":", "")).ljust(16, b"\0"), b"", b"",
                      bytes.fromhex("63825363"))
    opts = [(53, b"\x01"), (93, b"\x00\x00"), (97, b"\x00" + bytes(range(16))), (77, b"iPXE"),
            (60, BIOS_VC.encode())]
    return (hdr + b"".join(bytes([c, len(v)]) + v for c, v in opts) + b"\xff").hex()


@pytest.fixture(scope="module")
def image():
    return fixture_iso()


def test_workstation_boots_end_to_end(netns_topology, tmp_path, image):
    lan = netns_topology.lan(["srv", "ws"], subnet="10.79.0.0/24")
    srv, srv_ip = lan["srv"]
    ws, _ = lan["ws"]
    ws.ip("link", "set", "eth0", "address", MAC)

    data = tmp_path / "data"
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ProgramData": str(tmp_path / "pd")}
    srv.run([velmio_path(), "-extract-iso", image, "-data-dir", str(data)], timeout=120)
    proc = srv.start([velmio_path(), "--console", "--data-dir", str(data)], env=env)
    netns.wait_until(lambda: "Console di Gestione" in proc.stderr() or not proc.running(), 30,
                     what="server ready")
    assert proc.running(), proc.stderr()

    # 1. PXE: the OFFER names the BIOS boot loader and this server.
    job = {"iface": "eth0", "sends": [{"l2": True, "payload": discover(MAC, 0x1234), "mac": MAC}],
           "listen_ms": 1500}
    out = ws.run([PY, PXE_CLIENT, json.dumps(job)], timeout=60).stdout
    replies = json.loads(out.strip().splitlines()[-1])["replies"]
    offers = [r for r in replies if r["xid"] == 0x1234 and r["op"] == 2]
    assert offers, f"no OFFER: {replies}\n{proc.stderr()}"
    assert offers[0]["file"] == "lpxelinux.0" and offers[0]["siaddr"] == srv_ip

    # 2-3. TFTP: the boot loader, then the per-workstation menu.
    work = tmp_path / "ws"
    work.mkdir()
    menu_name = "pxelinux.cfg/01-" + MAC.replace(":", "-").lower()
    ws.run(f"cd {work} && tftp -m binary {srv_ip} -c get lpxelinux.0 && "
           f"tftp -m binary {srv_ip} -c get {menu_name} menu.cfg", timeout=60)
    assert (work / "lpxelinux.0").read_bytes() == (data / "pxeroot" / "lpxelinux.0").read_bytes()
    menu = (work / "menu.cfg").read_text()

    # 4. The kernel and initrd named by the default entry, over HTTP.
    default = re.search(r"^DEFAULT (\S+)", menu, re.M).group(1)
    entry = menu.split(f"LABEL {default}\n", 1)[1].split("\nLABEL ", 1)[0]
    kernel = re.search(r"KERNEL (\S+)", entry).group(1)
    initrd = re.search(r"INITRD (\S+)", entry).group(1)
    assert kernel.startswith(f"http://{srv_ip}:") and initrd.startswith(f"http://{srv_ip}:")
    for url, local in ((kernel, "boot/vmlinuz"), (initrd, "boot/initrd.img")):
        ws.run(["curl", "-sf", "-o", str(work / "dl"), url], timeout=60)
        assert (work / "dl").read_bytes() == (data / "pxeroot" / local).read_bytes()

    # 5. The kiosk's configuration call at the management address.
    mgmt = re.search(r"rdp\.mgmt=(\S+)", entry).group(1)
    got = ws.run(["curl", "-sf", f"{mgmt}/api/v1/client-config?mac={MAC}&boot=1"], timeout=30).stdout
    reply = json.loads(got)
    assert reply["ok"] is True

    cfg = json.loads((data / "config.json").read_text())
    rec = cfg["clients"][MAC.upper()]
    assert rec["boot_count"] == 2
    assert rec["last_arch"] == "Legacy BIOS"

    proc.send_signal(15)
    assert proc.wait(15) == 0
