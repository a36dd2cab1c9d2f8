"""The console's ISO imports against the real server in a network namespace:
an upload of the real OS image with curl, the guard refusing a second import
while a slow upload holds it, a path import with a pasted, quoted path, and
an upload far larger than the server's memory use streaming to disk."""
import hashlib
import json
import re
import shutil
import socket

import pytest

import netns
from netns import netns_topology  # noqa: F401  (pytest fixture)
from iso_fixture import fixture_iso
from test_console import PORT, read_http_reply, start_console

BUSY = "Un'altra importazione ISO è già in corso."
READY_FILES = ["boot/vmlinuz", "boot/initrd.img", "live/filesystem.squashfs", "bootx64.efi"]
BOUNDARY = "velmioTestBoundary"


@pytest.fixture(scope="module")
def real_iso():
    return fixture_iso("2612201200")


@pytest.fixture
def console(netns_topology, tmp_path):
    return start_console(netns_topology, tmp_path)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def curl_upload(console, iso, scheme="http", timeout=120):
    """curl -F iso=@file from inside the namespace: (status, reply)."""
    res = console.ns.run(["curl", "-s", "-k", "-w", "\n%{http_code}", "-F", f"iso=@{iso}",
                          f"{scheme}://127.0.0.1:{PORT}/api/admin/upload-iso"], timeout=timeout)
    body, _, status = res.stdout.rpartition("\n")
    return int(status), json.loads(body)


def state(console):
    status, _, st = console.json("GET", "/api/admin/state")
    assert status == 200
    return st


def read_reply(sock):
    status, _, body = read_http_reply(sock)
    return status, json.loads(body)


def slow_upload(console, head_part, total_len):
    """Starts an upload whose body is sent by the caller: returns the socket
    after the request head and the first bytes of the body are out."""
    s = console.connect(timeout=120)
    s.sendall((f"POST /api/admin/upload-iso HTTP/1.1\r\nHost: localhost:{PORT}\r\nConnection: close\r\n"
               f"Content-Type: multipart/form-data; boundary={BOUNDARY}\r\n"
               f"Content-Length: {total_len}\r\n\r\n").encode() + head_part)
    return s


def part_head(filename):
    return (f"--{BOUNDARY}\r\nContent-Disposition: form-data; name=\"iso\"; filename=\"{filename}\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n").encode()


TAIL = f"\r\n--{BOUNDARY}--\r\n".encode()


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_upload_of_the_real_image(console, real_iso, tmp_path, scheme):
    iso = tmp_path / "Velmio OS 2612.iso"
    shutil.copyfile(real_iso, iso)
    status, reply = curl_upload(console, iso, scheme)
    assert (status, reply) == (200, {"ok": True, "version": "2612201200"})

    data = console.data_dir
    for rel in READY_FILES:
        assert (data / "pxeroot" / rel).stat().st_size > 0, rel
    assert sorted(p.name for p in (data / "isos").iterdir()) == ["active.iso"]
    assert digest(data / "isos" / "active.iso") == digest(real_iso)
    assert (data / "isos" / "active.iso").stat().st_mode & 0o777 == 0o644

    settings = json.loads((data / "config.json").read_text())["settings"]
    assert settings["active_iso_version"] == "2612201200"
    assert settings["active_iso_name"] == "Velmio OS 2612.iso"
    assert re.fullmatch(r"\d\d/\d\d/\d{4} \d\d:\d\d:\d\d", settings["active_iso_imported"])

    st = state(console)
    svc = st["services"]
    assert svc["iso_ready"] is True and svc["importing_iso"] is False and svc["import_message"] == ""
    assert "Immagine PXE caricata ed estratta con successo: Velmio OS 2612.iso (versione 2612201200)" in \
        [e["message"] for e in st["events"]]


def test_second_import_while_a_slow_upload_holds_the_guard(console, real_iso, tmp_path):
    image = open(real_iso, "rb").read()
    head = part_head("slow.iso")
    first_bytes = image[:1 << 20]
    s = slow_upload(console, head + first_bytes, len(head) + len(image) + len(TAIL))
    staging = console.data_dir / "isos" / "upload_staging.iso"
    netns.wait_until(lambda: state(console)["services"]["importing_iso"], 10, what="guard taken")
    assert state(console)["services"]["import_message"] == "Caricamento ed estrazione file .ISO in corso..."
    # The reader holds back the last bytes until it knows they are not the
    # start of the closing delimiter.
    netns.wait_until(lambda: staging.exists() and staging.stat().st_size >= len(first_bytes) - 4096, 10,
                     what="first megabyte on disk")
    written = staging.stat().st_size

    other = tmp_path / "other.iso"
    shutil.copyfile(real_iso, other)
    status, reply = curl_upload(console, other)
    assert (status, reply) == (409, {"ok": False, "error": BUSY})
    status, _, reply = console.json("POST", "/api/admin/import-iso-path", {"iso_path": str(other)})
    assert (status, reply) == (409, {"ok": False, "error": BUSY})
    # The running upload's staging file is left alone.
    assert staging.stat().st_size == written

    rest = image[len(first_bytes):]
    for i in range(0, len(rest), 1 << 20):
        s.sendall(rest[i:i + (1 << 20)])
    s.sendall(TAIL)
    status, reply = read_reply(s)
    assert (status, reply) == (200, {"ok": True, "version": "2612201200"})
    assert not staging.exists()
    assert digest(console.data_dir / "isos" / "active.iso") == digest(real_iso)
    svc = state(console)["services"]
    assert svc["importing_iso"] is False and svc["import_message"] == ""


def test_path_import_with_a_pasted_quoted_path(console, real_iso, tmp_path):
    iso = tmp_path / "dir with spaces" / "velmio-2612.iso"
    iso.parent.mkdir()
    shutil.copyfile(real_iso, iso)
    status, _, reply = console.json("POST", "/api/admin/import-iso-path", {"iso_path": f'  "{iso}"\t'})
    assert (status, reply) == (200, {"ok": True, "version": "2612201200"})
    assert state(console)["services"]["iso_ready"] is True
    # Used where it lies: nothing is copied into isos/.
    assert list((console.data_dir / "isos").iterdir()) == []
    settings = json.loads((console.data_dir / "config.json").read_text())["settings"]
    assert (settings["active_iso_name"], settings["active_iso_version"]) == ("velmio-2612.iso", "2612201200")

    status, _, reply = console.json("POST", "/api/admin/import-iso-path", {"iso_path": f'"{tmp_path}"'})
    assert (status, reply) == (400, {"ok": False, "error": f"File ISO non trovato sul server: {tmp_path}"})


def vm_hwm_kib(pid):
    with open(f"/proc/{pid}/comm") as f:
        assert f.read().strip() == "velmio-server"  # ip netns exec replaced itself with the server
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM")


def test_large_upload_streams_to_disk(console):
    size = 384 << 20
    before = vm_hwm_kib(console.proc.pid)
    head = part_head("huge.iso")
    s = slow_upload(console, head, len(head) + size + len(TAIL))
    zeros = bytes(1 << 20)
    for _ in range(size >> 20):
        s.sendall(zeros)
    s.sendall(TAIL)
    status, reply = read_reply(s)
    # All zeros is no ISO image: the upload arrived whole and the extraction refused it.
    assert status == 400 and reply["ok"] is False and reply["error"]
    assert list((console.data_dir / "isos").iterdir()) == []
    grown_mib = (vm_hwm_kib(console.proc.pid) - before) / 1024
    assert grown_mib < 64, f"peak memory grew by {grown_mib:.0f} MiB during a {size >> 20} MiB upload"
    events = [e["message"] for e in state(console)["events"]]
    assert f"Errore estrazione ISO caricata (huge.iso): {reply['error']}" in events


def tree_digests(root):
    return {str(p.relative_to(root)): (digest(p) if p.is_file() else "dir") for p in sorted(root.rglob("*"))}


@pytest.mark.parametrize("how", ["path", "upload"])
def test_failed_import_keeps_the_previous_boot_root(console, real_iso, tmp_path, how):
    status, _, reply = console.json("POST", "/api/admin/import-iso-path", {"iso_path": real_iso})
    assert (status, reply) == (200, {"ok": True, "version": "2612201200"})
    pxeroot = console.data_dir / "pxeroot"
    before = tree_digests(pxeroot)

    # The same image with another kernel, cut short inside the root image:
    # kernel and initrd come out whole, the root image does not.
    image = bytearray(open(real_iso, "rb").read())
    kernel = image.index((pxeroot / "boot/vmlinuz").read_bytes())
    image[kernel:kernel + 16] = b"another kernel.."
    root_image = (pxeroot / "live/filesystem.squashfs").read_bytes()
    cut = image.index(root_image) + len(root_image) // 2
    broken = tmp_path / "broken.iso"
    broken.write_bytes(image[:cut])
    if how == "path":
        status, _, reply = console.json("POST", "/api/admin/import-iso-path", {"iso_path": str(broken)})
        event = f"Errore importazione ISO broken.iso: {reply.get('error')}"
    else:
        status, reply = curl_upload(console, broken)
        event = f"Errore estrazione ISO caricata (broken.iso): {reply.get('error')}"
    assert status == 400 and reply["ok"] is False
    assert reply["error"].startswith("errore estrazione /") and reply["error"].endswith(": EOF")

    assert tree_digests(pxeroot) == before
    st = state(console)
    assert st["services"]["iso_ready"] is True
    assert event in [e["message"] for e in st["events"]]
    settings = json.loads((console.data_dir / "config.json").read_text())["settings"]
    assert settings["active_iso_version"] == "2612201200"
