"""The real OS image fixture, built once and cached by content.

build-test-iso.sh takes ~20 s (and root + apt the first time), so its output
is kept under $LAB_CACHE (default /tmp/rdp-lab-cache), keyed by a hash of
the script, the version and the environment switches that change the image.
A lock file makes concurrent test sessions wait for one build.
"""
import fcntl
import hashlib
import os
import subprocess

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARED = os.path.join(os.path.dirname(REPO), "shared")
BUILD_SCRIPT = os.path.join(SHARED, "fixtures", "build-test-iso.sh")
CACHE = os.environ.get("LAB_CACHE", "/tmp/rdp-lab-cache")


def velmio_bin():
    return os.environ.get("VELMIO_BIN", os.path.join(REPO, "build", "velmio-server"))


def fixture_iso(version="2612201200", no_preconf_slot=False, timeout=900):
    """Path of a cached test ISO for the given version, building it if needed."""
    with open(BUILD_SCRIPT, "rb") as f:
        script_hash = hashlib.sha256(f.read()).hexdigest()[:16]
    switches = "noslot" if no_preconf_slot else "slot"
    cache_dir = os.path.join(CACHE, "velmio-iso")
    os.makedirs(cache_dir, exist_ok=True)
    iso = os.path.join(cache_dir, f"test-{script_hash}-{version}-{switches}.iso")
    with open(iso + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.exists(iso):
            tmp = iso + ".building.iso"
            env = dict(os.environ, LAB_CACHE=CACHE)
            if no_preconf_slot:
                env["NO_PRECONF_SLOT"] = "1"
            subprocess.run(["bash", BUILD_SCRIPT, tmp, version], env=env, check=True,
                           stdout=subprocess.DEVNULL, timeout=timeout)
            os.replace(tmp, iso)
    return iso
