"""Transfer behaviour of the HTTP services seen with curl: a client that
sends a large body to a route that refuses it still reads the refusal, and
the console compresses its page, locale files and JSON for clients that
accept gzip while the boot-image service never does (the cases that stay
uncoded, byte ranges and file replies, are unit-tested)."""
import gzip
import subprocess

import pytest

from netns import netns_topology  # noqa: F401  (pytest fixture)
from test_console import PORT, password_hash, start_console


def curl(console, *args):
    """Runs curl inside the server's namespace: (exit code, stdout bytes)."""
    out = console.ns.run(["curl", "-sS", "--max-time", "30", *args], check=False, timeout=40, text=False)
    return out.returncode, out.stdout


@pytest.mark.parametrize("mib", [8, 32])
def test_a_refused_large_upload_sees_the_status(netns_topology, tmp_path, mib):
    console = start_console(netns_topology, tmp_path, {"admin_password_hash": password_hash("segreta")})
    body = tmp_path / "body.bin"
    body.write_bytes(b"\0" * (mib << 20))
    for url in (f"http://127.0.0.1:{PORT}/api/admin/restore", f"http://127.0.0.1:{PORT}/api/admin/global-config"):
        rc, out = curl(console, "-o", "/dev/null", "-w", "%{http_code}", "-H", "Content-Type: application/json",
                       "--data-binary", f"@{body}", url)
        assert (rc, out) == (0, b"401"), url


def test_console_compresses_for_clients_that_accept_gzip(netns_topology, tmp_path):
    console = start_console(netns_topology, tmp_path)
    base = f"http://127.0.0.1:{PORT}"
    for path in ("/", "/locales/it.json", "/api/admin/state"):
        rc, zipped = curl(console, "-D", "-", "-H", "Accept-Encoding: gzip", base + path)
        assert rc == 0
        head, _, data = zipped.partition(b"\r\n\r\n")
        assert b"content-encoding: gzip" in head.lower() and b"vary: accept-encoding" in head.lower(), path
        rc, plain = curl(console, base + path)
        assert rc == 0 and gzip.decompress(data) == plain and len(data) < len(plain), path

    # The boot-image service never compresses.
    rc, boot = curl(console, "-D", "-", "-H", "Accept-Encoding: gzip",
                    "http://127.0.0.1:8080/api/v1/client-config?mac=02:00:00:00:00:01")
    assert rc == 0 and b"content-encoding" not in boot.lower()
