"""Extraction of OS images into the boot root through `-extract-iso`."""
import filecmp
import json
import os
import pty
import select
import subprocess
import time

import pytest

from iso_fixture import fixture_iso, velmio_bin

ASSETS = [  # (path in the image, path under pxeroot)
    ("boot/vmlinuz", "boot/vmlinuz"),
    ("boot/initrd.img", "boot/initrd.img"),
    ("live/filesystem.squashfs", "live/filesystem.squashfs"),
    ("pxe/lpxelinux.0", "lpxelinux.0"),
    ("pxe/ldlinux.c32", "ldlinux.c32"),
    ("pxe/bootx64.efi", "bootx64.efi"),
    ("pxe/bootia32.efi", "bootia32.efi"),
    ("pxe/version.txt", "version.txt"),
]


def run_extract(iso, data_dir, **kw):
    return subprocess.run([velmio_bin(), "-extract-iso", iso, "-data-dir", data_dir],
                          capture_output=True, text=True, timeout=120, **kw)


def write_tree(root, files):
    for rel, content in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(content)


def make_iso(tmp_path, name, files, tool="xorriso", joliet_first=False):
    """An image of the given files. tool "xorriso" writes Rock Ridge (and
    Joliet) names; "genisoimage" plain ISO 9660 names only (upper case,
    ";1" versions)."""
    tree = tmp_path / (name + ".tree")
    write_tree(tree, files)
    out = tmp_path / name
    if tool == "xorriso":
        cmd = ["xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-o", str(out), str(tree)]
    else:
        cmd = ["genisoimage", "-quiet", "-l", "-o", str(out), str(tree)]
    subprocess.run(cmd, check=True, capture_output=True, timeout=60)
    if joliet_first:
        # Move the supplementary (Joliet) descriptor in front of the primary one.
        with open(out, "r+b") as f:
            f.seek(16 * 2048)
            pvd, svd = f.read(2048), f.read(2048)
            assert pvd[0] == 1 and svd[0] == 2
            f.seek(16 * 2048)
            f.write(svd + pvd)
    return str(out)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def listing(root):
    out = []
    for dirpath, _, names in os.walk(root):
        out += [os.path.relpath(os.path.join(dirpath, n), root) for n in names]
    return sorted(out)


BASE = {
    "boot/vmlinuz": b"kernel-new" * 1000,
    "boot/initrd.img": b"initrd-new" * 777,
    "live/filesystem.squashfs": os.urandom(300_000),
}


@pytest.fixture(scope="module")
def real_iso():
    return fixture_iso("2612201200")


def test_real_image_matches_xorriso(real_iso, tmp_path):
    data = tmp_path / "data"
    r = run_extract(real_iso, str(data))
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"Estrazione completata con successo (versione 2612201200) in {data}/pxeroot\n"
    assert r.stderr == ""  # no progress display when stderr is not a terminal

    ref = tmp_path / "xorriso"
    subprocess.run(["xorriso", "-osirrox", "on", "-indev", real_iso, "-extract", "/", str(ref)],
                   check=True, capture_output=True, timeout=120)
    pxeroot = data / "pxeroot"
    expected = []
    for iso_path, root_path in ASSETS:
        if not (ref / iso_path).exists():
            continue
        expected.append(root_path)
        assert filecmp.cmp(ref / iso_path, pxeroot / root_path, shallow=False), root_path
    assert {"boot/vmlinuz", "live/filesystem.squashfs", "bootx64.efi", "version.txt"} <= set(expected)
    assert listing(pxeroot) == sorted(expected)  # no .tmp or fallback files left behind

    # The image is recorded as active, under the path exactly as typed.
    cfg = read(data / "config.json").decode()
    assert '"2612201200"' in cfg and real_iso in cfg


def test_progress_shown_on_a_terminal(real_iso, tmp_path):
    master, slave = pty.openpty()
    shown = b""
    proc = None
    try:
        proc = subprocess.Popen([velmio_bin(), "-extract-iso", real_iso, "-data-dir", str(tmp_path / "d")],
                                stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        slave = None
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:  # read while it runs, so a full terminal never blocks it
            ready, _, _ = select.select([master], [], [], 0.2)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # the terminal's other side has closed
                    break
                if not chunk:
                    break
                shown += chunk
            elif proc.poll() is not None:
                break
        assert proc.wait(timeout=10) == 0
    finally:
        if slave is not None:
            os.close(slave)
        os.close(master)
        if proc is not None and proc.poll() is None:
            proc.kill()
    assert b"/live/filesystem.squashfs" in shown and b"100%" in shown


def test_efi_fallback_and_version_from_file_name(tmp_path):
    """Plain ISO 9660 names (no Rock Ridge), only the removable-media EFI
    loader, no version.txt."""
    iso = make_iso(tmp_path, "my-os-2.4.iso", {**BASE, "EFI/BOOT/BOOTX64.EFI": b"removable-efi"},
                   tool="genisoimage")
    data = tmp_path / "data"
    r = run_extract(iso, str(data))
    assert r.returncode == 0, r.stderr
    assert r.stdout == f"Estrazione completata con successo (versione my-os-2.4) in {data}/pxeroot\n"
    pxeroot = data / "pxeroot"
    assert read(pxeroot / "bootx64.efi") == b"removable-efi"
    assert not (pxeroot / "efi_fallback_bootx64.efi").exists()
    for rel in BASE:
        assert read(pxeroot / rel) == BASE[rel]

    # Over a boot root that already holds a version.txt, that one wins.
    (pxeroot / "version.txt").write_text(" 2511010900\n")
    r = run_extract(iso, str(data))
    assert r.returncode == 0, r.stderr
    assert "(versione 2511010900)" in r.stdout


def test_pxe_loader_preferred_over_removable_one_with_joliet_first(tmp_path):
    files = {**BASE, "pxe/bootx64.efi": b"pxe-grub", "EFI/BOOT/BOOTX64.EFI": b"removable-efi",
             "pxe/version.txt": b"\n  2612301000 \n"}
    iso = make_iso(tmp_path, "both.iso", files, joliet_first=True)
    data = tmp_path / "data"
    os.makedirs(data / "pxeroot")
    (data / "pxeroot" / "efi_fallback_bootx64.efi").write_bytes(b"stale")
    r = run_extract(iso, str(data))
    assert r.returncode == 0, r.stderr
    assert "(versione 2612301000)" in r.stdout
    assert read(data / "pxeroot" / "bootx64.efi") == b"pxe-grub"
    assert not (data / "pxeroot" / "efi_fallback_bootx64.efi").exists()


def snapshot(root):
    """Every file, folder and link under root with its content."""
    out = {}
    for dirpath, dirs, names in os.walk(root):
        for n in dirs:
            out[os.path.relpath(os.path.join(dirpath, n), root)] = "dir"
        for n in names:
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, root)] = ("link", os.readlink(p)) if os.path.islink(p) else read(p)
    return out


def truncated_iso(tmp_path):
    """The image cut in the middle of the root image's data."""
    iso = make_iso(tmp_path, "cut.iso", BASE)
    image = read(iso)
    at = image.index(BASE["live/filesystem.squashfs"][:4096])
    assert image.index(BASE["boot/vmlinuz"]) < at and image.index(BASE["boot/initrd.img"]) < at
    with open(iso, "r+b") as f:
        f.truncate(at + 100_000)
    return iso


def iso_without_squashfs(tmp_path):
    files = {k: v for k, v in BASE.items() if k != "live/filesystem.squashfs"}
    files["pxe/bootx64.efi"] = b"new-efi"
    files["live/README"] = b"the root image is missing"
    return make_iso(tmp_path, "nosquash.iso", files)


@pytest.mark.parametrize("make,error", [
    (iso_without_squashfs, "file obbligatorio /live/filesystem.squashfs non trovato nell'ISO "
                           "(elemento \"filesystem.squashfs\" assente)"),
    (truncated_iso, "errore estrazione /live/filesystem.squashfs: EOF"),
], ids=["no-squashfs", "truncated"])
def test_failed_extraction_leaves_the_boot_root_as_it_was(tmp_path, make, error):
    # Kernel and initrd come before the root image: a failure at the root
    # image must not leave them swapped in beside the old one.
    iso = make(tmp_path)
    data = tmp_path / "data"
    write_tree(data / "pxeroot", {"boot/vmlinuz": b"old", "boot/initrd.img": b"old-initrd",
                                  "bootx64.efi": b"old-efi", "version.txt": b"1.0\n"})
    before = snapshot(data / "pxeroot")
    r = run_extract(iso, str(data))
    assert (r.returncode, r.stdout, r.stderr) == (1, "", f"Errore estrazione ISO: {error}\n")
    # Nothing new, not even the folder "live" or a temporary file.
    assert snapshot(data / "pxeroot") == before
    settings = json.loads((data / "config.json").read_text())["settings"]
    assert settings["active_iso_version"] == ""


def test_extraction_never_writes_through_a_planted_link(tmp_path):
    iso = make_iso(tmp_path, "linked.iso", BASE)
    data = tmp_path / "data"
    victim = tmp_path / "victim"
    victim.write_bytes(b"precious")
    root = data / "pxeroot"
    (root / "boot").mkdir(parents=True)
    (root / "live").mkdir()
    (root / "boot" / "vmlinuz.tmp").symlink_to(victim)
    (root / "live" / "filesystem.squashfs.tmp").symlink_to(tmp_path / "created-elsewhere")
    r = run_extract(iso, str(data))
    assert r.returncode == 0, r.stderr
    assert victim.read_bytes() == b"precious"
    assert not (tmp_path / "created-elsewhere").exists()
    for rel in ("boot/vmlinuz", "live/filesystem.squashfs"):
        assert not os.path.islink(root / rel)
        assert read(root / rel) == BASE[rel]
        assert not os.path.lexists(str(root / rel) + ".tmp")


@pytest.mark.parametrize("content,want", [
    (None, "impossibile aprire il file ISO: open {iso}: no such file or directory"),
    (b"\0" * 20000, "file ISO non valido o troncato: EOF"),
    (b"\0" * 40960, "intestazione ISO9660 (CD001) non trovata"),
], ids=["missing", "truncated", "no-cd001"])
def test_bad_image_files(tmp_path, content, want):
    iso = tmp_path / "bad.iso"
    if content is not None:
        iso.write_bytes(content)
    r = run_extract(str(iso), str(tmp_path / "data"))
    assert r.returncode == 1
    assert r.stderr == "Errore estrazione ISO: " + want.format(iso=iso) + "\n"
    assert r.stdout == ""


def test_directory_or_fifo_as_image(tmp_path):
    folder = tmp_path / "folder.iso"
    folder.mkdir()
    fifo = tmp_path / "pipe.iso"
    os.mkfifo(fifo)
    for path, reason in ((folder, "is a directory"), (fifo, "illegal seek")):
        r = run_extract(str(path), str(tmp_path / "data"))
        assert r.returncode == 1
        assert r.stderr == f"Errore estrazione ISO: file ISO non valido o troncato: read {path}: {reason}\n"


def test_unusable_data_dir(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    r = run_extract(str(tmp_path / "x.iso"), str(blocker))
    assert r.returncode == 1
    assert r.stderr.startswith("Errore apertura data-dir: ")
