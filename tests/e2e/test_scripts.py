"""scripts/pwg as a user meets it when a step fails: the step's own output,
status 1, and no older pwg started in its place.

The script runs from a copy of the repository's scripts folder, with stand-ins
for the set-up script and for cmake, so each failure can be staged in a second.
"""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


def executable(path: Path, body: str):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text("#!/bin/sh\n" + body + "\n")
    path.chmod(0o755)


@pytest.fixture
def tree(tmp_path):
    root = tmp_path / "repo"
    (root / "scripts").mkdir(parents=True)
    shutil.copy(REPO / "scripts" / "pwg", root / "scripts" / "pwg")
    # A pwg from an earlier build: it must never run after a failed step.
    executable(root / "build" / "dev" / "bin" / "pwg", f"touch {tmp_path}/stale-pwg-ran")
    return root


def run(tree: Path, setup: str, cmake: str):
    executable(tree / "scripts" / "setup", setup)
    bin_dir = tree.parent / "bin"
    executable(bin_dir / "cmake", cmake)
    env = dict(os.environ, PATH=f"{bin_dir}:{os.environ['PATH']}")
    return subprocess.run(
        ["bash", str(tree / "scripts" / "pwg"), "--version"],
        capture_output=True, text=True, env=env, timeout=30,
    )


@pytest.mark.parametrize(
    "setup, cmake, shown",
    [
        # set-up fails half-way: what it printed, and nothing after it runs
        ("echo 'E: Unable to locate package libfoo-dev'; exit 100",
         "echo cmake-ran >&2; exit 0", "E: Unable to locate package libfoo-dev"),
        # the build fails: the compiler's message
        ("exit 0",
         'case "$*" in *--build*-n*) echo "[1/2] pwg.cpp";; '
         '*--build*) echo "main.cpp:3: error: expected \';\'"; exit 1;; esac',
         "main.cpp:3: error: expected ';'"),
    ],
)
def test_a_failing_step_stops_with_its_output(tree, setup, cmake, shown):
    result = run(tree, setup, cmake)
    assert result.returncode == 1
    assert shown in result.stderr
    assert "cmake-ran" not in result.stderr
    assert result.stderr.rstrip("\n").split("\n")[-1].startswith("scripts/pwg: '")
    assert not (tree.parent / "stale-pwg-ran").exists()


def test_a_build_with_work_to_do_is_announced(tree):
    build = 'case "$*" in *--build*-n*) echo "[1/90] core.cpp";; esac'
    result = run(tree, "exit 0", build)
    assert result.returncode == 0
    assert result.stderr == "building pwg (the first build takes several minutes)\n"
    assert (tree.parent / "stale-pwg-ran").exists()  # the freshly "built" one

    up_to_date = 'case "$*" in *--build*-n*) echo "ninja: no work to do.";; esac'
    (tree.parent / "stale-pwg-ran").unlink()
    result = run(tree, "exit 0", up_to_date)
    assert result.returncode == 0
    assert result.stderr == ""
