"""PXE firmware stand-in, run inside a client namespace:

    ip netns exec NS /usr/bin/python3 pxe_client.py '<json job>'

The job sends crafted BOOTP/DHCP datagrams and captures the BOOTP replies
that reach the interface, then prints one JSON object: "replies", the
captured replies, and "sent_ms", when each datagram left (milliseconds
from the first). Job keys:

    iface       interface to send on and listen to ("eth0")
    listen_ms   how long to capture after the last send (default 700)
    sends       list of datagrams, each one of:
        {"l2": true, "payload": HEX, "mac": "52:54:..", "delay_ms": N}
            broadcast from 0.0.0.0:68 to 255.255.255.255:67 as raw frame,
            as firmware without an address does;
        {"payload": HEX, "src": IP, "sport": N, "dst": IP, "dport": N,
         "delay_ms": N}
            an ordinary UDP datagram from a socket bound to src:sport.
    burst       optional true: the sends (all "l2") are built first and then
                sent back to back, as a room of workstations switched on at
                once; delays are ignored, and the replies are captured on a
                socket with a queue large enough for all of them (the
                sniffer drops frames that arrive that fast)
    noise       optional {"count": N, "targets": [[IP, PORT], ...],
                "seed": N, "valid": HEX}: N random or cut datagrams.

Each captured reply: src, dst, sport, dport, len, op, xid, siaddr, giaddr,
sname, file and options (code -> hex value).
"""

import json
import random
import socket
import struct
import sys
import threading
import time

from scapy.all import AsyncSniffer, Ether, IP, UDP, Raw, conf  # noqa: E402

conf.verb = 0


def parse_options(data):
    opts = {}
    i = 0
    while i < len(data):
        code = data[i]
        i += 1
        if code == 255:
            break
        if code == 0:
            continue
        if i >= len(data):
            break
        n = data[i]
        i += 1
        if i + n > len(data):
            break
        opts[str(code)] = data[i:i + n].hex()
        i += n
    return opts


def describe(pkt):
    ip, udp = pkt[IP], pkt[UDP]
    data = bytes(udp.payload)
    if len(data) < 240 or data[0] != 2:
        return None
    return {
        "src": ip.src, "dst": ip.dst, "sport": udp.sport, "dport": udp.dport,
        "len": len(data), "op": data[0],
        "xid": struct.unpack("!I", data[4:8])[0],
        "ciaddr": socket.inet_ntoa(data[12:16]),
        "siaddr": socket.inet_ntoa(data[20:24]),
        "giaddr": socket.inet_ntoa(data[24:28]),
        "chaddr": data[28:44].hex(),
        "sname": data[44:108].split(b"\0")[0].decode("latin-1"),
        "file": data[108:236].split(b"\0")[0].decode("latin-1"),
        "cookie": data[236:240].hex(),
        "options": parse_options(data[240:]),
    }


def noise_datagrams(spec):
    rnd = random.Random(spec.get("seed", 1))
    valid = bytes.fromhex(spec["valid"])
    # The vendor class sits last in `valid`; a cut anywhere before its end
    # leaves a request no PXE server may answer.
    cut_limit = max(1, len(valid) - 2)
    for k in range(spec["count"]):
        mode = k % 4
        if mode == 0:
            d = rnd.randbytes(rnd.randint(0, 1500))
        elif mode == 1:
            d = valid[:rnd.randint(0, cut_limit)]
        elif mode == 2:
            d = bytearray(valid)
            for _ in range(rnd.randint(1, 12)):
                d[rnd.randrange(240, len(d))] = rnd.randrange(256)
            d[0] = rnd.choice([0, 2, 3, 255])  # never a request
            d = bytes(d)
        else:
            d = bytearray(rnd.randbytes(rnd.randint(240, 600)))
            d[236:240] = b"\x63\x82\x53\x63"
            d[0] = 1
            d[2] = rnd.choice([0, 6, 16, 17, 255])
            d = bytes(d)
        yield d


def main():
    job = json.loads(sys.argv[1])
    iface = job.get("iface", "eth0")
    got = []
    ready = threading.Event()

    def keep(p):
        if IP in p and UDP in p:
            r = describe(p)
            if r:
                got.append(r)

    sniffer = AsyncSniffer(iface=iface, store=False, prn=keep,
                           lfilter=lambda p: UDP in p and p[UDP].sport in (67, 4011),
                           started_callback=ready.set)
    sniffer.start()
    ready.wait(5)
    time.sleep(0.1)
    print("listening", file=sys.stderr, flush=True)

    socks = []
    sent_ms = []
    l2sock = conf.L2socket(iface=iface)
    t0 = time.monotonic()
    try:
        if job.get("burst"):
            capture = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(0x0800))
            capture.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE (as root)
            capture.bind((iface, 0))
            socks.append(capture)
            frames = [bytes(Ether(dst="ff:ff:ff:ff:ff:ff", src=s["mac"]) /
                            IP(src="0.0.0.0", dst="255.255.255.255") /
                            UDP(sport=68, dport=67) / Raw(bytes.fromhex(s["payload"])))
                      for s in job["sends"]]
            t0 = time.monotonic()
            for f in frames:
                l2sock.send(f)
                sent_ms.append(round((time.monotonic() - t0) * 1000.0, 1))
        for s in [] if job.get("burst") else job.get("sends", []):
            if s.get("delay_ms"):
                time.sleep(s["delay_ms"] / 1000.0)
            payload = bytes.fromhex(s["payload"])
            sent_ms.append(round((time.monotonic() - t0) * 1000.0, 1))
            if s.get("l2"):
                frame = (Ether(dst="ff:ff:ff:ff:ff:ff", src=s["mac"]) /
                         IP(src="0.0.0.0", dst="255.255.255.255") /
                         UDP(sport=s.get("sport", 68), dport=s.get("dport", 67)) / Raw(payload))
                l2sock.send(frame)
            else:
                sk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sk.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                sk.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
                sk.bind((s["src"], s["sport"]))
                sk.sendto(payload, (s["dst"], s["dport"]))
                socks.append(sk)
        if job.get("noise"):
            spec = job["noise"]
            sk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sk.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
            sk.bind((spec.get("src", ""), 0))
            targets = [tuple(t) for t in spec["targets"]]
            for i, d in enumerate(noise_datagrams(spec)):
                try:
                    sk.sendto(d, targets[i % len(targets)])
                except OSError:
                    time.sleep(0.001)
                if i % 200 == 199:
                    time.sleep(0.005)  # do not just overflow the receive queue
            socks.append(sk)
        time.sleep(job.get("listen_ms", 700) / 1000.0)
        if job.get("burst"):
            got = []
            capture.setblocking(False)
            while True:
                try:
                    p = Ether(capture.recv(65535))
                except BlockingIOError:
                    break
                if IP in p and UDP in p and p[UDP].sport in (67, 4011):
                    keep(p)
    finally:
        sniffer.stop()
        l2sock.close()
        for sk in socks:
            sk.close()
    print(json.dumps({"replies": got, "sent_ms": sent_ms}))


if __name__ == "__main__":
    main()
