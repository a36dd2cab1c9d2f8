"""A small scripted TFTP client for packet-level tests, plus the server
binary run on port 69 inside a private network namespace for them."""

from __future__ import annotations

import os
import re
import socket
import struct
import time

RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6

EVENT = re.compile(r"^\[(info|warn|error)\] (.*)$", re.M)


class TFTPServe:
    """velmio-server on a data directory, alone in a namespace of its own
    (all its ports, TFTP on 69); its event lines are read from its
    standard error. Clients and tools reach it on 127.0.0.1 inside."""

    port = 69

    def __init__(self, topology, binary: str, data_dir, program_data):
        self.ns = topology.namespace("tftp")
        env = {"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"), "ProgramData": str(program_data)}
        self.proc = self.ns.start([binary, "--console", "--data-dir", str(data_dir),
                                   "-release-manifest-url", "off"], env=env)
        self.ns.wait_listening(self.port, proc=self.proc, timeout=30)

    def events(self, settle: float = 0.15) -> list[str]:
        time.sleep(settle)  # an event is printed right after it is added
        return [f"{lvl} {msg}" for lvl, msg in EVENT.findall(self.proc.stderr())]

    def open_fds(self) -> int:
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def client(self, timeout: float = 5.0) -> "Client":
        with self.ns.entered():
            return Client(self.port, timeout)

    def run(self, cmd, cwd, timeout: float = 60):
        return self.ns.run(cmd, check=False, timeout=timeout, cwd=cwd)

    def stop(self):
        self.proc.stop()


def request(op: int, name: bytes | str, opts: dict | None = None, mode: bytes = b"octet") -> bytes:
    if isinstance(name, str):
        name = name.encode()
    pkt = struct.pack("!H", op) + name + b"\0" + mode + b"\0"
    for k, v in (opts or {}).items():
        pkt += str(k).encode() + b"\0" + str(v).encode() + b"\0"
    return pkt


def ack(n: int) -> bytes:
    return struct.pack("!HH", ACK, n & 0xFFFF)


def error(code: int, msg: bytes = b"") -> bytes:
    return struct.pack("!HH", ERROR, code) + msg + b"\0"


def parse(pkt: bytes):
    """(opcode, fields): DATA -> (block, payload), ERROR -> (code, text),
    OACK -> [(name, value), ...]."""
    op = struct.unpack("!H", pkt[:2])[0]
    if op == DATA:
        return op, (struct.unpack("!H", pkt[2:4])[0], pkt[4:])
    if op == ERROR:
        return op, (struct.unpack("!H", pkt[2:4])[0], pkt[4:].split(b"\0")[0].decode())
    if op == OACK:
        parts = pkt[2:].split(b"\0")[:-1]
        return op, [(parts[i].decode(), parts[i + 1].decode()) for i in range(0, len(parts) - 1, 2)]
    return op, pkt[2:]


class Client:
    def __init__(self, port: int, timeout: float = 5.0):
        self.server = ("127.0.0.1", port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(timeout)
        self.peer = None  # the transfer's own address once it answered

    def close(self):
        self.sock.close()

    def send_request(self, pkt: bytes):
        self.peer = None
        self.sock.sendto(pkt, self.server)

    def recv(self, timeout: float | None = None):
        if timeout is not None:
            self.sock.settimeout(timeout)
        while True:
            pkt, addr = self.sock.recvfrom(70000)
            if self.peer is None:
                self.peer = addr
            if addr == self.peer:  # a stale transfer to a reused port is not ours
                return parse(pkt)

    def expect_silence(self, seconds: float) -> bool:
        self.sock.settimeout(seconds)
        try:
            self.sock.recvfrom(70000)
            return False
        except socket.timeout:
            return True

    def send(self, pkt: bytes):
        self.sock.sendto(pkt, self.peer)

    def fetch(self, name, opts=None, window: int = 1):
        """Downloads a file, acknowledging every `window` blocks. Returns
        (oack or None, [(block, payload)...], data)."""
        self.send_request(request(RRQ, name, opts))
        op, f = self.recv()
        oack = None
        blocks = []
        if op == ERROR:
            raise FileNotFoundError(f)
        if op == OACK:
            oack = f
            o = dict(f)
            blksize = int(o.get("blksize", 512))
            window = int(o.get("windowsize", 1))
            self.send(ack(0))
            op, f = self.recv()
        else:
            blksize = 512
        expected = 1
        while True:
            assert op == DATA, (op, f)
            num, payload = f
            assert num == expected & 0xFFFF, (num, expected)
            blocks.append((num, payload))
            last = len(payload) < blksize
            if last or len(blocks) % window == 0:
                self.send(ack(num))
            if last:
                break
            expected += 1
            op, f = self.recv()
        return oack, blocks, b"".join(p for _, p in blocks)
