"""velmio-server.exe as the Windows service VelmioServer under Wine's
service manager: created, started, serving the boot API, the console (HTTP
and HTTPS on one port) and TFTP to clients on the Linux side, stopped in
time with its config.json intact, and deleted. Started by hand instead, it
runs in the foreground and ends cleanly on Ctrl+C.

The service runs with the default data directory and settings (ProxyDHCP
included) in the session's network namespace (conftest), which has
loopback and one adapter; the clients run there too.
"""
import json
import os
import re
import signal
import ssl
import subprocess
import time
import urllib.request


from conftest import ADAPTER_IP, ADAPTER_MAC, wine_path, windows_exe

SERVICE = "VelmioServer"


def state(wine):
    out = wine.run("sc", "query", SERVICE, timeout=60).stdout.decode(errors="replace")
    m = re.search(r"STATE\s*:\s*\d+\s+(\w+)", out)
    return m.group(1) if m else out


def wait_for(pred, timeout, step=0.2):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = pred()
        if value:
            return value
        time.sleep(step)
    return pred()


def fetch(wine, url, timeout=5):
    """(status, body) of a GET from inside the namespace; (None, b"") when
    the connection failed."""
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    try:
        with wine.ns.entered(), urllib.request.urlopen(url, timeout=timeout, context=ctx) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()
    except OSError:
        return None, b""


def service_data_dir(wine):
    """The default data directory that the running service made for
    itself: VelmioServer under its ProgramData. Windows gives services
    C:\\ProgramData; Wine gives them C:\\users\\Public (and its other
    programs C:\\ProgramData)."""
    found = [d for d in (wine.drive_c("ProgramData", "VelmioServer"), wine.drive_c("users", "Public", "VelmioServer"))
             if os.path.exists(os.path.join(d, "config.json"))]
    assert len(found) == 1, found
    return found[0]


def test_service_lifecycle(wine, tmp_path):
    r = wine.run("sc", "create", SERVICE, "binPath=", wine_path(windows_exe()))
    assert r.returncode == 0, r.stdout + r.stderr
    try:
        assert wine.run("sc", "start", SERVICE).returncode == 0
        assert wait_for(lambda: state(wine) == "RUNNING", 30), state(wine)

        status, body = wait_for(lambda: (lambda s: s if s[0] == 200 else None)(
            fetch(wine, "http://127.0.0.1:8080/api/v1/client-config?mac=52:54:00:12:34:56")), 60) or (None, b"")
        assert status == 200, body
        assert json.loads(body)["ok"] is True
        data = service_data_dir(wine)
        # Made private by the service: Wine keeps no access lists but maps
        # them onto the Linux mode, and one that names only SYSTEM and the
        # Administrators leaves others nothing (inherited: r-x).
        assert os.stat(data).st_mode & 0o007 == 0, oct(os.stat(data).st_mode)

        # The namespace's adapter as the service found it (GetAdaptersAddresses).
        status, body = fetch(wine, "http://127.0.0.1:8090/api/admin/state")
        assert status == 200, body
        adapters = {a["ip"]: a for a in json.loads(body)["adapters"]}
        assert ADAPTER_IP in adapters, adapters
        assert adapters[ADAPTER_IP]["mac"] == ADAPTER_MAC.upper()
        assert adapters[ADAPTER_IP]["cidr"] == ADAPTER_IP + "/24"
        assert adapters[ADAPTER_IP]["broadcast_ip"] == ADAPTER_IP.rsplit(".", 1)[0] + ".255"

        http_status, _ = fetch(wine, "http://127.0.0.1:8090/")
        https_status, _ = fetch(wine, "https://127.0.0.1:8090/")
        assert http_status == 200 and https_status == 200, (http_status, https_status)

        got = tmp_path / "default"
        t = wine.ns.run(["tftp", "-m", "binary", ADAPTER_IP, "-c", "get", "pxelinux.cfg/default", str(got)],
                        check=False, timeout=30)
        assert got.exists() and got.stat().st_size > 0, t.stdout + t.stderr

        assert wine.run("sc", "stop", SERVICE).returncode == 0
        started = time.monotonic()
        assert wait_for(lambda: state(wine) == "STOPPED", 10), state(wine)
        print(f"stopped after {time.monotonic() - started:.1f} s")

        with open(os.path.join(data, "config.json"), "rb") as f:
            raw = f.read()
        assert b"\r" not in raw
        doc = json.loads(raw)
        assert doc["settings"]["http_port"] == 8080
        # The workstation's call was recorded: saves worked inside the service.
        assert "52:54:00:12:34:56" in raw.decode().upper()
    finally:
        wine.run("sc", "stop", SERVICE)
        wait_for(lambda: state(wine) in ("STOPPED", ""), 15)
        assert wine.run("sc", "delete", SERVICE).returncode == 0


def test_started_by_hand_runs_in_foreground(wine, tmp_path):
    data = tmp_path / "data"
    data.mkdir()
    wine.run(windows_exe(), "-data-dir", wine_path(data), "-set-http-port", "18080")
    wine.run(windows_exe(), "-data-dir", wine_path(data), "-set-admin-port", "18090")
    doc = json.loads((data / "config.json").read_text())
    doc["settings"]["enable_proxy_dhcp"] = False
    doc["settings"]["enable_tftp"] = False
    (data / "config.json").write_text(json.dumps(doc, indent=2))
    log = tmp_path / "out.txt"
    with open(log, "wb") as out:
        proc = wine.popen(windows_exe(), "-data-dir", wine_path(data), stdin=subprocess.DEVNULL,
                          stdout=out, stderr=subprocess.STDOUT)
    try:
        # The dispatcher takes a while to give up outside the service
        # manager; then the banner and the services follow.
        status = wait_for(lambda: fetch(wine, "http://127.0.0.1:18080/healthz")[0], 60)
        assert status == 200
        assert fetch(wine, "http://127.0.0.1:18080/api/v1/client-config?mac=52:54:00:65:43:21")[0] == 200
        # Ctrl+C (Wine turns SIGINT into the console's Ctrl+C event) stops
        # it cleanly.
        proc.send_signal(signal.SIGINT)
        assert proc.wait(timeout=20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait(timeout=30)
    out = log.read_bytes()
    assert b"Velmio Server (v." in out, out
    assert b"in esecuzione" in out
    assert "52:54:00:65:43:21" in (data / "config.json").read_text().upper()
