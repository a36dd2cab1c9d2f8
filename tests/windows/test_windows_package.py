"""The release archive for Windows (packaging/windows/build-zip.sh): what
it holds, and that its commands name the program beside them and the
service the program registers as."""
import os
import re
import shutil
import subprocess
import zipfile

import pytest

from conftest import REPO, windows_exe

SERVICE = "VelmioServer"
FILES = ["LEGGIMI.txt", "install-service.cmd", "remove-service.cmd", "start-service.cmd",
         "stop-service.cmd", "velmio-server.exe"]


@pytest.fixture(scope="module")
def archive(tmp_path_factory):
    exe = windows_exe()
    if not os.path.exists(exe):
        pytest.skip(f"{exe} is missing (make windows)")
    build = tmp_path_factory.mktemp("build")
    shutil.copy(exe, build / "velmio-server.exe")
    out = subprocess.run([os.path.join(REPO, "packaging", "windows", "build-zip.sh"), str(build)],
                         capture_output=True, text=True, timeout=120, check=True).stdout.strip()
    assert out == str(build / "velmio-server-windows.zip")
    with zipfile.ZipFile(out) as z:
        assert z.testzip() is None
        yield {i.filename: z.read(i) for i in z.infolist() if not i.is_dir()}


def test_listing_is_the_program_its_readme_and_the_service_commands(archive):
    assert sorted(archive) == [f"{SERVICE}/{f}" for f in FILES]


def test_program_is_the_build_without_its_debugging_sections(archive):
    exe = archive[f"{SERVICE}/velmio-server.exe"]
    with open(windows_exe(), "rb") as f:
        built = f.read()
    assert exe[:2] == b"MZ" and b".debug_info" in built and b".debug_info" not in exe
    assert len(exe) < len(built)


def test_texts_have_windows_line_ends(archive):
    for name, data in archive.items():
        if name.endswith((".cmd", ".txt")):
            assert data.count(b"\n") == data.count(b"\r\n") > 0, name


def commands(archive, name):
    text = archive[f"{SERVICE}/{name}"].decode("utf-8")
    return [l for l in text.splitlines() if l and not l.lower().startswith(("rem ", "@echo"))]


@pytest.mark.parametrize("name,verb", [("install-service.cmd", "create"), ("start-service.cmd", "start"),
                                       ("stop-service.cmd", "stop"), ("remove-service.cmd", "delete")])
def test_each_command_acts_on_the_service(archive, name, verb):
    sc = [l for l in commands(archive, name) if l.startswith("sc ")]
    assert f"sc {verb} {SERVICE}" in [" ".join(l.split()[:3]) for l in sc], sc
    # No other service is ever named.
    for l in sc:
        assert l.split()[2] == SERVICE, l


def test_install_registers_the_program_beside_it_and_opens_its_ports(archive):
    lines = commands(archive, "install-service.cmd")
    exe = [l for l in lines if l.startswith("set ")]
    assert exe == ['set "EXE=%~dp0velmio-server.exe"']
    create = next(l for l in lines if l.startswith(f"sc create {SERVICE} "))
    assert 'binPath= "\\"%EXE%\\""' in create and "start= auto" in create
    rules = " ".join(l for l in lines if l.startswith("netsh advfirewall firewall add rule"))
    assert 'name="Velmio Server (TCP)"' in rules and "localport=80,8080,8090" in rules
    assert 'name="Velmio Server (UDP)"' in rules and 'program="%EXE%"' in rules
    assert f"sc start {SERVICE}" in lines


def test_readme_names_the_data_directory_ports_and_commands(archive):
    text = archive[f"{SERVICE}/LEGGIMI.txt"].decode("utf-8")
    for needle in [r"%ProgramData%\VelmioServer", "UDP 67 e 4011", "UDP 69", "TCP 8080", "TCP 8090",
                   "install-service.cmd", "start-service.cmd", "stop-service.cmd", "remove-service.cmd"]:
        assert needle in text, needle
    assert re.search(r"Velmio Server \(TCP\)", text)
