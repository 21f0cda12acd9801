"""The private network namespace of tests/support/netns-run, as the WebRTC tests use it.

netns-run gives the namespace a default route over its own veth pair, since Chromium gathers
ICE candidates only on the default route's interface; both ends of the pair are inside, so
nothing can leave it.
"""

import contextlib
import os
import subprocess
from pathlib import Path

NETNS_RUN = Path(__file__).resolve().parents[2] / "support" / "netns-run"


def inside():
    """True in netns-run's namespace (its veth pair exists only there)."""
    if os.environ.get("PWG_IN_NETNS") != "1":
        return False
    interfaces = Path("/proc/self/net/dev").read_text().splitlines()[2:]
    return any(line.split(":")[0].strip() == "pwg0" for line in interfaces)


def _ip(*words):
    subprocess.run(["ip", *words], check=True)


@contextlib.contextmanager
def veth_unreachable():
    """Within the block nothing reaches the veth addresses, so no ICE candidate pair can work,
    while loopback (the tunnel, the page's requests) goes on as before. Local addresses are
    looked up before any other rule, so the local table moves behind a blackhole rule."""
    if not inside():
        raise RuntimeError("not inside tests/support/netns-run")
    _ip("rule", "add", "pref", "10", "to", "10.231.0.0/24", "blackhole")
    _ip("rule", "add", "pref", "100", "table", "local")
    _ip("rule", "del", "pref", "0")
    try:
        yield
    finally:
        _ip("rule", "add", "pref", "0", "table", "local")
        _ip("rule", "del", "pref", "100")
        _ip("rule", "del", "pref", "10")
