"""The console's state snapshot and settings change against the real
server in a network namespace: the reply's shape, refused port pairs, the
boot-image service and the console moving to new ports while running, and
a password set and cleared through the settings."""
import json
import socket

import pytest

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from test_console import PORT, start_console

STATE_KEYS = sorted([
    "ok", "server_version", "latest_github_version", "latest_github_url", "latest_server_version",
    "latest_os_version", "latest_release_url", "server_update_available", "os_update_available", "groups",
    "group_records", "data_dir", "has_password", "effective_ip", "effective_ips", "adapters", "settings",
    "global", "clients", "events", "services"])
SERVICE_KEYS = sorted([
    "tftp_running", "tftp_error", "dhcp_67_active", "dhcp_4011_active", "dhcp_coexist", "dhcp_error",
    "iso_ready", "usb_iso_ready", "iso_files", "importing_iso", "import_message", "active_http_port",
    "configured_http_port", "http_port_fallback", "active_admin_port", "configured_admin_port",
    "admin_port_fallback"])


def call(console, port, method, path, obj=None, cookie=None, timeout=10):
    """One JSON request to any port of the server's namespace: (status, headers, reply)."""
    headers = {"Content-Type": "application/json"}
    if cookie:
        headers["Cookie"] = cookie
    body = json.dumps(obj).encode() if obj is not None else b""
    status, hdrs, rest = console.request(method, path, body, headers, timeout=timeout, port=port)
    text = rest.decode()
    return status, hdrs, (json.loads(text) if text.strip().startswith("{") else text)


def accepting(console, port):
    try:
        with console.ns.entered():
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


@pytest.fixture
def console(netns_topology, tmp_path):
    return start_console(netns_topology, tmp_path)


def test_state_snapshot_shape(console):
    status, hdrs, st = call(console, PORT, "GET", "/api/admin/state")
    assert status == 200 and hdrs["content-type"] == ["application/json; charset=utf-8"]
    assert list(st) == STATE_KEYS
    assert list(st["services"]) == SERVICE_KEYS
    assert st["ok"] is True and st["has_password"] is False
    assert "admin_password_hash" not in st["settings"]
    assert st["data_dir"] == str(console.data_dir)
    # No release service is reachable from the namespace.
    assert st["latest_server_version"] == "" and st["server_update_available"] is False
    svc = st["services"]
    assert (svc["active_http_port"], svc["active_admin_port"]) == (8080, PORT)
    assert svc["http_port_fallback"] is False and svc["tftp_running"] is True
    assert svc["iso_ready"] is False and len(svc["iso_files"]) == 6
    assert any("Console di Gestione" in e["message"] for e in st["events"])

    status, _, info = call(console, PORT, "GET", "/api/public/ui-info")
    assert status == 200 and info["console_language"] == "it" and info["server_version"] == st["server_version"]


def test_settings_move_both_ports(console):
    _, _, st = call(console, PORT, "GET", "/api/admin/state")
    settings = st["settings"]

    status, _, reply = call(console, PORT, "POST", "/api/admin/settings",
                            {"settings": {**settings, "http_port": 8090, "admin_port": 8090},
                             "new_password": "a", "confirm_password": "b"})
    assert status == 400 and reply["error_code"] == "same_ports"
    status, _, reply = call(console, PORT, "POST", "/api/admin/settings",
                            {"settings": {**settings, "http_port": 0}})
    assert status == 400 and reply["error_code"] == "invalid_ports"

    status, _, reply = call(console, PORT, "POST", "/api/admin/settings",
                            {"settings": {**settings, "http_port": 8085}})
    assert status == 200
    assert reply == {"ok": True, "http_port": 8085, "admin_port": PORT, "admin_port_changed": False}
    assert call(console, 8085, "GET", "/healthz")[2] == "ok\n"
    netns.wait_until(lambda: not accepting(console, 8080), 5, what="old boot-image port closed")

    # The console: the reply comes over the old port, which closes soon after.
    status, _, reply = call(console, PORT, "POST", "/api/admin/settings",
                            {"settings": {**settings, "http_port": 8085, "admin_port": 8095}})
    assert status == 200 and reply["admin_port_changed"] is True and reply["admin_port"] == 8095
    netns.wait_until(lambda: not accepting(console, PORT), 5, what="old console port closed")
    status, _, st = call(console, 8095, "GET", "/api/admin/state")
    assert status == 200
    assert (st["services"]["active_http_port"], st["services"]["active_admin_port"]) == (8085, 8095)
    assert (console.data_dir / "active-admin-port").read_text() == "8095\n"
    messages = [e["message"] for e in st["events"]]
    assert "Impostazioni del servizio aggiornate (HTTP: 8085, Console: 8095)" in messages
    assert "Porta HTTP Immagini PXE & API Postazioni aggiornata a caldo: TCP 8085" in messages
    saved = json.loads((console.data_dir / "config.json").read_text())["settings"]
    assert (saved["http_port"], saved["admin_port"]) == (8085, 8095)


def test_password_through_settings(console):
    _, _, st = call(console, PORT, "GET", "/api/admin/state")
    body = {"settings": st["settings"], "new_password": "segreta", "confirm_password": "segreta"}
    assert call(console, PORT, "POST", "/api/admin/settings", body)[0] == 200
    status, _, reply = call(console, PORT, "GET", "/api/admin/state")
    assert status == 401 and reply["auth_required"] is True

    status, hdrs, _ = call(console, PORT, "POST", "/api/admin/login", {"password": "segreta"})
    cookie = next(v for v in hdrs["set-cookie"] if v.startswith("tc_admin_sess=")).split(";")[0]
    status, _, st = call(console, PORT, "GET", "/api/admin/state", cookie=cookie)
    assert status == 200 and st["has_password"] is True and "admin_password_hash" not in st["settings"]

    body = {"settings": st["settings"], "clear_password": True}
    assert call(console, PORT, "POST", "/api/admin/settings", body, cookie=cookie)[0] == 200
    assert call(console, PORT, "GET", "/api/admin/state")[0] == 200
