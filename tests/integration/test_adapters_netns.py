"""Adapter enumeration, server address choice and adapter-pinned broadcasts,
checked against real interfaces inside private network namespaces."""

import json
import os
import socket

import pytest

import netns
from netns import netns_topology, netns_topology_module  # noqa: F401  (pytest fixtures)


def probe_path() -> str:
    path = os.path.join(netns.build_dir(), "bench", "bench_adapters_probe")
    assert os.access(path, os.X_OK), f"{path} missing: build the bench_adapters_probe target"
    return path


def probe(ns, *args) -> str:
    return ns.run([probe_path(), *args], timeout=10).stdout.strip()


def adapters(ns) -> list:
    return json.loads(probe(ns, "list"))


def server_ip(ns, client="-", bind_ip="", bind_ips="") -> str:
    return probe(ns, "server-ip", client, bind_ip, bind_ips)


@pytest.fixture(scope="module")
def server_host(netns_topology_module):
    """A server namespace with two LAN-side veths (one with a second address
    and an address label), a /32 link, a hypervisor-named standalone adapter
    and a veth that is down. Shared by the tests that only read it."""
    t = netns_topology_module
    srv, lan, office, other = (t.namespace(n) for n in ("srv", "lan", "off", "oth"))
    t.veth(srv, lan, name_a="lan0", name_b="eth0", addr_a="10.50.1.1/24", addr_b="10.50.1.2/24")
    t.veth(srv, office, name_a="office0", name_b="eth0", addr_a="10.60.1.1/24", addr_b="10.60.1.2/24")
    srv.add_address("lan0", "10.51.0.1/16")
    srv.ip("addr", "add", "10.52.0.1/24", "dev", "lan0", "label", "lan0:9")
    t.veth(srv, other, name_a="ptp0", name_b="eth0", addr_a="10.70.0.1/32")
    t.veth(srv, other, name_a="down0", name_b="eth1", addr_a="10.71.0.1/24")
    srv.ip("link", "set", "down0", "down")
    srv.dummy("vboxnet0", "192.168.56.1/24")
    return t, srv


def test_lists_the_namespace_adapters(server_host):
    _, srv = server_host
    got = adapters(srv)
    assert [(a["name"], a["ip"], a["virtual"]) for a in got] == [
        ("lan0", "10.50.1.1", False),
        ("lan0", "10.51.0.1", False),
        ("lan0", "10.52.0.1", False),  # the labelled address belongs to its device
        ("office0", "10.60.1.1", False),
        ("ptp0", "10.70.0.1", True),  # /32
        ("vboxnet0", "192.168.56.1", True),  # by name
    ]
    by_ip = {a["ip"]: a for a in got}
    lan0 = by_ip["10.51.0.1"]
    assert lan0["cidr"] == "10.51.0.1/16"
    assert lan0["broadcast_ip"] == "10.51.255.255"
    assert lan0["if_index"] == srv.ifindex("lan0") == by_ip["10.50.1.1"]["if_index"]
    assert lan0["mac"] == srv.mac("lan0").upper()
    assert by_ip["10.70.0.1"]["broadcast_ip"] == "255.255.255.255"
    assert list(got[0].keys()) == ["name", "ip", "broadcast_ip", "cidr", "mac", "if_index", "virtual"]


@pytest.mark.parametrize("client,bind_ip,bind_ips,want", [
    ("10.60.1.7", "", "", "10.60.1.1"),
    ("10.51.200.3", "", "", "10.51.0.1"),
    ("192.168.56.20", "", "", "192.168.56.1"),
    ("-", "", "", "10.50.1.1"),  # no client: first physical adapter
    ("0.0.0.0", "", "", "10.50.1.1"),
    ("8.8.8.8", "", "", "10.50.1.1"),
    ("-", "10.60.1.1", "", "10.60.1.1"),
    ("10.50.1.9", "", "10.60.1.1,10.50.1.1", "10.50.1.1"),
    ("-", "", "10.60.1.1,10.50.1.1", "10.60.1.1"),
    ("10.51.3.3", "10.99.0.1", "", "10.51.0.1"),  # chosen address gone: automatic choice
    ("-", "10.71.0.1", "", "10.50.1.1"),  # address of a downed adapter
])
def test_server_ip_for_client(server_host, client, bind_ip, bind_ips, want):
    _, srv = server_host
    assert server_ip(srv, client, bind_ip, bind_ips) == want


def test_no_adapter_means_loopback(netns_topology):
    bare = netns_topology.namespace("bare")
    assert adapters(bare) == []
    assert server_ip(bare, "10.0.0.5") == "127.0.0.1"


def _listener(ns, port):
    with ns.entered():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", port))
    s.settimeout(0.4)
    return s


def _drain(s) -> list:
    got = []
    try:
        while True:
            got.append(s.recvfrom(2048)[0].decode())
    except socket.timeout:
        return got


@pytest.mark.parametrize("shared_address", [False, True], ids=["own-subnets", "same-address-twice"])
def test_broadcast_leaves_only_through_the_pinned_adapter(netns_topology, shared_address):
    """255.255.255.255 from a socket opened with an adapter's index reaches
    only the peer behind that adapter. With the same address on both
    adapters the address alone cannot tell them apart: only the pinning can."""
    t = netns_topology
    srv, pa, pb = t.namespace("srv"), t.namespace("pa"), t.namespace("pb")
    addr_a, addr_b = ("10.90.0.1", "10.90.0.1") if shared_address else ("10.91.0.1", "10.92.0.1")
    peer_a, peer_b = ("10.90.0.2", "10.90.0.3") if shared_address else ("10.91.0.2", "10.92.0.2")
    t.veth(srv, pa, name_a="nica", name_b="eth0", addr_a=f"{addr_a}/24", addr_b=f"{peer_a}/24")
    t.veth(srv, pb, name_a="nicb", name_b="eth0", addr_a=f"{addr_b}/24", addr_b=f"{peer_b}/24")
    port = 40067
    la, lb = _listener(pa, port), _listener(pb, port)
    try:
        for nic, addr in (("nicb", addr_b), ("nica", addr_a), ("nicb", addr_b)):
            probe(srv, "send", addr, str(srv.ifindex(nic)), str(port), f"via-{nic}")
            got_a, got_b = _drain(la), _drain(lb)
            want_a = [f"via-{nic}"] if nic == "nica" else []
            want_b = [f"via-{nic}"] if nic == "nicb" else []
            assert (got_a, got_b) == (want_a, want_b), f"sent via {nic}"
    finally:
        la.close()
        lb.close()
