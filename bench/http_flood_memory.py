#!/usr/bin/python3
"""Memory of the console after a connection flood and 20 state requests at
20,000 workstations: RSS before, at the peak and every 5 s for 60 s after,
with the ratio to the level before (target: back within 2x in 60 s).

Runs velmio-server --console in a network namespace of its own (root
needed) so its ports never meet anything else; nothing is sent outside it.
Usage: bench/http_flood_memory.py path/to/velmio-server
"""
import json
import os
import resource
import socket
import subprocess
import sys
import tempfile
import threading
import time

BIN = sys.argv[1] if len(sys.argv) > 1 else "build/velmio-server"
NS = f"vlm-memb-{os.getpid()}"
CLIENTS, FLOOD, STATES, PORT = 20000, 4300, 20, 8090


def rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def in_ns(fn):
    own = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{NS}", os.O_RDONLY)
    libc = __import__("ctypes").CDLL(None, use_errno=True)
    libc.setns(target, 0x40000000)
    try:
        return fn()
    finally:
        libc.setns(own, 0x40000000)
        os.close(own)
        os.close(target)


def state_request():
    s = socket.create_connection(("127.0.0.1", PORT), timeout=60)
    s.sendall(b"GET /api/admin/state HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")
    n = 0
    while chunk := s.recv(1 << 16):
        n += len(chunk)
    s.close()
    return n


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    subprocess.run(["ip", "netns", "add", NS], check=True)
    subprocess.run(["ip", "-n", NS, "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp()
    proc = None
    try:
        data = os.path.join(work, "data")
        os.makedirs(data)
        clients = {}
        for i in range(CLIENTS):
            mac = f"02:00:00:{(i >> 16) & 255:02X}:{(i >> 8) & 255:02X}:{i & 255:02X}"
            clients[mac] = {"mac": mac, "name": f"Postazione {i}", "group": f"Aula {i % 10}", "pxe_mode": "inherit",
                            "hostname": f"pc-{i}", "last_ip": f"10.1.{(i >> 8) & 255}.{i & 255}",
                            "last_seen": "2026-12-21T08:15:00Z", "last_arch": "UEFI 64-bit", "custom": {}}
        with open(os.path.join(data, "config.json"), "w") as f:
            json.dump({"settings": {"http_port": 8080, "admin_port": PORT, "enable_proxy_dhcp": False},
                       "clients": clients}, f)
        env = {"PATH": "/usr/bin:/bin:/usr/sbin", "ProgramData": os.path.join(work, "pd")}
        proc = subprocess.Popen(["ip", "netns", "exec", NS, BIN, "--console", "--data-dir", data], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                in_ns(lambda: socket.create_connection(("127.0.0.1", PORT), timeout=1).close())
                break
            except OSError:
                time.sleep(0.1)
        in_ns(state_request)  # warm: the first snapshot's own caches count as "before"
        time.sleep(5)
        before = rss(proc.pid)

        def flood():
            socks = []
            for port in (8080, PORT):
                for _ in range(FLOOD):
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                    s.sendall(b"POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nx")
                    socks.append(s)
            return socks
        socks = in_ns(flood)
        peak = rss(proc.pid)
        sizes = []
        threads = [threading.Thread(target=lambda: sizes.append(in_ns(state_request))) for _ in range(STATES)]
        t0 = time.monotonic()
        for t in threads:
            t.start()
        samples = []
        while any(t.is_alive() for t in threads):
            peak = max(peak, rss(proc.pid))
            time.sleep(0.05)
        took = time.monotonic() - t0
        for s in socks:
            s.close()
        print(f"workstations {CLIENTS}, flood {2 * FLOOD} connections, {STATES} state requests "
              f"({sizes[0] / 2**20:.1f} MiB each) in {took:.1f} s")
        print(f"RSS before {before / 2**20:.0f} MiB, peak {peak / 2**20:.0f} MiB")
        for t in range(5, 65, 5):
            time.sleep(5)
            now = rss(proc.pid)
            samples.append(now)
            print(f"  +{t:2d} s: {now / 2**20:6.0f} MiB  ratio {now / before:.2f} (target <= 2.00)")
    finally:
        if proc:
            proc.terminate()
            proc.wait(10)
        subprocess.run(["ip", "netns", "del", NS])
        subprocess.run(["rm", "-rf", work])


main()
