"""config.json survives the process being killed at any instant of a save.

A helper program saves the document in a tight loop (each save rewrites the
whole inventory); the test kills it with SIGKILL at random moments, a bounded
number of times, and after every kill checks that config.json is complete,
valid JSON with the whole inventory, and that the next start loads all of it.
"""
import json
import os
import random
import select
import signal
import stat
import subprocess
import time
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
CLIENTS = 2000
ROUNDS = 30


def loop_binary():
    explicit = os.environ.get("VELMIO_STORE_LOOP_BIN")
    if explicit:
        return Path(explicit)
    server = Path(os.environ.get("VELMIO_BIN", REPO / "build" / "velmio-server"))
    if not server.is_absolute():
        server = REPO / server
    return server.parent / "bench" / "bench_store_save_loop"


def read_line(proc, timeout):
    """One line of the child's output, or fail after `timeout` seconds."""
    fd = proc.stdout.fileno()
    buf = b""
    deadline = time.monotonic() + timeout
    while not buf.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0:
            pytest.fail("the save loop did not answer in time (got %r)" % buf)
        ready, _, _ = select.select([fd], [], [], left)
        if not ready:
            continue
        chunk = os.read(fd, 1)
        if not chunk:
            pytest.fail("the save loop ended early (got %r): %s" % (buf, proc.stderr.read()))
        buf += chunk
    return buf.decode()


def check_document(path):
    text = path.read_text(encoding="utf-8")
    assert text.endswith("}\n"), "config.json is cut short"
    doc = json.loads(text)
    assert list(doc)[:2] == ["settings", "global"]
    assert len(doc["clients"]) == CLIENTS
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


def test_config_survives_sigkill_during_saves(tmp_path):
    binary = loop_binary()
    if not binary.exists():
        pytest.skip("save loop program not built: %s" % binary)
    data = tmp_path / "data"
    config = data / "config.json"
    rng = random.Random(20261221)
    for round_no in range(ROUNDS):
        proc = subprocess.Popen([str(binary), str(data), str(CLIENTS)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            loaded = read_line(proc, 30)
            if round_no > 0:
                # the document left by the previous kill loads in full
                assert loaded == "loaded %d\n" % CLIENTS
            assert read_line(proc, 60) == "ready %d\n" % CLIENTS
            time.sleep(rng.uniform(0.0, 0.3))
            proc.send_signal(signal.SIGKILL)
            proc.wait(timeout=10)
            assert proc.returncode == -signal.SIGKILL, proc.stderr.read()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
            proc.stdout.close()
            proc.stderr.close()
        check_document(config)
