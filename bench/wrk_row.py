#!/usr/bin/python3
# wrk --latency output on stdin -> "requests/s p50_ms p99_ms errors" (errors:
# non-2xx replies plus socket errors).
import re
import sys

t = sys.stdin.read()
unit = {"us": 0.001, "ms": 1.0, "s": 1000.0}


def pct(p):
    m = re.search(r"^\s+%s%%\s+([\d.]+)(us|ms|s)\s*$" % p, t, re.M)
    return float(m.group(1)) * unit[m.group(2)] if m else 0.0


rps = re.search(r"Requests/sec:\s+([\d.]+)", t)
non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", t)
sock = re.search(r"Socket errors: (.*)", t)
errs = int(non2xx.group(1)) if non2xx else 0
if sock:
    errs += sum(int(n) for n in re.findall(r"\d+", sock.group(1)))
print("%.1f %.3f %.3f %d" % (float(rps.group(1)) if rps else 0, pct(50), pct(99), errs))
