"""A small scripted TFTP client for packet-level tests, plus a runner for
bench_tftp_serve (the TFTP server alone on a data directory)."""

from __future__ import annotations

import os
import pathlib
import socket
import struct
import subprocess
import time

RRQ, WRQ, DATA, ACK, ERROR, OACK = 1, 2, 3, 4, 5, 6

REPO = pathlib.Path(__file__).resolve().parents[2]


def serve_binary() -> pathlib.Path:
    """bench_tftp_serve next to the server binary of this build."""
    if os.environ.get("VELMIO_TFTP_SERVE"):
        return pathlib.Path(os.environ["VELMIO_TFTP_SERVE"])
    server = pathlib.Path(os.environ.get("VELMIO_BIN", REPO / "build" / "velmio-server"))
    return server.resolve().parent / "bench" / "bench_tftp_serve"


class TFTPServe:
    """bench_tftp_serve on 127.0.0.1 and a free port; its event lines are
    collected from its standard output."""

    def __init__(self, data_dir: pathlib.Path):
        binary = serve_binary()
        assert binary.exists(), f"{binary} missing: build the project first"
        self.log_path = data_dir / "serve.log"
        self._log = open(self.log_path, "wb")
        self.proc = subprocess.Popen([str(binary), str(data_dir), "0", "127.0.0.1"],
                                     stdout=self._log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 10
        self.port = 0
        while time.monotonic() < deadline and not self.port:
            for line in self.log_path.read_text(errors="replace").splitlines():
                if line.startswith("listening "):
                    self.port = int(line.split()[1])
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        if not self.port:
            self.stop()
            raise RuntimeError("bench_tftp_serve did not start: " + self.log_path.read_text(errors="replace"))

    def events(self, settle: float = 0.15) -> list[str]:
        time.sleep(settle)  # the runner prints new events every 20 ms
        return [l for l in self.log_path.read_text(errors="replace").splitlines()
                if not l.startswith("listening ")]

    def open_fds(self) -> int:
        return len(os.listdir(f"/proc/{self.proc.pid}/fd"))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._log.close()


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
