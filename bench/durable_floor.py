#!/usr/bin/python3
# The floor a save of config.json stands on: durable replaces (write,
# fsync, rename, fsync of the folder) of a file of SIZE bytes in DIR, in ms.
#   durable_floor.py DIR SIZE [--median]
# Prints every run's time on one line (21 runs; 9 above 20 MB), or with
# --median only their median.
import os
import statistics
import sys
import time

work, size = sys.argv[1], int(sys.argv[2])
data, path = b"x" * size, os.path.join(work, "floor.json")


def once():
    t = time.perf_counter()
    fd = os.open(path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.replace(path + ".tmp", path)
    d = os.open(work, os.O_RDONLY)
    os.fsync(d)
    os.close(d)
    return (time.perf_counter() - t) * 1000


runs = [once() for _ in range(9 if size > 20_000_000 else 21)]
os.remove(path)
if "--median" in sys.argv[3:]:
    print(f"{statistics.median(runs):.1f}")
else:
    print(" ".join(f"{ms:.3f}" for ms in runs))
