"""The namespace helpers clean up after themselves, also on failure."""

import os
import socket
import subprocess

import pytest

import netns


def _namespaces() -> set:
    out = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def test_failure_inside_a_topology_still_removes_everything():
    netns.skip_unless_root_netns()
    with pytest.raises(RuntimeError, match="boom"):
        with netns.Topology() as t:
            hosts = t.lan(["a", "b"], subnet="10.123.0.0/24")
            (a, a_ip), (b, b_ip) = hosts["a"], hosts["b"]
            server = b.start([
                "python3", "-c",
                "import socket\n"
                "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                "s.bind(('0.0.0.0', 5353))\n"
                "data, peer = s.recvfrom(100)\n"
                "print(data.decode(), peer[0], flush=True)\n"
                "import time; time.sleep(60)\n",
            ])
            b.wait_listening(5353, proc=server)
            with a.entered():
                c = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            c.sendto(b"hello", (b_ip, 5353))
            c.close()
            netns.wait_until(lambda: server.stdout(), timeout=5, what="datagram")
            assert server.stdout().split() == ["hello", a_ip]
            created = {ns.name for ns in t.namespaces}
            raise RuntimeError("boom")
    assert not server.running()
    assert not (created & _namespaces())
    with pytest.raises(ProcessLookupError):
        os.kill(server.pid, 0)

