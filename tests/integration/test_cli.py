"""The command line: flags, the one-shot modes and the default data
directory."""
import json
import os
import re
import signal
import stat

import pytest

from conftest import base_env
from netns import netns_topology, wait_until  # noqa: F401 (fixture)

FLAGS = ["data-dir", "console", "open-admin", "set-http-port", "set-admin-port", "extract-iso",
         "release-manifest-url", "release-download-url"]


def settings(data_dir):
    with open(os.path.join(data_dir, "config.json")) as f:
        return json.load(f)["settings"]


def write_config(data_dir, **settings):
    os.makedirs(data_dir, exist_ok=True)
    with open(os.path.join(data_dir, "config.json"), "w") as f:
        json.dump({"settings": settings}, f)


def assert_usage(text):
    assert "Usage of " in text
    listed = re.findall(r"^  -([a-z-]+)", text, re.M)
    assert listed == FLAGS, text
    assert "Cartella dati e configurazioni del server PXE" in text


# --- port-setting mode -----------------------------------------------------

def test_set_http_port_keeps_admin_port(run_velmio, data_dir):
    r = run_velmio("-set-http-port", "8081", "-data-dir", data_dir)
    assert (r.returncode, r.stdout, r.stderr) == (0, "Porte configurate con successo: HTTP=8081, Admin=8090\n", "")
    s = settings(data_dir)
    assert (s["http_port"], s["admin_port"]) == (8081, 8090)
    assert (data_dir / "pxeroot").is_dir() and (data_dir / "isos").is_dir()


def test_equal_ports_fail_with_store_message_and_change_nothing(run_velmio, data_dir):
    r = run_velmio("--set-http-port=8090", "--data-dir", data_dir)
    assert r.returncode == 1
    assert r.stdout == ""
    assert r.stderr == ("Errore salvataggio porte: la porta HTTP PXE (8090) e la porta Console Admin (8090) "
                        "devono essere diverse\n")
    assert settings(data_dir)["http_port"] == 8080


def test_out_of_range_port_is_port_mode_but_keeps_the_port(run_velmio, data_dir):
    write_config(data_dir, http_port=8085, admin_port=8095)
    r = run_velmio("-set-admin-port", "70000", "-data-dir", data_dir)
    assert (r.returncode, r.stdout) == (0, "Porte configurate con successo: HTTP=8085, Admin=8095\n")
    assert settings(data_dir)["admin_port"] == 8095


def test_unopenable_data_dir(run_velmio, tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    r = run_velmio("-set-admin-port", "9000", "-data-dir", blocker)
    assert r.returncode == 1
    assert r.stderr.startswith("Errore apertura data-dir: ") and r.stderr.endswith("\n")


def test_port_flags_win_over_extraction(run_velmio, data_dir, tmp_path):
    r = run_velmio("-extract-iso", tmp_path / "missing.iso", "-set-http-port", "8082",
                   "-set-admin-port", "8092", "-data-dir", data_dir)
    assert (r.returncode, r.stdout, r.stderr) == (0, "Porte configurate con successo: HTTP=8082, Admin=8092\n", "")
    assert os.listdir(data_dir / "pxeroot") == []


# --- browser mode ----------------------------------------------------------

@pytest.fixture
def fake_browser(tmp_path):
    """A stand-in xdg-open that records its arguments; returns (bin dir,
    function that waits for and returns the recorded arguments)."""
    bindir = tmp_path / "bin"
    bindir.mkdir()
    log = tmp_path / "opened"
    script = bindir / "xdg-open"
    script.write_text(f'#!/bin/sh\nprintf "%s\\n" "$@" > "{log}.tmp" && mv "{log}.tmp" "{log}"\n')
    script.chmod(script.stat().st_mode | stat.S_IXUSR)

    def opened():
        wait_until(log.exists, timeout=10, what="xdg-open to be called")
        return log.read_text().splitlines()
    return str(bindir), opened


@pytest.mark.parametrize("config,port_file,extra,url", [
    ({"force_admin_https": True, "admin_port": 8090}, "8091\n", [], "https://localhost:8091"),
    ({"force_admin_https": True, "admin_port": 8090}, "porta\n", [], "https://localhost:8090"),
    ({"admin_port": 9100}, None, [], "http://localhost:9100"),
    ({"admin_port": 9100}, "70000", ["-set-http-port", "0"], "http://localhost:9100"),
    (None, None, [], "http://localhost:8090"),
])
def test_open_admin(run_velmio, data_dir, fake_browser, config, port_file, extra, url):
    bindir, opened = fake_browser
    if config is not None:
        write_config(data_dir, **config)
    if port_file is not None:
        (data_dir / "active-admin-port").write_text(port_file)
    r = run_velmio("--open-admin", *extra, "-data-dir", data_dir,
                   path=bindir + os.pathsep + os.environ.get("PATH", ""))
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
    assert opened() == [url]


def test_open_admin_without_a_browser_still_succeeds(run_velmio, data_dir, tmp_path):
    empty = tmp_path / "nothing-here"
    empty.mkdir()
    r = run_velmio("-open-admin", "-data-dir", data_dir, path=str(empty))
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")


# --- flag errors and help --------------------------------------------------

@pytest.mark.parametrize("args,first_line", [
    (["-nope"], "flag provided but not defined: -nope"),
    (["-set-http-port", "abc"], 'invalid value "abc" for flag -set-http-port: parse error'),
    (["-console=forse"], 'invalid boolean value "forse" for -console: parse error'),
    (["-data-dir"], "flag needs an argument: -data-dir"),
])
def test_bad_flags_exit_2_with_usage(run_velmio, data_dir, args, first_line):
    r = run_velmio("-data-dir", data_dir, *args)
    assert r.returncode == 2
    assert r.stdout == ""
    assert r.stderr.splitlines()[0] == first_line
    assert_usage(r.stderr)
    assert not (data_dir / "config.json").exists()


@pytest.mark.parametrize("flag", ["-h", "--help"])
def test_help_exits_0(run_velmio, flag):
    r = run_velmio(flag)
    assert (r.returncode, r.stdout) == (0, "")
    assert_usage(r.stderr)


# --- default data directory ------------------------------------------------

def test_older_data_directory_is_moved_before_anything_else(run_velmio, program_data, tmp_path):
    old = program_data / "VureRareraVozuda"
    write_config(old, http_port=8085, admin_port=8095)
    (old / "isos").mkdir()
    (old / "isos" / "keep.iso").write_text("iso")
    # Even with -data-dir elsewhere the move happens at start...
    r = run_velmio("-set-admin-port", "9001", "-data-dir", tmp_path / "elsewhere")
    assert r.returncode == 0, r.stderr
    new = program_data / "VelmioServer"
    assert not old.exists()
    assert (new / "isos" / "keep.iso").read_text() == "iso"
    assert settings(new)["http_port"] == 8085
    # ...and the default data directory is then the moved one.
    r = run_velmio("-set-admin-port", "9002")
    assert r.stdout == "Porte configurate con successo: HTTP=8085, Admin=9002\n"


def test_existing_data_directory_leaves_older_one_alone(run_velmio, program_data):
    write_config(program_data / "VelmioServer", http_port=8081)
    write_config(program_data / "VureRareraVozuda", http_port=8085)
    r = run_velmio("-set-admin-port", "9001")
    assert r.stdout == "Porte configurate con successo: HTTP=8081, Admin=9001\n"
    assert settings(program_data / "VureRareraVozuda")["http_port"] == 8085


# --- server mode -----------------------------------------------------------

@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_server_mode_banner_and_clean_stop(netns_topology, velmio_exe, program_data, data_dir, sig):  # noqa: F811
    # Its own network namespace: the server binds its real ports there.
    ns = netns_topology.namespace("cli")
    ns.link_up("lo")
    p = ns.start([velmio_exe, "-console", "-data-dir", str(data_dir)], env=base_env(program_data))
    banner = wait_until(lambda: p.stdout() or (not p.running() and "exited"), timeout=10, what="banner")
    assert re.fullmatch(r"Velmio Server \(v\.\d{10}\) in esecuzione\.\.\.\n", banner), banner + p.stderr()
    p.send_signal(sig)
    assert p.wait(timeout=15) == 0, p.stderr()
