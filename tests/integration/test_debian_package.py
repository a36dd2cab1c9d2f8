"""The Debian package end to end: built from this build, installed into a
Debian 12 root with apt, booted there by a real systemd (systemd-nspawn)
inside a network namespace of its own, and driven as an administrator
would: systemctl, journalctl, dpkg, and clients in a second namespace.

The container root (debootstrap, ~1-2 min) is cached as a tar file under
$VELMIO_CI_CACHE (default /var/cache/velmio-ci), named by suite and by the
version of the recipe below, so a warm machine only unpacks it. The tests
need root, network namespaces, systemd-nspawn and the Debian packaging
tools (all in the Makefile's package list); they are skipped without them,
and when the container cannot be started at all on this machine.
"""
import contextlib
import fcntl
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

import pytest

import netns
from iso_fixture import fixture_iso
from netns import netns_topology_module  # noqa: F401  (fixture)

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
BUILD_DEB = os.path.join(REPO, "packaging", "debian", "build-deb.sh")

CACHE_DIR = os.environ.get("VELMIO_CI_CACHE", "/var/cache/velmio-ci")
SUITE = "bookworm"
# The package's run-time dependencies come with the root, so installing it
# needs no download. Changing this list needs a new version in the name.
ROOT_PACKAGES = "systemd,systemd-sysv,dbus,adduser,libcurl4,libfmt9,libssl3"
ROOT_TAR = os.path.join(CACHE_DIR, f"{SUITE}-systemd-root-v1.tar")

DATA = "/var/lib/VelmioServer"
SRV_IP, CLI_IP = "10.97.31.1", "10.97.31.2"
UNIT = "velmio-server"
PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def run(argv, timeout=60, check=True, **kw):
    res = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)
    if check and res.returncode != 0:
        raise AssertionError(f"{argv} failed ({res.returncode}):\n{res.stdout}\n{res.stderr}")
    return res


def require_tools(*tools):
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        pytest.skip(f"missing tools: {' '.join(missing)} (installed by `make test`)")


def apt_mirror():
    """The Debian archive that apt on this machine uses for SUITE."""
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path) as f:
            for stanza in f.read().split("\n\n"):
                fields = dict(re.findall(r"^([A-Za-z-]+):[ \t]*(.*)$", stanza, re.M))
                if SUITE in fields.get("Suites", "").split() and fields.get("URIs"):
                    return fields["URIs"].split()[0]
    for path in ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*.list"))]:
        with contextlib.suppress(OSError), open(path) as f:
            for line in f:
                m = re.match(r"\s*deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+" + SUITE + r"\s", line)
                if m:
                    return m.group(1)
    return "http://deb.debian.org/debian"


def container_root_tar():
    """The cached container root, made with debootstrap when missing (one
    builder at a time; the others wait for its result)."""
    os.makedirs(CACHE_DIR, exist_ok=True)
    with open(ROOT_TAR + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(ROOT_TAR):
            return ROOT_TAR
        require_tools("debootstrap")
        work = tempfile.mkdtemp(prefix="debootstrap-", dir=CACHE_DIR)
        try:
            res = run(["debootstrap", "--variant=minbase", f"--include={ROOT_PACKAGES}",
                       SUITE, os.path.join(work, "root"), apt_mirror()], timeout=900, check=False)
            if res.returncode != 0:
                log = res.stdout + res.stderr
                if re.search(r"Failed getting release file|Couldn't download|Temporary failure", log):
                    pytest.skip(f"no Debian mirror reachable for debootstrap:\n{log[-500:]}")
                raise AssertionError(f"debootstrap failed:\n{log[-2000:]}")
            run(["tar", "--numeric-owner", "-cf", ROOT_TAR + ".tmp", "-C", os.path.join(work, "root"), "."],
                timeout=300)
            os.replace(ROOT_TAR + ".tmp", ROOT_TAR)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    return ROOT_TAR


def container_init(nspawn_pid):
    """The pid (as seen here) of the container's PID 1, or None."""
    for status in glob.glob("/proc/[0-9]*/status"):
        with contextlib.suppress(OSError), open(status) as f:
            text = f.read()
        if re.search(rf"^PPid:\s*{nspawn_pid}$", text, re.M) and re.search(r"^NSpid:.*\s1$", text, re.M):
            return int(status.split("/")[2])
    return None


class Container:
    """A booted container: commands run in all of its namespaces."""

    def __init__(self, root, init_pid, srv, cli):
        self.root, self.init_pid, self.srv, self.cli = root, init_pid, srv, cli

    def sh(self, script, timeout=60, check=True):
        return run(["nsenter", "-t", str(self.init_pid), "-a", "env", "-i", f"PATH={PATH}",
                    "sh", "-c", script], timeout=timeout, check=check)

    def show(self, *props):
        out = self.sh(f"systemctl show -p {','.join(props)} {UNIT}").stdout
        return dict(line.split("=", 1) for line in out.splitlines() if "=" in line)

    def journal(self):
        out = self.sh(f"journalctl -u {UNIT} -o json --no-pager").stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def host_path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def velmio_uid(self):
        with open(self.host_path("/etc/passwd")) as f:
            for line in f:
                fields = line.split(":")
                if fields[0] == "velmio":
                    return int(fields[2])
        return None

    def curl(self, path, port=8090, data=None, timeout=30):
        argv = ["curl", "-sS", "-m", str(timeout), f"http://{SRV_IP}:{port}{path}"]
        if data is not None:
            argv += ["-H", "Content-Type: application/json", "--data-binary", json.dumps(data)]
        return self.cli.run(argv, timeout=timeout + 5).stdout


def service_sockets(ns):
    """{(proto, port)}, plus the adapter-pinned ones as (proto, port, ifname),
    of the sockets that velmio-server listens on in ns."""
    out = ns.run(["ss", "-H", "-lntup"]).stdout
    found = set()
    for line in out.splitlines():
        if '"velmio-server"' not in line:
            continue
        proto, local = line.split()[0], line.split()[4]
        m = re.match(r"(.*?)(?:%(\S+))?:(\d+)$", local)
        found.add((proto, int(m.group(3))))
        if m.group(2):
            found.add((proto, int(m.group(3)), m.group(2)))
    return found


EXPECTED_SOCKETS = {("udp", 67), ("udp", 69), ("udp", 4011), ("tcp", 80), ("tcp", 8080), ("tcp", 8090)}


@pytest.fixture(scope="module")
def deb(tmp_path_factory):
    require_tools("cmake", "dpkg-deb", "dpkg-shlibdeps")
    out = tmp_path_factory.mktemp("deb")
    path = run(["bash", BUILD_DEB, netns.build_dir(), str(out)], timeout=300).stdout.strip()
    assert re.fullmatch(r".*/velmio-server_\d{10}_[a-z0-9]+\.deb", path), path
    return path


@pytest.fixture(scope="module")
def container(deb, netns_topology_module):
    """The package installed with apt into a fresh copy of the cached root,
    booted with systemd in the namespace srv, reachable from cli."""
    require_tools("systemd-nspawn", "nsenter", "tar", "ss", "curl", "tftp")
    t = netns_topology_module
    srv, cli = t.namespace("debsrv"), t.namespace("debcli")
    t.veth(srv, cli, addr_a=f"{SRV_IP}/24", addr_b=f"{CLI_IP}/24")

    tar = container_root_tar()
    root = tempfile.mkdtemp(prefix="velmio-deb-root-", dir="/var/tmp")
    nspawn = None
    try:
        run(["tar", "--numeric-owner", "-xpf", tar, "-C", root], timeout=300)
        # apt reaches the mirror only if a dependency is missing from the root.
        shutil.copy("/etc/resolv.conf", os.path.join(root, "etc", "resolv.conf"))
        shutil.copy(deb, os.path.join(root, "tmp"))
        run(["chroot", root, "env", "-i", f"PATH={PATH}", "DEBIAN_FRONTEND=noninteractive",
             "apt-get", "install", "-y", "-q", "--no-install-recommends", "/tmp/" + os.path.basename(deb)],
            timeout=600)

        log = open(os.path.join(root, "nspawn.log"), "w")
        nspawn = subprocess.Popen(
            ["systemd-nspawn", "-q", "-D", root, "--boot", "--register=no", "--keep-unit",
             f"--machine=vlmdeb-{t.suffix}", "--link-journal=no", "--console=pipe",
             f"--network-namespace-path=/run/netns/{srv.name}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        init = None
        deadline = time.monotonic() + 30
        while init is None and nspawn.poll() is None and time.monotonic() < deadline:
            time.sleep(0.2)
            init = container_init(nspawn.pid)
        if init is None:
            with open(os.path.join(root, "nspawn.log")) as f:
                pytest.skip(f"systemd-nspawn cannot start a container here:\n{f.read()[-800:]}")
        c = Container(root, init, srv, cli)

        def booted():
            state = c.sh("systemctl is-system-running", check=False).stdout.strip()
            return state in ("running", "degraded")
        netns.wait_until(booted, timeout=90, interval=0.5, what="systemd in the container")
        yield c
    finally:
        if nspawn is not None:
            # SIGTERM asks the container's systemd to halt; a second one, or
            # SIGKILL, ends it at once.
            nspawn.send_signal(signal.SIGTERM)
            try:
                nspawn.wait(timeout=30)
            except subprocess.TimeoutExpired:
                nspawn.kill()
                nspawn.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def test_lintian_finds_no_errors(deb):
    require_tools("lintian")
    res = run(["lintian", "--no-tag-display-limit", deb], timeout=300, check=False)
    errors = [line for line in res.stdout.splitlines() if line.startswith("E:")]
    assert not errors, res.stdout


def test_service_is_ready_unprivileged_and_hardened(container):
    c = container
    props = c.show("Type", "ActiveState", "SubState", "MainPID", "UnitFileState")
    assert props["Type"] == "notify"
    assert (props["ActiveState"], props["SubState"]) == ("active", "running"), props
    assert props["UnitFileState"] == "enabled"

    status = c.sh(f"cat /proc/{props['MainPID']}/status").stdout
    uids = re.search(r"^Uid:\s+(.*)$", status, re.M).group(1).split()
    assert set(map(int, uids)) == {c.velmio_uid()}, status
    # Only CAP_NET_BIND_SERVICE (bit 10), effective and in the bounding set.
    for field in ("CapEff", "CapBnd"):
        assert int(re.search(rf"^{field}:\s+(\w+)$", status, re.M).group(1), 16) == 1 << 10, status

    # The start raised its descriptor limit to the hard one (setrlimit is
    # not filtered out).
    limits = c.sh(f"cat /proc/{props['MainPID']}/limits").stdout
    soft, hard = re.search(r"^Max open files\s+(\d+)\s+(\d+)", limits, re.M).groups()
    assert soft == hard, limits

    sockets = service_sockets(c.srv)
    assert EXPECTED_SOCKETS <= sockets, sockets
    # ProxyDHCP's adapter sockets are pinned to their device without CAP_NET_RAW.
    assert any(s[:2] == ("udp", 67) and len(s) == 3 for s in sockets), sockets

    report = c.sh(f"systemd-analyze security --no-pager {UNIT}").stdout
    exposure = float(re.search(r"Overall exposure level for \S+: ([\d.]+)", report).group(1))
    assert exposure <= 4.5, report


def test_served_to_another_namespace_and_logged_with_levels(container):
    c = container
    assert c.curl("/healthz", port=8080).strip() == "ok"
    assert "<html" in c.curl("/", port=8090).lower()
    ui = json.loads(c.curl("/api/public/ui-info"))
    assert ui["ok"] is True and re.fullmatch(r"\d{10}", ui["server_version"])
    # HTTPS on the same port, with the certificate the service made itself.
    tls = c.cli.run(["curl", "-sS", "-k", "-m", "30", f"https://{SRV_IP}:8090/api/public/ui-info"], timeout=35)
    assert json.loads(tls.stdout)["ok"] is True

    # A missing boot file is a warning of the TFTP server.
    res = c.cli.run(["tftp", SRV_IP, "-c", "get", "assente.bin", os.path.join(c.root, "assente.bin")],
                    check=False, timeout=20)
    assert "File non trovato" in res.stdout + res.stderr

    main_pid = c.show("MainPID")["MainPID"]

    def entries():
        return [e for e in c.journal() if e.get("_PID") == main_pid]
    netns.wait_until(lambda: any("TFTP file non trovato" in e["MESSAGE"] for e in entries()),
                     timeout=10, what="the TFTP warning in the journal")
    by_message = {e["MESSAGE"]: e["PRIORITY"] for e in entries()}
    ready = [m for m in by_message if m.startswith("[info] Console di Gestione (Build v.")]
    assert ready and by_message[ready[0]] == "6", by_message
    assert by_message["[info] Servizio TFTP avviato su UDP porta 69"] == "6", by_message
    warning = [m for m in by_message if m.startswith("[warn] TFTP file non trovato da " + CLI_IP)]
    assert warning and by_message[warning[0]] == "4", by_message
    # The prefixes are taken as levels, never kept in the text; and the
    # hardening leaves nothing that fails at start.
    assert not [m for m in by_message if m.startswith("<")], by_message
    assert not [m for m, p in by_message.items() if int(p) <= 3], by_message


def test_iso_import_by_path_from_the_isos_folder(container):
    c = container
    iso = fixture_iso()
    target = f"{DATA}/isos/velmio-test.iso"
    shutil.copy(iso, c.host_path(target))
    try:
        reply = json.loads(c.curl("/api/admin/import-iso-path", data={"iso_path": target}, timeout=120))
        assert reply.get("ok") is True, reply
        got = os.path.join(c.root, "tftp-bootx64.efi")
        c.cli.run(["tftp", "-m", "binary", SRV_IP, "-c", "get", "bootx64.efi", got], timeout=30)
        with open(got, "rb") as a, open(c.host_path(f"{DATA}/pxeroot/bootx64.efi"), "rb") as b:
            assert a.read() == b.read()
        assert os.stat(c.host_path(f"{DATA}/pxeroot/bootx64.efi")).st_uid == c.velmio_uid()
    finally:
        os.remove(c.host_path(target))


def test_stop_is_clean_and_a_restart_keeps_the_configuration(container):
    c = container
    reply = json.loads(c.curl("/api/admin/console-language", data={"language": "de"}))
    assert reply == {"ok": True, "language": "de"}

    started = time.monotonic()
    c.sh(f"systemctl stop {UNIT}", timeout=30)
    took = time.monotonic() - started
    props = c.show("ActiveState", "Result", "ExecMainCode", "ExecMainStatus")
    assert props["ActiveState"] == "inactive" and took <= 10, (props, took)
    # Exited by itself (code 1 = exited, not killed) with status 0.
    assert (props["Result"], props["ExecMainCode"], props["ExecMainStatus"]) == ("success", "1", "0"), props
    assert not service_sockets(c.srv)

    config = c.host_path(f"{DATA}/config.json")
    assert os.stat(config).st_uid == c.velmio_uid()
    # systemctl start returns on READY=1: by then every listener is bound.
    c.sh(f"systemctl start {UNIT}", timeout=60)
    assert EXPECTED_SOCKETS <= service_sockets(c.srv)
    assert json.loads(c.curl("/api/public/ui-info"))["console_language"] == "de"
    with open(config) as f:
        assert json.load(f)["settings"]["console_language"] == "de"
    assert os.stat(config).st_uid == c.velmio_uid()


def test_remove_keeps_the_data_and_purge_deletes_it(container):
    c = container
    c.sh("dpkg -r velmio-server", timeout=120)
    assert c.show("ActiveState")["ActiveState"] == "inactive"
    assert not service_sockets(c.srv)
    assert os.path.exists(c.host_path(f"{DATA}/config.json"))
    assert os.path.isdir(c.host_path(f"{DATA}/pxeroot"))

    c.sh("dpkg -P velmio-server", timeout=120)
    assert not os.path.exists(c.host_path(DATA))
