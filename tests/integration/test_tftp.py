"""The TFTP server with real clients (tftp-hpa, atftp) and a scripted one:
the server binary itself on port 69, in a private network namespace,
reached on its loopback."""

from __future__ import annotations

import json
import random
import socket
import subprocess
import time

import pytest

from conftest import velmio_path
from netns import netns_topology_module  # noqa: F401  (pytest fixture)
from tftp_client import DATA, ERROR, OACK, RRQ, WRQ, TFTPServe, ack, error, request

MAC = "AA:BB:CC:DD:EE:FF"


@pytest.fixture(scope="module")
def data_dir(tmp_path_factory):
    d = tmp_path_factory.mktemp("tftp")
    root = d / "pxeroot"
    (root / "boot").mkdir(parents=True)
    (root / "etc").mkdir()
    rnd = random.Random(7)
    (root / "bootx64.efi").write_bytes(rnd.randbytes(300_000))
    (root / "lpxelinux.0").write_bytes(rnd.randbytes(46_000))
    (root / "ldlinux.c32").write_bytes(rnd.randbytes(120_000))
    (root / "boot" / "vmlinuz").write_bytes(rnd.randbytes(3_000_000))
    (root / "exact1024").write_bytes(rnd.randbytes(1024))
    (root / "empty").write_bytes(b"")
    (root / "x").write_bytes(b"x under the root\n")
    (root / "b").write_bytes(b"b under the root\n")
    (root / "etc" / "x").write_bytes(b"etc/x under the root\n")
    (root / "Mixed").mkdir()
    (root / "Mixed" / "File.Bin").write_bytes(b"mixed case\n")
    (root / "ten").write_bytes(rnd.randbytes(10 * 512 + 100))
    (root / "wrap").write_bytes(rnd.randbytes(16 * 65536 + 5))
    (root / "mid").write_bytes(rnd.randbytes(8 << 20))
    (d / "secret").write_bytes(b"outside the boot root\n")
    # Links inside the boot root: out of it (relative, absolute, a whole
    # directory) and one that stays inside.
    (root / "escape").symlink_to("../secret")
    (root / "absolute").symlink_to(d / "secret")
    (root / "outdir").symlink_to(d)
    (root / "alias").symlink_to("x")
    # One workstation with its own boot mode, language and keyboard.
    # A config.json without settings would read as TFTP off.
    (d / "config.json").write_text(json.dumps({
        "settings": {"enable_tftp": True, "enable_proxy_dhcp": False},
        "clients": {MAC: {"mac": MAC, "pxe_mode": "install", "use_custom_config": True,
                          "custom": {"language": "de", "keyboard_layout": "ch"}}},
    }))
    return d


@pytest.fixture(scope="module")
def server(netns_topology_module, data_dir, tmp_path_factory):
    s = TFTPServe(netns_topology_module, velmio_path(), data_dir, tmp_path_factory.mktemp("pd"))
    yield s
    s.stop()


@pytest.fixture
def client(server):
    c = server.client()
    yield c
    c.close()


def root_file(data_dir, name):
    return (data_dir / "pxeroot" / name).read_bytes()


def test_started_event(server):
    assert "info Servizio TFTP avviato su UDP porta 69" in server.events(0)


@pytest.mark.parametrize("opts", [
    [],
    ["--option", "blksize 1468"],
    ["--option", "tsize 0", "--option", "blksize 1468"],
    ["--option", "blksize 1468", "--option", "windowsize 8"],
])
def test_atftp_downloads(server, data_dir, tmp_path, opts):
    out = tmp_path / "vmlinuz"
    r = server.run(["atftp", *opts, "-g", "-r", "boot/vmlinuz", "-l", str(out), "127.0.0.1", "69"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert out.read_bytes() == root_file(data_dir, "boot/vmlinuz")


def test_tftp_hpa_download_and_send_event(server, data_dir, tmp_path):
    r = server.run(["tftp", "127.0.0.1", "69", "-m", "binary", "-c", "get", "lpxelinux.0", "l.0"], tmp_path)
    assert r.returncode == 0, r.stderr
    assert (tmp_path / "l.0").read_bytes() == root_file(data_dir, "lpxelinux.0")
    assert "info TFTP invio lpxelinux.0 a 127.0.0.1" in server.events()


def test_workstation_menu_uses_its_boot_parameters(server, client):
    _, _, menu = client.fetch("pxelinux.cfg/01-aa-bb-cc-dd-ee-ff", {"blksize": 1432, "tsize": 0})
    text = menu.decode()
    assert text.startswith("DISPLAY boot.msg\nDEFAULT install\nPROMPT 0\nTIMEOUT 1\n\nLABEL live\n")
    assert " locales=de_DE.UTF-8 keyboard-layouts=ch rdp.lang=de rdp.kbd=ch " in text
    assert ":8080/boot/vmlinuz\n" in text and text.endswith("    IPAPPEND 2\n")
    # The default menu, asked for in capitals, carries the global defaults.
    _, _, default = client.fetch("PXELINUX.CFG/DEFAULT")
    assert default.decode().startswith("DISPLAY boot.msg\nDEFAULT live\n")
    assert " rdp.lang=it rdp.kbd=it " in default.decode()
    # GRUB's own request: leading slash, lower case and colons.
    _, _, grub = client.fetch("/grub/mac-aa:bb:cc:dd:ee:ff.cfg", {"blksize": 1024, "tsize": 0})
    assert grub.decode().startswith("set default=2\nset timeout=1\n")
    # The server also listens on port 80 here: GRUB loads over HTTP.
    assert "    initrd (http,127.0.0.1)/boot/initrd.img\n" in grub.decode()
    _, _, msg = client.fetch("boot.msg")
    assert msg == b"\x0c\r\n  Avvio Velmio OS da Rete in corso...\r\n\r\n"


def test_pxelinux_probe_sequence_is_not_logged(server, client):
    before = len(server.events())
    names = ["pxelinux.cfg/4c4c4544-0036-4710-8052-b4c04f4e5331", "pxelinux.cfg/01-00-00-00-00-00-00"]
    hexip = "7F000001"
    names += ["pxelinux.cfg/" + hexip[:n] for n in range(len(hexip), 0, -1)]
    names += ["grub/mac-zz.cfg", "/grub/mac-52:54:00:77:00:10"]
    for name in names:
        client.send_request(request(RRQ, name, {"tsize": 0}))
        assert client.recv() == (ERROR, (1, "File non trovato")), name
    assert client.fetch("ldlinux.c32")[2]
    assert client.fetch("pxelinux.cfg/default")[2].startswith(b"DISPLAY boot.msg\n")
    assert server.events()[before:] == []


def test_missing_file_is_logged(server, client):
    client.send_request(request(RRQ, "/no/such/file"))
    assert client.recv() == (ERROR, (1, "File non trovato"))
    # The error comes from a fresh port, as a transfer would.
    assert client.peer[1] != server.port
    assert "warn TFTP file non trovato da 127.0.0.1: no/such/file" in server.events()


@pytest.mark.parametrize("name", ["/bootx64.efi", "\\bootx64.efi", "BOOTX64.EFI"])
def test_slashes_and_case_on_bootx64(server, client, data_dir, name):
    _, _, got = client.fetch(name, {"blksize": 1468, "windowsize": 4})
    assert got == root_file(data_dir, "bootx64.efi")
    if name != "BOOTX64.EFI":
        assert "info TFTP invio bootx64.efi a 127.0.0.1" in server.events()


def test_case_insensitive_lookup_walks_directories(server, client):
    assert client.fetch("mixed/file.bin")[2] == b"mixed case\n"


@pytest.mark.parametrize("name,served", [
    ("../x", "x"),
    ("a/../../b", "b"),
    ("../../etc/x", "etc/x"),
    ("..\\..\\..\\etc\\x", "etc/x"),
    ("../secret", None),
    ("..", "invalid"),
    (".", "invalid"),
    ("", "invalid"),
    ("/", "invalid"),
])
def test_names_never_leave_the_root(server, client, data_dir, name, served):
    client.send_request(request(RRQ, name))
    op, f = client.recv()
    if served == "invalid":
        assert (op, f) == (ERROR, (1, "Percorso file non valido"))
    elif served is None:
        assert (op, f) == (ERROR, (1, "File non trovato"))
    else:
        assert op == DATA and f == (1, root_file(data_dir, served))
        client.send(ack(1))


@pytest.mark.parametrize("name", ["escape", "absolute", "outdir/secret", "OUTDIR/Secret", "Escape"])
def test_links_out_of_the_root_are_not_followed(client, name):
    client.send_request(request(RRQ, name))
    assert client.recv() == (ERROR, (1, "File non trovato"))


def test_link_inside_the_root_is_served(client, data_dir):
    assert client.fetch("alias")[2] == root_file(data_dir, "x")


def test_write_request_is_refused(client):
    client.send_request(request(WRQ, "upload.bin"))
    assert client.recv() == (ERROR, (2, "Server TFTP in sola lettura"))


def test_block_boundaries(client, data_dir):
    _, blocks, data = client.fetch("exact1024")
    assert [(n, len(p)) for n, p in blocks] == [(1, 512), (2, 512), (3, 0)]
    assert data == root_file(data_dir, "exact1024")
    _, blocks, _ = client.fetch("empty")
    assert blocks == [(1, b"")]


def test_block_numbers_wrap(client, data_dir):
    _, blocks, data = client.fetch("wrap", {"blksize": 16, "windowsize": 16})
    nums = [n for n, _ in blocks]
    assert len(nums) == 65537
    assert nums[65533:] == [65534, 65535, 0, 1]
    assert data == root_file(data_dir, "wrap")


def test_oack_then_size_probe_refused(server, client):
    # What OVMF does: ask with tsize, refuse the OACK, ask again without.
    client.send_request(request(RRQ, "bootx64.efi", {"tsize": 0, "blksize": 1468, "windowsize": 4}))
    op, f = client.recv()
    assert op == OACK and f == [("blksize", "1468"), ("tsize", "300000"), ("windowsize", "4")]
    client.send(error(8, b"size probe"))
    assert client.expect_silence(2.6)  # no OACK again, no DATA
    client.sock.settimeout(5)
    oack, _, data = client.fetch("bootx64.efi", {"blksize": 1468, "windowsize": 4})
    assert oack == [("blksize", "1468"), ("windowsize", "4")]
    assert len(data) == 300000


def test_repeated_request_opens_one_transfer(client):
    # A client whose request seemed lost sends it again; a second transfer
    # would hit it with an OACK from another port in the middle of the first.
    pkt = request(RRQ, "ten", {"blksize": 1024, "tsize": 0})
    for _ in range(3):
        client.sock.sendto(pkt, client.server)
    client.sock.settimeout(0.5)
    peers = []
    try:
        while True:
            data, peer = client.sock.recvfrom(70000)
            assert data[:2] == b"\0\6"
            peers.append(peer)
    except socket.timeout:
        pass
    assert len(peers) == 1, peers
    # Once that transfer is over, the same request is served again.
    client.peer = peers[0]
    client.send(error(0, b"enough"))
    time.sleep(0.2)
    client.sock.settimeout(5)
    assert client.fetch("ten", {"blksize": 1024, "tsize": 0})[0] == [("blksize", "1024"), ("tsize", "5220")]


def test_rejected_options_mean_no_oack(client):
    client.send_request(request(RRQ, "ten", {"blksize": 4, "windowsize": 0}))
    op, f = client.recv()
    assert op == DATA and f[0] == 1 and len(f[1]) == 512
    client.send(ack(1))
    client.send_request(request(RRQ, "ten", {"blksize": 65464, "windowsize": 65536}))
    op, f = client.recv()
    assert op == DATA and len(f[1]) == 512


def test_large_window_is_answered_with_16(client, data_dir):
    oack, blocks, data = client.fetch("ten", {"windowsize": 64})
    assert oack == [("windowsize", "16")]
    assert data == root_file(data_dir, "ten")


def test_partial_window_ack_resends_the_rest(client, data_dir):
    """Blocks resent from inside a window (read ahead of, and then not
    used) carry the bytes at their own offsets."""
    want = root_file(data_dir, "ten")
    client.send_request(request(RRQ, "ten", {"windowsize": 4}))
    assert client.recv() == (OACK, [("windowsize", "4")])

    def window(count):
        got = [client.recv()[1] for _ in range(count)]
        for num, payload in got:
            assert payload == want[(num - 1) * 512:num * 512], num
        return [num for num, _ in got]

    client.send(ack(0))
    assert window(4) == [1, 2, 3, 4]
    client.send(ack(2))
    assert window(4) == [3, 4, 5, 6]
    client.send(ack(6))
    assert window(4) == [7, 8, 9, 10]
    client.send(ack(10))
    assert window(1) == [11]
    client.send(ack(11))
    assert client.expect_silence(0.5)


def test_garbage_datagrams_get_no_reply(server, client, data_dir):
    rnd = random.Random(3)
    junk = [b"", b"\x00", b"\x00\x01", b"\x00\x01\x00", b"\x00\x03\x00\x01data", b"\x00\x04\x00\x00",
            b"\x00\x05\x00\x01x\x00", b"\x00\x06blksize\x00", b"\x00\x09abcd", b"\xff\xff\xff\xff"]
    junk += [rnd.randbytes(rnd.randrange(4, 3000)) for _ in range(200)]
    for j in junk:
        if j[:2] in (b"\x00\x01", b"\x00\x02") and len(j) >= 4:
            continue  # a real request gets an answer by design
        client.sock.sendto(j, client.server)
    assert client.expect_silence(1.0)
    client.sock.settimeout(5)
    assert client.fetch("x")[2] == root_file(data_dir, "x")


def test_abandoned_transfers_release_their_descriptors(server, data_dir):
    baseline = server.open_fds()
    # Bound first, so that none of the vanished clients' ports is reused by it.
    silent = server.client()
    # Clients that vanish: their sockets close, during negotiation or the data.
    for i in range(200):
        c = server.client()
        opts = {"blksize": 1468} if i % 2 else None
        c.send_request(request(RRQ, "boot/vmlinuz", opts))
        c.recv()
        c.close()
    # A client that stays but never answers gets block 1 six times, 3 s apart.
    silent.send_request(request(RRQ, "boot/vmlinuz"))
    copies = []
    start = time.monotonic()
    while time.monotonic() - start < 21:
        try:
            block = silent.recv(1.0)[1][0]
            copies.append((time.monotonic() - start, block))
        except socket.timeout:
            if len(copies) >= 6 and time.monotonic() - start > copies[-1][0] + 3.5:
                break
    silent.close()
    assert [n for _, n in copies] == [1] * 6
    gaps = [b[0] - a[0] for a, b in zip(copies, copies[1:])]
    assert all(2.5 < g < 3.6 for g in gaps), gaps
    deadline = time.monotonic() + 10
    while server.open_fds() > baseline and time.monotonic() < deadline:
        time.sleep(0.2)
    assert server.open_fds() <= baseline


def test_concurrent_transfers(server, data_dir, tmp_path):
    """300 transfers at once: every file byte-exact, the thread count bounded."""
    payload = root_file(data_dir, "mid")

    def threads():
        with open(f"/proc/{server.proc.pid}/status") as f:
            return int(next(l for l in f if l.startswith("Threads:")).split()[1])

    out = tmp_path / "out"
    out.mkdir()
    cmd = ["ip", "netns", "exec", server.ns.name, "atftp", "--option", "blksize 1468", "--option", "windowsize 8",
           "-g", "-r", "mid", "-l"]
    clients = [subprocess.Popen(cmd + [str(out / str(i)), "127.0.0.1", "69"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE) for i in range(300)]
    peak = threads()
    deadline = time.monotonic() + 240
    while any(c.poll() is None for c in clients) and time.monotonic() < deadline:
        peak = max(peak, threads())
        time.sleep(0.05)
    for c in clients:
        if c.poll() is None:
            c.kill()
        c.wait()
    failed = [(i, c.returncode, c.stderr.read()[-200:]) for i, c in enumerate(clients)
              if c.returncode != 0 or (out / str(i)).read_bytes() != payload]
    assert not failed, failed[:5]
    assert peak < 200, peak
    assert server.proc.running(), server.proc.stderr()
