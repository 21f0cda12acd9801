"""Ctrl+C while a name lookup of the tunnel host hangs: during the reachability probe and
during the bore client's own connection. Each case runs in a private network and mount namespace
whose name server never answers (page_support/slow_lookup.py)."""
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

HELPER = Path(__file__).resolve().parent / "page_support" / "slow_lookup.py"
INTERRUPT = "\nExiting on user request (Ctrl+C)...\n"


@pytest.mark.parametrize("case", ["probe", "tunnel"])
def test_ctrl_c_during_a_slow_name_lookup(pwg_binary, work_dir, case):
    (work_dir / "notes.txt").write_text("minutes\n")
    namespaces = ["unshare", "--net", "--mount"]
    if os.getuid() != 0:
        namespaces[1:1] = ["--user", "--map-root-user"]
    done = subprocess.run(
        [*namespaces, "--", sys.executable, str(HELPER), str(pwg_binary), str(work_dir),
         "notes.txt", case],
        capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert "error" not in result, result
    assert result["status"] == 0, result["output"]
    assert result["output"].endswith(INTERRUPT), result["output"]
    # Neither the probe nor the tunnel's stop waits for the lookup to give up.
    assert result["seconds"] < 1, result
