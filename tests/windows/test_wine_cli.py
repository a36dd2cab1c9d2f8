"""The one-shot modes of velmio-server.exe under Wine give the very bytes
of the Linux build: config.json after two port saves, and the boot root
that an ISO extraction writes."""
import hashlib
import os
import sys

from conftest import linux_bin, wine_path, windows_exe

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "integration"))
import iso_fixture  # noqa: E402
import subprocess  # noqa: E402


def run_linux(*args):
    return subprocess.run([linux_bin(), *args], capture_output=True, timeout=120,
                          env=dict(os.environ, ProgramData="/nonexistent-programdata"))


def tree_digest(root):
    """Relative path -> SHA-256 of every file below root (folders by name)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for d in dirnames:
            out[os.path.relpath(os.path.join(dirpath, d), root) + "/"] = "dir"
        for f in filenames:
            p = os.path.join(dirpath, f)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = hashlib.sha256(fh.read()).hexdigest()
    return out


def test_port_saves_twice_match_linux(wine, tmp_path):
    docs = {}
    for side in ("linux", "windows"):
        data = tmp_path / side
        data.mkdir()
        for port in ("8081", "8082"):
            if side == "linux":
                r = run_linux("-data-dir", str(data), "-set-http-port", port)
            else:
                r = wine.run(windows_exe(), "-data-dir", wine_path(data), "-set-http-port", port)
            assert r.returncode == 0, (side, port, r.stdout, r.stderr)
            assert f"HTTP={port}, Admin=8090".encode() in r.stdout
        docs[side] = (data / "config.json").read_bytes()
        assert not (data / "config.json.tmp").exists()
    assert b"\r" not in docs["windows"]
    assert b'"http_port": 8082' in docs["windows"]
    assert docs["windows"] == docs["linux"]


def test_extract_iso_matches_linux(wine, tmp_path):
    iso = iso_fixture.fixture_iso()
    trees = {}
    for side in ("linux", "windows"):
        data = tmp_path / side
        data.mkdir()
        if side == "linux":
            r = run_linux("-data-dir", str(data), "-extract-iso", iso)
        else:
            r = wine.run(windows_exe(), "-data-dir", wine_path(data), "-extract-iso", wine_path(iso),
                         timeout=300)
        assert r.returncode == 0, (side, r.stdout, r.stderr)
        assert b"Estrazione completata con successo" in r.stdout
        trees[side] = tree_digest(data / "pxeroot")
    assert len(trees["linux"]) > 5
    assert trees["windows"] == trees["linux"]
