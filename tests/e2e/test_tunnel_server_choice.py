"""pwg lets the service name its tunnel servers and takes the near one, measured for real: each
case runs in a private network and mount namespace whose name server answers each tunnel
server's name after that server's delay (page_support/tunnel_choice.py)."""
import hashlib
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HELPER = Path(__file__).resolve().parent / "page_support" / "tunnel_choice.py"
FALLBACK = "Server tunnel selection failed, using builtin: "


def choose(pwg_binary, work_dir, distances, *faults):
    data = os.urandom(256 * 1024 + 3)
    (work_dir / "album.bin").write_bytes(data)
    namespaces = ["unshare", "--net", "--mount"]
    if os.getuid() != 0:
        namespaces[1:1] = ["--user", "--map-root-user"]
    done = subprocess.run(
        [*namespaces, "--", sys.executable, str(HELPER), str(pwg_binary), str(work_dir),
         "album.bin", distances, *faults],
        capture_output=True, text=True, timeout=180)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    # Whichever server carries it, the link serves the file and Ctrl+C ends the share.
    assert result["sha256"] == hashlib.sha256(data).hexdigest(), result
    assert result["status"] == 0, result
    return result


@pytest.mark.parametrize("distances, chosen", [
    # The far server is listed first; the near one is under the 40 ms threshold.
    ("far.pwg.test=250,near.pwg.test=5", "near.pwg.test"),
    # Neither is under the threshold: the lower latency wins in the second pass.
    ("far.pwg.test=400,near.pwg.test=90", "near.pwg.test"),
])
def test_the_near_server_carries_the_share(pwg_binary, work_dir, distances, chosen):
    result = choose(pwg_binary, work_dir, distances)
    assert result["host"] == chosen, result
    assert "Tunnel server chosen: " + chosen in result["log"]
    assert FALLBACK not in result["log"]


@pytest.mark.parametrize("fault, reason", [
    ("tunnels-error", "No tunnel servers are available in your region (development fault)"),
    ("tunnels-empty", "Unable to get avaliable tunnels, due to server configuration or no "
                      "tunnels available at this time."),
])
def test_a_list_that_cannot_be_used_falls_back_to_the_builtin_tunnel(pwg_binary, work_dir,
                                                                      fault, reason):
    result = choose(pwg_binary, work_dir, "near.pwg.test=5", fault)
    assert result["host"] == "tunnel.pwg.test", result
    assert FALLBACK + reason in result["log"]
