"""Wake-on-LAN from the console's group action, end to end: the server runs
in a namespace with a veth link to a peer namespace that listens on UDP 9,
and the peer checks every magic packet that arrives and the address it was
sent to. Nothing leaves the namespaces."""
import socket
import struct

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from test_console import start_console

IP_PKTINFO = 8  # Linux; not exported by Python's socket module
MACS = ["02:00:00:00:00:0A", "02:00:00:00:00:0B"]


def magic(mac):
    return b"\xff" * 6 + bytes.fromhex(mac.replace(":", "")) * 16


def open_listener(ns):
    with ns.entered():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.setsockopt(socket.IPPROTO_IP, IP_PKTINFO, 1)
    s.bind(("0.0.0.0", 9))
    return s


def drain(s, wait=1.0):
    """(payload, destination address) of every datagram until a quiet spell."""
    s.settimeout(wait)
    got = []
    while True:
        try:
            data, anc, _, _ = s.recvmsg(2048, socket.CMSG_SPACE(12))
        except socket.timeout:
            return got
        dst = None
        for level, kind, blob in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                dst = socket.inet_ntoa(blob[8:12])
        got.append((data, dst))


def test_group_wake_reaches_the_attached_subnet(netns_topology, tmp_path):
    t = netns_topology
    c = start_console(t, tmp_path)
    peer = t.namespace("peer")
    s_if, _ = t.veth(c.ns, peer, addr_a="10.78.0.1/24", addr_b="10.78.0.2/24")
    c.ns.ip("route", "add", "default", "dev", s_if)
    # A second network of the server: its directed broadcast must not reach the peer.
    c.ns.dummy("wol0", "10.79.5.1/24")
    rx = open_listener(peer)
    try:
        for mac in MACS:
            status, _, reply = c.json("POST", "/api/admin/client", {"mac": mac.lower(), "name": "PC", "group": "Aula 3"})
            assert (status, reply) == (200, {"ok": True})
        status, _, reply = c.json("POST", "/api/admin/group-action", {"group": " aula 3 ", "action": " WOL "})
        assert (status, reply) == (200, {"ok": True, "affected": 2, "total": 2})

        got = drain(rx)
        assert sorted(got) == sorted((magic(m), d) for m in MACS for d in ("255.255.255.255", "10.78.0.255"))

        # With every link down only the limited broadcast is left, and it
        # has no route: nothing is sent and nobody counts as reached.
        c.ns.ip("link", "set", s_if, "down")
        c.ns.ip("link", "set", "wol0", "down")
        status, _, reply = c.json("POST", "/api/admin/group-action", {"group": "Aula 3", "action": "wol"})
        assert (status, reply) == (200, {"ok": True, "affected": 0, "total": 2})
        assert drain(rx, 0.3) == []
        assert c.proc.running()
    finally:
        rx.close()


def test_usb_conf_download_names_the_chosen_server(netns_topology, tmp_path):
    c = start_console(netns_topology, tmp_path)
    status, _, reply = c.json("POST", "/api/admin/global-config",
                              {"title": "Aula Magna", "language": "fr", "keyboard_layout": "fr"})
    assert (status, reply) == (200, {"ok": True})
    status, hdrs, body = c.request("GET", "/api/admin/export-usb-conf?kbd=de&server_ip=10.78.0.1")
    assert status == 200
    assert hdrs["content-disposition"] == ['attachment; filename="velmio.conf"']
    text = body.decode()
    assert text.startswith("# Velmio OS \u2014 USB Configuration (copy to root of USB drive)\n[kiosk]\n"
                           "mgmt_server = http://10.78.0.1:8080\nlanguage = fr\nkeyboard_layout = de\n")
    assert "\ntitle = Aula Magna\n" in text and text.endswith("\nextra_freerdp_args = \n")
