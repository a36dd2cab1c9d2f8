"""The console page in a real browser: Debian's Chromium driven by
playwright-core (tests/browser/console_page.mjs) against the real server,
which runs in a network namespace of its own; the browser runs in the same
namespace and reaches the console over its loopback.

The browser script checks what the page shows and sends; these tests seed
the configuration it starts from and check what reached config.json."""
import datetime
import json
import os
import shutil
import socket
import struct
import threading

import pytest

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from conftest import REPO, velmio_path
from test_console import password_hash
from iso_fixture import fixture_iso

CHROMIUM = "/usr/bin/chromium"
SCRIPT = os.path.join(REPO, "tests", "browser", "console_page.mjs")
PORT = 8090

pytestmark = pytest.mark.skipif(not os.access(CHROMIUM, os.X_OK),
                                reason="Debian's chromium is not installed (/usr/bin/chromium)")

# Server texts that must reach the page as text: markup in a workstation
# name and in a group name.
EVIL_NAME = "<script>window.__pwned=1</script><img src=x onerror=\"window.__pwned=2\">"
EVIL_GROUP = "Lab <i>'1'</i> & \"co\""


def seeded_config():
    now = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    return {
        "settings": {"http_port": 8080, "admin_port": PORT, "enable_tftp": True, "enable_proxy_dhcp": False},
        "global": {"title": "Postazione Velmio", "language": "it", "keyboard_layout": "it",
                   "enable_vnc": True, "vnc_password": "assist-pw", "vnc_require_consent": True,
                   "allow_user_server_change": True, "allow_user_domain_change": True,
                   "default_pxe_mode": "live", "sink_volume": 85, "source_volume": 85},
        "groups": {EVIL_GROUP.lower(): {"id": EVIL_GROUP.lower(), "name": EVIL_GROUP, "pxe_mode": "inherit",
                                        "use_custom_config": False, "profile": {}}},
        "clients": {
            "0A:00:00:00:00:01": {"mac": "0A:00:00:00:00:01", "name": EVIL_NAME, "group": EVIL_GROUP,
                                  "pxe_mode": "inherit", "custom": {}},
            # Seen just now: online for the next 65 seconds.
            "0A:00:00:00:00:02": {"mac": "0A:00:00:00:00:02", "name": "Aula 3 PC 1", "pxe_mode": "menu",
                                  "last_ip": "10.0.0.5", "last_seen": now, "last_arch": "UEFI 64-bit",
                                  "custom": {}},
        },
    }


class PageServer:
    def __init__(self, topo, tmp_path, config=None, adapters=()):
        self.topo = topo
        self.ns = topo.namespace("ui")
        # Adapters exist before the server starts, as on a real machine.
        for name, cidr in adapters:
            self.ns.dummy(name, cidr)
        self.data = tmp_path / "data"
        self.data.mkdir()
        (self.data / "config.json").write_text(json.dumps(config or seeded_config()))
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ProgramData": str(tmp_path / "pd")}
        self.proc = self.ns.start([velmio_path(), "--console", "--data-dir", str(self.data)], env=env)
        self.ns.wait_listening(PORT, proto="tcp", timeout=20, proc=self.proc)
        netns.wait_until(lambda: "Console di Gestione" in self.proc.stderr(), 20, what="console ready event")

    def browse(self, scenario, *args):
        """Runs one browser scenario; returns what it reported."""
        node = shutil.which("node")
        assert node, "node is not installed (make deps)"
        assert os.path.isdir(os.path.join(REPO, "node_modules", "playwright-core")), \
            "node_modules/playwright-core missing (npm ci)"
        res = self.ns.run([node, SCRIPT, scenario, f"http://127.0.0.1:{PORT}", *args], check=False, timeout=180,
                          cwd=REPO, env={**os.environ, "HOME": str(self.data.parent)})
        assert res.returncode == 0, f"browser scenario {scenario} failed:\n{res.stderr}\n{res.stdout}"
        return json.loads(res.stdout.strip().splitlines()[-1])

    def config(self):
        return json.loads((self.data / "config.json").read_text())


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("viewer closed early")
        data += chunk
    return data


def drain(conn):
    data = b""
    while chunk := conn.recv(65536):
        data += chunk
    return data


class ScriptedVNC:
    """A VNC server (RFB 3.8) at the workstation's address playing one
    scripted session per connection, in the given order: "open" (no
    authentication, a 64x48 screen, records what the viewer sends), "badauth"
    (VNC authentication that always fails) and "drop" (closed at once, as a
    workstation whose user refuses the session)."""

    def __init__(self, ns, address, sessions):
        with ns.entered():
            self.sock = socket.create_server((address, 5900))
        self.sock.settimeout(60)
        self.sessions = list(sessions)
        self.received = b""
        self.errors = []
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            for kind in self.sessions:
                conn, _ = self.sock.accept()
                with conn:
                    conn.settimeout(30)
                    getattr(self, kind)(conn)
        except Exception as e:  # reported by the test
            self.errors.append(repr(e))
        finally:
            self.sock.close()

    @staticmethod
    def offer(conn, security_type):
        conn.sendall(b"RFB 003.008\n")
        assert recv_exact(conn, 12) == b"RFB 003.008\n"
        conn.sendall(bytes([1, security_type]))
        assert recv_exact(conn, 1)[0] == security_type

    def open(self, conn):
        self.offer(conn, 1)
        conn.sendall(struct.pack(">I", 0))
        recv_exact(conn, 1)  # ClientInit
        name = b"postazione"
        pixel_format = struct.pack(">BBBBHHHBBB3x", 32, 24, 0, 1, 255, 255, 255, 16, 8, 0)
        conn.sendall(struct.pack(">HH", 64, 48) + pixel_format + struct.pack(">I", len(name)) + name)
        self.received += drain(conn)

    def badauth(self, conn):
        self.offer(conn, 2)
        conn.sendall(os.urandom(16))
        recv_exact(conn, 16)
        reason = b"password errata"
        conn.sendall(struct.pack(">II", 1, len(reason)) + reason)
        drain(conn)

    def drop(self, conn):
        pass


@pytest.fixture
def page_server(netns_topology, tmp_path):
    return PageServer(netns_topology, tmp_path)


def test_open_console_renders_escapes_searches_adds_and_switches_language(page_server):
    out = page_server.browse("open")
    assert out["language_body"] == {"language": "en"}

    cfg = page_server.config()
    added = cfg["clients"]["AA:BB:CC:00:11:22"]
    assert added["name"] == "Nuovo PC <b>" and added["group"] == EVIL_GROUP
    assert added["use_custom_config"] is True and added["pxe_mode"] == "inherit"
    custom = added["custom"]
    assert custom["default_server"] == "rds.example.test"
    # Title, VNC values and extra arguments come from the global profile.
    assert custom["title"] == "Postazione Velmio"
    assert custom["enable_vnc"] is True and custom["vnc_password"] == "assist-pw"
    assert custom["sink_volume"] == 85
    # The refused bad MAC left nothing behind; the seeded records are intact.
    assert sorted(cfg["clients"]) == ["0A:00:00:00:00:01", "0A:00:00:00:00:02", "AA:BB:CC:00:11:22"]
    assert cfg["clients"]["0A:00:00:00:00:01"]["name"] == EVIL_NAME
    # The last language chosen in the header was German.
    assert cfg["settings"]["console_language"] == "de"


def test_password_set_in_settings_then_login_wrong_and_right_then_logout(page_server):
    out = page_server.browse("password", "segreta-1")
    assert out["settings_posts"] == 1
    assert out["cookie"] is True and out["cookie_after_logout"] is False
    settings = page_server.config()["settings"]
    assert settings["admin_password_hash"] == password_hash("segreta-1")
    # The save sent the settings back as they were.
    assert (settings["http_port"], settings["admin_port"]) == (8080, PORT)
    assert settings["enable_tftp"] is True and settings["enable_proxy_dhcp"] is False
    assert settings["bind_ip"] == "auto"
    # The profile call after the save kept the two user switches.
    glob = page_server.config()["global"]
    assert glob["allow_user_server_change"] is True and glob["allow_user_domain_change"] is True


def key_event(keysym, down):
    return struct.pack(">BBxxI", 4, 1 if down else 0, keysym)


def test_vnc_viewer_connects_sends_ctrl_alt_del_and_reports_auth_failure_and_refusal(page_server):
    # The workstation is a host of its own: the relay never connects to the
    # server's own addresses.
    ws = page_server.topo.namespace("uiws")
    page_server.topo.veth(page_server.ns, ws, addr_a="10.0.0.1/24", addr_b="10.0.0.5/24")
    vnc = ScriptedVNC(ws, "10.0.0.5", ["open", "badauth", "drop"])
    out = page_server.browse("vnc")
    vnc.thread.join(10)
    assert vnc.errors == [] and not vnc.thread.is_alive()
    assert out["rfb_loads"] == 1, "the viewer module is loaded once"
    # Ctrl+Alt+Del reached the workstation as key presses and releases.
    ctrl, alt, delete = 0xFFE3, 0xFFE9, 0xFFFF
    sent = vnc.received
    presses = [sent.find(key_event(k, True)) for k in (ctrl, alt, delete)]
    releases = [sent.find(key_event(k, False)) for k in (delete, alt, ctrl)]
    assert -1 not in presses + releases and presses == sorted(presses) and releases == sorted(releases)
    assert presses[-1] < releases[0]
    audit = (page_server.data / "vnc-audit.log").read_text().splitlines()
    ends = [line.split("END outcome=")[1].split()[0] for line in audit if " END " in line]
    assert ends == ["CLOSED", "CLOSED", "DENIED_OR_TIMEOUT"]
    assert " FAIL " in audit[-1], "the last attempt reached no workstation"


def test_iso_upload_from_the_page_enables_the_usb_iso_download(page_server, tmp_path):
    iso = fixture_iso("2612201200")
    saved = tmp_path / "usb.iso"
    out = page_server.browse("iso", iso, str(saved))
    assert out["version"] == "2612201200"
    assert out["file_name"] == "velmio-os-2612201200-usb.iso"
    assert "lang=de" in out["url"]
    kept = page_server.data / "isos" / "active.iso"
    assert kept.stat().st_size == os.path.getsize(iso)
    # The download is the kept image with only the configuration slot
    # rewritten, and the slot names the language chosen in the form.
    with open(iso, "rb") as a, open(saved, "rb") as b:
        src, got = a.read(), b.read()
    assert len(got) == len(src)
    slot = src.find(b"#VELMIO_PRECONF_SLOT_V1\n")
    assert slot >= 0
    assert src[:slot] == got[:slot] and src[slot + 16384:] == got[slot + 16384:]
    assert b"\nlanguage = de\n" in got[slot:slot + 16384]


def test_groups_dialog_delete_and_group_actions_from_the_workstations_tab(netns_topology, tmp_path):
    cfg = seeded_config()
    # The seeded group's member has its own configuration and boot mode, so
    # that putting it back on the global configuration shows; a second
    # group has the other workstation as its one member.
    cfg["clients"]["0A:00:00:00:00:01"].update(use_custom_config=True, pxe_mode="install")
    cfg["groups"]["lab 2"] = {"id": "lab 2", "name": "Lab 2", "pxe_mode": "inherit", "profile": {}}
    cfg["clients"]["0A:00:00:00:00:02"]["group"] = "Lab 2"
    server = PageServer(netns_topology, tmp_path, cfg)
    out = server.browse("groups")
    assert out["actions"] == [{"group": EVIL_GROUP, "action": "wol"}, {"group": EVIL_GROUP, "action": "reset_global"}]
    assert out["wol_total"] == 1 and out["reset_affected"] == 1

    cfg = server.config()
    assert sorted(cfg["groups"]) == ["aula due", EVIL_GROUP.lower()]
    due = cfg["groups"]["aula due"]
    assert (due["name"], due["description"], due["pxe_mode"], due["use_custom_config"]) == \
        ("Aula Due", "Piano terra", "menu", False)
    # The own profile typed before the switch went off is kept, with the
    # values the dialog takes from the global profile.
    prof = due["profile"]
    assert (prof["default_server"], prof["default_domain"], prof["language"]) == ("rds2.example.test", "SCUOLA", "en")
    assert prof["title"] == "Postazione Velmio" and prof["vnc_password"] == "assist-pw" and prof["enable_vnc"] is True
    assert prof["default_pxe_mode"] == "live"
    # reset_global put the member back on the global configuration.
    first = cfg["clients"]["0A:00:00:00:00:01"]
    assert first.get("group", "") == "" and first["use_custom_config"] is False and first["pxe_mode"] == "inherit"
    # Deleting Lab 2 detached its member, which keeps its own boot mode.
    second = cfg["clients"]["0A:00:00:00:00:02"]
    assert second.get("group", "") == "" and second["pxe_mode"] == "menu"


GLOBAL_KEYS = {
    "title", "subtitle", "language", "keyboard_layout", "allow_user_lang_change", "allow_user_server_change",
    "allow_user_domain_change", "allow_user_net_change", "allow_user_bt_change", "allow_user_audio_change",
    "allow_user_mic_change", "allow_user_display_change", "default_server", "default_domain", "rd_gateway",
    "default_user", "clear_all_on_disconnect", "enable_usb_drives", "enable_printers", "enable_smartcard",
    "enable_webcam", "enable_audio", "enable_microphone", "enable_vnc", "vnc_password", "vnc_require_consent",
    "sink_volume", "source_volume", "extra_freerdp_args", "default_pxe_mode",
}


def test_default_configuration_form_sends_the_whole_profile(netns_topology, tmp_path):
    cfg = seeded_config()
    # Values the form does not show: they must come back as they are.
    cfg["global"].update(default_server="rds-globale.test", default_domain="SCUOLA",
                         allow_user_server_change=False, allow_user_domain_change=False)
    server = PageServer(netns_topology, tmp_path, cfg)
    out = server.browse("global")
    assert set(out["body"]) == GLOBAL_KEYS
    glob = server.config()["global"]
    assert set(glob) == GLOBAL_KEYS
    assert (glob["default_server"], glob["default_domain"]) == ("rds-globale.test", "SCUOLA")
    assert glob["allow_user_server_change"] is False and glob["allow_user_domain_change"] is False
    for key, want in out["expected"].items():
        assert glob[key] == want, key


def test_network_settings_save_sends_bind_list_overrides_and_the_two_switches(netns_topology, tmp_path):
    server = PageServer(netns_topology, tmp_path, adapters=[("lan0", "10.0.0.1/24"), ("lan1", "10.1.0.1/24")])
    out = server.browse("network")
    assert [c["bind_ip"] for c in out["cases"]] == ["auto", "10.0.0.1", "multi"]
    cfg = server.config()
    settings = cfg["settings"]
    assert settings["bind_ip"] == "multi" and settings["bind_ips"] == ["10.0.0.1", "10.1.0.1"]
    assert settings["adapter_overrides"] == {
        "10.0.0.1": {"default_server": "rds-a.test", "default_domain": "DOMA"},
        "10.1.0.1": {"default_server": "", "default_domain": "DOMB"},
    }
    assert (settings["http_port"], settings["admin_port"]) == (8080, PORT)
    glob = cfg["global"]
    assert glob["allow_user_server_change"] is False and glob["allow_user_domain_change"] is False
    # Nothing else of the profile changed.
    seeded = seeded_config()["global"]
    assert {k: glob[k] for k in seeded if not k.startswith("allow_user_")} == \
        {k: v for k, v in seeded.items() if not k.startswith("allow_user_")}


def test_maintenance_backup_restore_and_unreachable_release_check(page_server, tmp_path):
    saved = tmp_path / "backup.json"
    out = page_server.browse("maintenance", str(saved))
    assert out["clients_restored"] == 2
    backup = json.loads(saved.read_text())
    assert list(backup) == ["format", "version", "created_at", "settings", "global", "groups", "clients"]
    assert backup["format"] == "velmio-config-backup" and "admin_password_hash" not in backup["settings"]
    # The workstation deleted and the title changed after the backup are back.
    cfg = page_server.config()
    assert sorted(cfg["clients"]) == ["0A:00:00:00:00:01", "0A:00:00:00:00:02"]
    assert cfg["global"]["title"] == "Postazione Velmio"


def site_config(count):
    """A site of `count` workstations in 20 groups: two in three seen just
    now (online), every fifth unnamed with the host name it reported, every
    tenth with its own profile."""
    now = datetime.datetime.now(datetime.timezone.utc)
    cfg = seeded_config()
    cfg["groups"] = {f"aula {g}": {"id": f"aula {g}", "name": f"Aula {g}", "pxe_mode": "inherit", "profile": {}}
                     for g in range(1, 21)}
    cfg["clients"] = {}
    for i in range(count):
        mac = "0A:00:00:%02X:%02X:%02X" % (i >> 16 & 255, i >> 8 & 255, i & 255)
        seen = now - datetime.timedelta(seconds=5 if i % 3 else 7200 + i)
        cfg["clients"][mac] = {
            "mac": mac, "name": f"PC {i:04d}" if i % 5 else "", "hostname": f"host-{i:04d}",
            "group": f"Aula {i % 20 + 1}" if i % 4 else "", "pxe_mode": "inherit",
            "last_ip": f"10.{i // 250}.{i % 250}.{i % 7 + 10}", "last_seen": seen.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "last_arch": "UEFI 64-bit", "last_version": "2612011200", "use_custom_config": i % 10 == 0,
            "custom": {"default_server": f"rds{i % 3}.example.test", "language": "it", "keyboard_layout": "it"},
        }
    return cfg


def test_a_thousand_workstations_table_search_tabs_sorting_filter_and_transfer(netns_topology, tmp_path):
    server = PageServer(netns_topology, tmp_path, site_config(1000))
    out = server.browse("scale")
    print("\n1000 workstations:", json.dumps(out, indent=1))
    # The bounds the page is built for, kept generous so that a busy
    # machine does not fail them; the figures above are the measurement.
    assert out["dom_nodes"] < 5000 and out["rows_in_dom"] == 50
    assert out["idle_bytes_per_minute"] < 1_000_000
    # Even with every poll carrying a changed state, gzip keeps a tab far
    # below the uncoded ~10 MB a minute.
    assert out["busy_bytes_per_minute"] < 1_000_000


def test_connection_lost_indicator_and_back_off(page_server):
    out = page_server.browse("lost")
    print("\nconnection lost:", out)


def small_site():
    cfg = seeded_config()
    cfg["groups"]["lab 2"] = {"id": "lab 2", "name": "Lab 2", "pxe_mode": "inherit", "profile": {}}
    cfg["clients"] = {
        "0A:00:00:00:00:01": {"mac": "0A:00:00:00:00:01", "name": "Uno", "pxe_mode": "inherit", "custom": {}},
        "0A:00:00:00:00:02": {"mac": "0A:00:00:00:00:02", "name": "Due", "pxe_mode": "menu", "custom": {}},
        "0A:00:00:00:00:03": {"mac": "0A:00:00:00:00:03", "name": "", "hostname": "pc-tre", "pxe_mode": "inherit",
                              "custom": {}},
    }
    return cfg


def test_bulk_move_wake_delete_and_name_from_hostname(netns_topology, tmp_path):
    server = PageServer(netns_topology, tmp_path, small_site())
    out = server.browse("bulk")
    assert out["wake"]["total"] == 2
    clients = server.config()["clients"]
    assert sorted(clients) == ["0A:00:00:00:00:03"]
    assert clients["0A:00:00:00:00:03"]["name"] == "pc-tre"


def test_csv_export_then_import_with_a_bad_line(netns_topology, tmp_path):
    server = PageServer(netns_topology, tmp_path, small_site())
    work = tmp_path / "csv"
    work.mkdir()
    out = server.browse("csv", str(work))
    assert out == {"applied": 4, "errors": 1}
    clients = server.config()["clients"]
    assert sorted(clients) == ["0A:00:00:00:00:01", "0A:00:00:00:00:02", "0A:00:00:00:00:03", "AA:BB:CC:00:00:77"]
    new = clients["AA:BB:CC:00:00:77"]
    assert (new["name"], new["group"], new["hostname"], new["pxe_mode"]) == ("Nuova da CSV", "Lab 2", "pc-77", "menu")
    # The first exported line (Due, in name order) was renamed; the others
    # came back unchanged.
    assert sorted(c["name"] for c in clients.values()) == ["", "Nuova da CSV", "Rinominato", "Uno"]
