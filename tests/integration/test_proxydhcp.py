"""ProxyDHCP of the velmio-server binary (run as users run it, on ports 67
and 4011) against crafted PXE firmware requests, inside network
namespaces: a server with two LAN adapters on two switched segments, one
client on each, and a relay agent on the second segment. The server's
state and its restarts go through the console API on its own loopback.

    sw:  br0 (LAN A)            br1 (LAN B)
    srv: lana 10.71.1.1/24      lanb 10.71.2.1/24
    cla: eth0 10.71.1.50/24     clb: eth0 10.71.2.50/24
                                rly: eth0 10.71.2.2/24
"""

import collections
import json
import os
import re
import socket
import struct

import pytest

import netns
from conftest import base_env, velmio_path
from netns import wait_until

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "pxe_client.py")
PY = "/usr/bin/python3"

SRV_A, SRV_B = "10.71.1.1", "10.71.2.1"
CLI_A, CLI_B, RELAY = "10.71.1.50", "10.71.2.50", "10.71.2.2"
READY_FILES = ["boot/vmlinuz", "boot/initrd.img", "live/filesystem.squashfs",
               "lpxelinux.0", "ldlinux.c32", "bootx64.efi"]
UEFI_VC = "PXEClient:Arch:00007:UNDI:003016"
_xid = [0x5000]


def next_xid():
    _xid[0] += 1
    return _xid[0]


def mac_bytes(mac):
    return bytes(int(x, 16) for x in mac.split(":"))


def dhcp(msgtype, mac, xid, vendor=UEFI_VC, arch=None, ciaddr="0.0.0.0",
         giaddr="0.0.0.0", flags=0x8000, server_id=None, client_id=None, extra=()):
    """A BOOTREQUEST as PXE firmware sends it; the vendor class comes last."""
    hdr = struct.pack("!BBBBIHH4s4s4s4s16s64s128s4s", 1, 1, 6, 0, xid, 0, flags,
                      socket.inet_aton(ciaddr), bytes(4), bytes(4), socket.inet_aton(giaddr),
                      mac_bytes(mac).ljust(16, b"\0"), b"", b"", bytes.fromhex("63825363"))
    opts = [(53, bytes([msgtype]))]
    if server_id:
        opts.append((54, socket.inet_aton(server_id)))
    if arch is not None:
        opts.append((93, struct.pack("!H", arch)))
    if client_id is not None:
        opts.append((97, client_id))
    opts.extend(extra)
    if vendor is not None:
        opts.append((60, vendor.encode()))
    body = b"".join(bytes([c, len(v)]) + v for c, v in opts)
    return (hdr + body + b"\xff").hex()


def l2(payload, mac, delay_ms=0):
    return {"l2": True, "payload": payload, "mac": mac, "delay_ms": delay_ms}


def udp(payload, src, sport, dst, dport, delay_ms=0):
    return {"payload": payload, "src": src, "sport": sport, "dst": dst, "dport": dport,
            "delay_ms": delay_ms}


def client_run(ns, sends=(), listen_ms=700, noise=None, timeout=60, burst=False):
    """Runs one client job; returns (replies, send times in ms)."""
    job = {"iface": "eth0", "sends": list(sends), "listen_ms": listen_ms, "burst": burst}
    if noise:
        job["noise"] = noise
    res = ns.run([PY, CLIENT, json.dumps(job)], timeout=timeout)
    out = json.loads(res.stdout.strip().splitlines()[-1])
    return out["replies"], out["sent_ms"]


def client_job(ns, sends=(), listen_ms=700, noise=None, timeout=60, burst=False):
    return client_run(ns, sends, listen_ms, noise, timeout, burst)[0]


def start_listener(ns, listen_ms):
    """A capture in the background (for 'nothing reached the other LAN')."""
    p = ns.start([PY, CLIENT, json.dumps({"iface": "eth0", "listen_ms": listen_ms})])
    wait_until(lambda: "listening" in p.stderr(), 15, what="capture started")
    return p


def listener_result(p):
    p.wait(timeout=30)
    return json.loads(p.stdout().strip().splitlines()[-1])["replies"]


def opt_text(reply, code):
    return bytes.fromhex(reply["options"][str(code)]).decode("latin-1")


@pytest.fixture(scope="module")
def lab():
    netns.skip_unless_root_netns()
    with netns.Topology() as t:
        sw = t.namespace("sw")
        sw.bridge("br0")
        sw.bridge("br1")
        srv = t.namespace("srv")
        cla, clb, rly = t.namespace("cla"), t.namespace("clb"), t.namespace("rly")
        for ns, ifname, addr, br, port in (
                (srv, "lana", SRV_A + "/24", "br0", "pa"),
                (srv, "lanb", SRV_B + "/24", "br1", "pb"),
                (cla, "eth0", CLI_A + "/24", "br0", "pc"),
                (clb, "eth0", CLI_B + "/24", "br1", "pd"),
                (rly, "eth0", RELAY + "/24", "br1", "pe")):
            t.veth(ns, sw, name_a=ifname, name_b=port, addr_a=addr)
            sw.attach(port, br)
        yield {"t": t, "srv": srv, "cla": cla, "clb": clb, "rly": rly}


def make_data_dir(tmp_path, ready=True, settings=None):
    d = tmp_path / "data"
    (d / "pxeroot").mkdir(parents=True)
    if ready:
        for rel in READY_FILES:
            f = d / "pxeroot" / rel
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_bytes(b"x" * 16)
    if settings:
        # A settings object read from disk enables only what it names.
        (d / "config.json").write_text(json.dumps({"settings": {"enable_proxy_dhcp": True, **settings}}))
    return d


class Server:
    """velmio-server -console on data_dir inside ns; its console listens on
    8090 in that namespace only."""

    def __init__(self, ns, data_dir):
        self.ns, self.data_dir = ns, data_dir
        program_data = data_dir.parent / "programdata"
        program_data.mkdir(exist_ok=True)
        env = base_env(program_data)
        self.proc = ns.start([velmio_path(), "-console", "-data-dir", str(data_dir)], env=env)
        wait_until(self._ready, 30, what="server ready")
        self.first_status = self.status()

    def _ready(self):
        if not self.proc.running():
            raise RuntimeError(f"server exited: {self.proc.stderr()}")
        return "Console di Gestione" in self.proc.stderr()

    def _api(self, path, body=None):
        cmd = ["curl", "-sS", "--max-time", "20", f"http://127.0.0.1:8090{path}"]
        if body is not None:
            cmd += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(body)]
        return json.loads(self.ns.run(cmd, timeout=30).stdout)

    def status(self):
        sv = self._api("/api/admin/state")["services"]
        return {"port67_active": sv["dhcp_67_active"], "port4011_active": sv["dhcp_4011_active"],
                "coexist_dhcp": sv["dhcp_coexist"], "last_err": sv["dhcp_error"]}

    def restart(self):
        """Saves the settings unchanged: the server stops and starts again."""
        settings = self._api("/api/admin/state")["settings"]
        assert self._api("/api/admin/settings", {"settings": settings})["ok"] is True
        return self.status()

    def events(self):
        """The event lines the server logged, oldest first."""
        return re.findall(r"^\[\w+\] (.*)$", self.proc.stderr(), re.M)

    def clients(self):
        p = self.data_dir / "config.json"
        try:
            return json.loads(p.read_text()).get("clients", {})
        except (OSError, ValueError):
            return {}

    def wait_client(self, mac, boots=1):
        key = mac.upper()
        return wait_until(lambda: (self.clients().get(key) or {}).get("boot_count", 0) >= boots
                          and self.clients()[key], 10, what=f"{key} in config.json")

    def rss_kb(self):
        for line in open(f"/proc/{self.proc.pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        return 0

    def stop(self):
        assert self.proc.stop(timeout=10) == 0, self.proc.stderr()


@pytest.fixture
def server(lab, tmp_path):
    s = Server(lab["srv"], make_data_dir(tmp_path))
    yield s
    s.stop()


def test_uefi_discover_gets_offer_only_on_its_lan(lab, server):
    st = server.first_status
    assert st["port67_active"] and st["port4011_active"] and not st["coexist_dhcp"], st
    mac, xid = "52:54:00:aa:00:01", next_xid()
    uuid = bytes.fromhex("00") + bytes(range(1, 17))
    other = start_listener(lab["clb"], 1500)
    got = client_job(lab["cla"], [l2(dhcp(1, mac, xid, arch=7, client_id=uuid), mac)])
    replies = [r for r in got if r["xid"] == xid]
    assert sorted(r["dst"] for r in replies) == ["10.71.1.255", "255.255.255.255"], got
    for r in replies:
        assert (r["src"], r["sport"], r["dport"]) == (SRV_A, 67, 68)
        assert r["siaddr"] == SRV_A and r["file"] == "bootx64.efi" and r["sname"] == SRV_A
        assert r["len"] >= 300 and r["cookie"] == "63825363"
        assert r["options"]["53"] == "02"
        assert r["options"]["54"] == socket.inet_aton(SRV_A).hex()
        assert opt_text(r, 66) == SRV_A and opt_text(r, 67) == "bootx64.efi"
        assert opt_text(r, 60) == "PXEClient"
        assert r["options"]["43"] == "060108ff"
        assert r["options"]["97"] == uuid.hex()
    assert [r for r in listener_result(other) if r["xid"] == xid] == []

    rec = server.wait_client(mac)
    assert rec["last_arch"] == "UEFI 64-bit"
    wait_until(lambda: any("PXE UEFI 64-bit rilevato da 52:54:00:AA:00:01 -> inviato bootx64.efi "
                           "da 10.71.1.1 (lana)" in e for e in server.events()), 5, what="event line")
    assert any("ProxyDHCP PXE avviato (UDP 67 + UDP 4011 vincolati alle schede LAN fisiche)" in e
               for e in server.events())


def test_architecture_selects_boot_file(lab, server):
    cases = [  # (option 93, vendor class, boot file)
        (0, UEFI_VC, "lpxelinux.0"),
        (6, UEFI_VC, "bootia32.efi"),
        (11, "PXEClient:Arch:00000:UNDI:002001", "bootx64.efi"),
        (None, "PXEClient:Arch:00006:UNDI:003000", "bootia32.efi"),
        (None, "PXEClient:Arch:00007:UNDI:003000", "bootx64.efi"),
        (None, "PXEClient", "lpxelinux.0"),
    ]
    sends, want = [], {}
    for i, (arch, vc, boot) in enumerate(cases):
        mac, xid = f"52:54:00:ab:00:{i:02x}", next_xid()
        sends.append(l2(dhcp(1, mac, xid, vendor=vc, arch=arch), mac, delay_ms=20))
        want[xid] = boot
    got = client_job(lab["cla"], sends)
    files = {}
    for r in got:
        files.setdefault(r["xid"], set()).add(r["file"])
    assert files == {x: {b} for x, b in want.items()}
    labels = {server.wait_client("52:54:00:ab:00:00")["last_arch"],
              server.wait_client("52:54:00:ab:00:01")["last_arch"]}
    assert labels == {"Legacy BIOS", "UEFI 32-bit"}


def test_request_on_67_answered_only_when_naming_this_server(lab, server):
    mac = "52:54:00:ac:00:01"
    other, mine, addressed = next_xid(), next_xid(), next_xid()
    got = client_job(lab["cla"], [
        l2(dhcp(3, mac, other, arch=7, server_id="10.71.1.254"), mac),
        l2(dhcp(3, mac, mine, arch=7, server_id=SRV_A), mac, delay_ms=20),
        # A client that already has its address and no broadcast flag.
        l2(dhcp(3, mac, addressed, arch=7, server_id=SRV_A, ciaddr=CLI_A, flags=0), mac, delay_ms=20),
    ])
    assert [r for r in got if r["xid"] == other] == []
    acks = [r for r in got if r["xid"] == mine]
    assert sorted(r["dst"] for r in acks) == ["10.71.1.255", "255.255.255.255"], got
    assert all(r["options"]["53"] == "05" and r["src"] == SRV_A for r in acks), got
    unicast = [(r["dst"], r["dport"], r["options"]["53"]) for r in got if r["xid"] == addressed]
    assert unicast == [(CLI_A, 68, "05")], got


def test_request_on_4011_unicast_to_source_port_and_recorded(lab, server):
    ipxe, ovmf = "52:54:00:ad:00:01", "52:54:00:ad:00:02"
    x1, x2 = next_xid(), next_xid()
    uuid = bytes.fromhex("00") + bytes(range(16, 32))
    got = client_job(lab["cla"], [
        # SeaBIOS + iPXE: from port 68, with user class and UUID.
        udp(dhcp(3, ipxe, x1, vendor="PXEClient:Arch:00000:UNDI:002001", ciaddr=CLI_A,
                 flags=0, client_id=uuid, extra=[(77, b"iPXE")]), CLI_A, 68, SRV_A, 4011),
        # OVMF: from port 4011, no client identifier this time.
        udp(dhcp(3, ovmf, x2, vendor="PXEClient:Arch:00007:UNDI:003000", arch=7, ciaddr=CLI_A,
                 flags=0, extra=[(94, b"\x01\x03\x00")]), CLI_A, 4011, SRV_A, 4011),
    ])
    r1 = [r for r in got if r["xid"] == x1]
    r2 = [r for r in got if r["xid"] == x2]
    assert len(r1) == 1 and len(r2) == 1, got
    assert (r1[0]["dst"], r1[0]["dport"], r1[0]["src"], r1[0]["sport"]) == (CLI_A, 68, SRV_A, 4011)
    assert (r2[0]["dst"], r2[0]["dport"]) == (CLI_A, 4011)
    assert r1[0]["options"]["53"] == "05" and r1[0]["file"] == "lpxelinux.0"
    assert r1[0]["options"]["97"] == uuid.hex()
    assert "97" not in r2[0]["options"] and r2[0]["file"] == "bootx64.efi"
    for mac, arch in ((ipxe, "Legacy BIOS"), (ovmf, "UEFI 64-bit")):
        rec = server.wait_client(mac)
        assert (rec["boot_count"], rec["last_arch"], rec["last_ip"]) == (1, arch, CLI_A)


def test_duplicate_within_window_answered_once(lab, server):
    mac, xid = "52:54:00:ae:00:01", next_xid()
    p = dhcp(1, mac, xid, arch=7)
    got, sent = client_run(lab["cla"], [l2(p, mac), l2(p, mac, delay_ms=40), l2(p, mac, delay_ms=220)])
    if sent[1] - sent[0] > 150:
        pytest.skip(f"the machine delayed the retransmission to {sent[1] - sent[0]} ms")
    assert sent[2] - sent[0] >= 200, sent
    limited = [r for r in got if r["xid"] == xid and r["dst"] == "255.255.255.255"]
    assert len(limited) == 2, (got, sent)
    assert server.wait_client(mac, boots=2)["boot_count"] == 2


def test_burst_of_workstations_each_answered_once(lab, server):
    """DISCOVERs of many workstations back to back queue up at the server,
    which then reads them on more than one thread: every one still gets
    its two broadcast copies, none twice, and every boot is recorded."""
    sends, macs = [], {}
    for i in range(64):
        mac, xid = f"52:54:00:c1:00:{i:02x}", next_xid()
        sends.append(l2(dhcp(1, mac, xid, arch=7), mac))
        macs[xid] = mac
    got = client_job(lab["cla"], sends, listen_ms=1500, burst=True)
    copies = collections.Counter((r["xid"], r["dst"]) for r in got if r["xid"] in macs)
    assert copies == {(x, d): 1 for x in macs for d in ("10.71.1.255", "255.255.255.255")}, got
    for mac in macs.values():
        server.wait_client(mac)


def test_relay_agent_answered_on_port_67(lab, server):
    mac, xid = "52:54:00:af:00:01", next_xid()
    got = client_job(lab["rly"], [
        udp(dhcp(1, mac, xid, arch=7, giaddr=RELAY), RELAY, 67, SRV_B, 67)])
    replies = [r for r in got if r["xid"] == xid]
    assert len(replies) == 1, got
    r = replies[0]
    assert (r["src"], r["dst"], r["dport"]) == (SRV_B, RELAY, 67)
    assert r["siaddr"] == SRV_B and r["giaddr"] == RELAY


def test_non_pxe_clients_get_nothing(lab, server):
    sends, xids = [], []
    for vc in ("MSFT 5.0", None, "HTTPClient:Arch:00016:UNDI:003001", "PXECli"):
        mac, xid = f"52:54:00:b0:00:{len(xids):02x}", next_xid()
        sends.append(l2(dhcp(1, mac, xid, vendor=vc), mac, delay_ms=10))
        xids.append(xid)
    got = client_job(lab["cla"], sends)
    assert [r for r in got if r["xid"] in xids] == []


def test_not_ready_boot_root_answers_nothing(lab, tmp_path):
    s = Server(lab["srv"], make_data_dir(tmp_path, ready=False))
    try:
        mac = "52:54:00:b1:00:01"
        x1, x2 = next_xid(), next_xid()
        got = client_job(lab["cla"], [
            l2(dhcp(1, mac, x1, arch=7), mac),
            udp(dhcp(3, mac, x2, arch=7, ciaddr=CLI_A, flags=0), CLI_A, 68, SRV_A, 4011)])
        assert [r for r in got if r["xid"] in (x1, x2)] == []
    finally:
        s.stop()
    assert "52:54:00:B1:00:01" not in s.clients()


def hold_port(ns, port):
    """Another program holding a UDP port exclusively (no address reuse)."""
    holder = ns.start([PY, "-c", (
        "import socket,time\n"
        "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
        f"s.bind(('0.0.0.0',{port}))\nprint('bound',flush=True)\ntime.sleep(120)\n")])
    wait_until(lambda: "bound" in holder.stdout(), 10, what=f"port {port} holder")
    return holder


def test_coexistence_when_port_67_is_taken(lab, tmp_path):
    holder = hold_port(lab["srv"], 67)
    s = Server(lab["srv"], make_data_dir(tmp_path))
    try:
        st = s.status()
        assert st == {"coexist_dhcp": True, "last_err": "", "port4011_active": True,
                      "port67_active": False}
        assert any("ProxyDHCP attivo su UDP 4011 (modalità coesistenza con Server DHCP locale su porta 67)"
                   in e for e in s.events())
        mac, xid = "52:54:00:b2:00:01", next_xid()
        got = client_job(lab["cla"], [
            udp(dhcp(3, mac, xid, arch=7, ciaddr=CLI_A, flags=0), CLI_A, 4011, SRV_A, 4011)])
        assert [(r["dst"], r["dport"], r["options"]["53"]) for r in got if r["xid"] == xid] == \
            [(CLI_A, 4011, "05")]
    finally:
        s.stop()
        holder.stop()


def test_bind_list_limits_answers_to_that_adapter(lab, tmp_path):
    s = Server(lab["srv"], make_data_dir(tmp_path, settings={"bind_ip": SRV_B, "bind_ips": [SRV_B]}))
    try:
        ma, mb = "52:54:00:b3:00:01", "52:54:00:b3:00:02"
        xa, xb = next_xid(), next_xid()
        got_a = client_job(lab["cla"], [l2(dhcp(1, ma, xa, arch=7), ma)])
        got_b = client_job(lab["clb"], [l2(dhcp(1, mb, xb, arch=7), mb)])
        assert [r for r in got_a if r["xid"] == xa] == []
        rb = [r for r in got_b if r["xid"] == xb]
        assert rb and {r["src"] for r in rb} == {SRV_B} and {r["siaddr"] for r in rb} == {SRV_B}
    finally:
        s.stop()


def test_random_and_cut_datagrams(lab, server):
    valid = dhcp(1, "52:54:00:b4:00:01", next_xid(), arch=7)
    targets = [[SRV_A, 67], [SRV_A, 4011], ["255.255.255.255", 67], ["10.71.1.255", 4011]]
    warm = client_job(lab["cla"], noise={"count": 1000, "targets": targets, "seed": 7,
                                         "valid": valid, "src": CLI_A}, listen_ms=300)
    assert warm == []
    before = server.rss_kb()
    got = client_job(lab["cla"], noise={"count": 10000, "targets": targets, "seed": 11,
                                        "valid": valid, "src": CLI_A}, listen_ms=500, timeout=120)
    assert got == [], got[:3]
    assert server.proc.running()
    grown = server.rss_kb() - before
    assert grown < 1024, f"RSS grew by {grown} kB"
    # Still serving.
    mac, xid = "52:54:00:b4:00:02", next_xid()
    ok = client_job(lab["cla"], [l2(dhcp(1, mac, xid, arch=7), mac)])
    assert any(r["xid"] == xid for r in ok)


def test_start_fails_when_4011_cannot_be_opened(lab, tmp_path):
    holder = hold_port(lab["srv"], 4011)
    s = Server(lab["srv"], make_data_dir(tmp_path))
    try:
        st = s.first_status
        assert st["last_err"].startswith("Impossibile aprire UDP 4011: "), st
        assert not st["port4011_active"] and not st["port67_active"]
        assert f"Errore avvio ProxyDHCP: {st['last_err']}" in s.events()
        # Nothing was opened on 67 either.
        assert lab["srv"].run(["ss", "-Hlnu", "sport = :67"]).stdout.strip() == ""
    finally:
        s.stop()
        holder.stop()


def test_restart_rebinds_and_keeps_serving(lab, server):
    for _ in range(2):
        st = server.restart()
        assert st["port67_active"] and st["port4011_active"] and st["last_err"] == "", st
    mac, x1, x2 = "52:54:00:b5:00:01", next_xid(), next_xid()
    got = client_job(lab["cla"], [
        l2(dhcp(1, mac, x1, arch=7), mac),
        udp(dhcp(3, mac, x2, arch=7, ciaddr=CLI_A, flags=0), CLI_A, 4011, SRV_A, 4011, delay_ms=20)])
    assert {r["xid"] for r in got} == {x1, x2}
    # One reply per request and per destination: no socket left over from
    # the earlier starts answers as well.
    assert len([r for r in got if r["xid"] == x2]) == 1
    assert len([r for r in got if r["xid"] == x1]) == 2


def test_bind_list_naming_a_secondary_address(lab, tmp_path):
    srv = lab["srv"]
    srv.add_address("lanb", "10.71.3.1/24")
    try:
        s = Server(srv, make_data_dir(tmp_path, settings={"bind_ip": "10.71.3.1",
                                                          "bind_ips": ["10.71.3.1"]}))
        try:
            mac, xid = "52:54:00:b6:00:01", next_xid()
            got = client_job(lab["clb"], [l2(dhcp(1, mac, xid, arch=7), mac)])
            replies = [r for r in got if r["xid"] == xid]
            assert sorted(r["dst"] for r in replies) == ["10.71.3.255", "255.255.255.255"], got
            assert {(r["src"], r["siaddr"], opt_text(r, 66)) for r in replies} == \
                {("10.71.3.1", "10.71.3.1", "10.71.3.1")}
        finally:
            s.stop()
    finally:
        srv.ip("addr", "del", "10.71.3.1/24", "dev", "lanb")
