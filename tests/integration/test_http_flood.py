"""A connection flood against both HTTP services of the real server in a
network namespace: thousands of clients that stop inside their request
bodies on the boot-image port and the console port at once. The health
check and the console page keep answering, threads and memory stay
bounded, every stalled body is cut about 30 s after its last byte while a
slow upload that keeps moving completes, and the descriptors come back."""
import resource
import select
import socket
import threading
import time

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from test_console import PORT, start_console

FLOOD = 4300          # connections per port
STALL_LIMIT = 30.0    # seconds without a byte before a body is dropped
SLOW_UPLOAD = 45      # bytes, one a second
STALLED_HEAD = b"POST /api/v1/client-last-login HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nx"


def proc_status(pid):
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            k, _, v = line.partition(":")
            fields[k] = v.split()
    return int(fields["Threads"][0]), int(fields["VmRSS"][0]) * 1024


def open_fds(pid):
    import os
    return len(os.listdir(f"/proc/{pid}/fd"))


def timed_get(console, port, path):
    """(status, seconds, body) of one GET on a new connection."""
    t0 = time.monotonic()
    status, _, body = console.request("GET", path, timeout=5, port=port)
    return status, time.monotonic() - t0, body


def flood(console, port, n):
    """n connections stalled inside their bodies: {socket: time of its last byte}."""
    socks = {}
    with console.ns.entered():
        for _ in range(n):
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(STALLED_HEAD)
            socks[s] = time.monotonic()
    return socks


def slow_upload(console, result):
    """Sends a body of SLOW_UPLOAD bytes one byte a second; stores the status."""
    try:
        s = console.connect(timeout=10, port=8080)
        s.sendall(b"POST /healthz HTTP/1.1\r\nHost: h\r\nConnection: close\r\n"
                  b"Content-Length: %d\r\n\r\n" % SLOW_UPLOAD)
        for _ in range(SLOW_UPLOAD):
            time.sleep(1)
            s.sendall(b"y")
        s.settimeout(10)
        reply = b""
        while chunk := s.recv(4096):
            reply += chunk
        s.close()
        result["status"] = int(reply.split(b" ", 2)[1]) if reply else 0
        result["body"] = reply.partition(b"\r\n\r\n")[2]
    except OSError as e:
        result["error"] = repr(e)
    result["done"] = time.monotonic()


def wait_all_closed(socks, deadline):
    """{socket: time it saw the server's close} and how many stayed open
    until the deadline."""
    closed = {}
    pending = {s.fileno(): s for s in socks}
    poller = select.poll()
    for fd in pending:
        poller.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(200):
            s = pending.get(fd)
            if s is None:
                continue
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            if not data:
                closed[s] = time.monotonic()
                poller.unregister(fd)
                del pending[fd]
    return closed, len(pending)


def test_flood_of_stalled_bodies_starves_nobody(netns_topology, tmp_path):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    need = 2 * FLOOD + 1000
    if hard < need:
        import pytest
        pytest.skip(f"descriptor limit {hard} below {need}")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, need), hard))
    console = start_console(netns_topology, tmp_path)
    pid = console.proc.pid
    try:
        assert timed_get(console, 8080, "/healthz")[0] == 200
        assert timed_get(console, PORT, "/")[0] == 200
        time.sleep(1)
        fds_before = open_fds(pid)

        upload = {}
        uploader = threading.Thread(target=slow_upload, args=(console, upload))
        uploader.start()
        socks = {**flood(console, 8080, FLOOD), **flood(console, PORT, FLOOD)}
        netns.wait_until(lambda: open_fds(pid) >= fds_before + 2 * FLOOD, 20, what="flood accepted")

        for _ in range(3):
            status, took, body = timed_get(console, 8080, "/healthz")
            assert status == 200 and body == b"ok\n" and took < 1.0, (status, took)
            print(f"/healthz under the flood: {took * 1000:.1f} ms")
            status, took, body = timed_get(console, PORT, "/")
            assert status == 200 and b"Velmio" in body and took < 1.0, (status, took)
            print(f"console page under the flood: {took * 1000:.1f} ms")
        threads, rss = proc_status(pid)
        print(f"under the flood: {threads} threads, RSS {rss / 2**20:.0f} MiB")
        assert threads < 200, threads
        assert rss < 300 * 2**20, rss

        closed, still_open = wait_all_closed(list(socks), max(socks.values()) + STALL_LIMIT + 10)
        assert still_open == 0
        after = [closed[s] - sent for s, sent in socks.items()]
        print(f"stalled bodies closed {min(after):.2f} to {max(after):.2f} s after their last byte")
        assert STALL_LIMIT - 0.5 <= min(after) and max(after) <= STALL_LIMIT + 5, (min(after), max(after))
        for s in socks:
            s.close()

        uploader.join(timeout=30)
        assert upload.get("status") == 200 and upload.get("body") == b"ok\n", upload
        netns.wait_until(lambda: open_fds(pid) <= fds_before + 5, 15, what="descriptors back to their level")
        assert timed_get(console, 8080, "/healthz")[0] == 200
    finally:
        console.proc.stop()
