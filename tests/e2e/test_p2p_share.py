"""A peer-to-peer share from end to end: the real pwg binary publishes a file
through the local development tunnel server, and real clients download it
through the HTTPS front with the printed link."""
import hashlib
import json
import os
import re
import signal
import subprocess
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

from conftest import clean_env, connection_report, error_report
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from page_support.pwg_share import PwgShare

LINK = re.compile(r"^https://(\d+)\.tunnel\.pwg\.test/([A-Za-z0-9]{8})$")
INTERRUPT = ["", "Exiting on user request (Ctrl+C)..."]


class Share(PwgShare):
    """pwg running a share in the background; its error stream stays apart."""

    def __init__(self, binary, work_dir, env, *args, stdin=subprocess.DEVNULL):
        super().__init__(binary, work_dir, env, *args, merge_stderr=False, stdin=stdin)

    def link(self):
        return self.wait_for_line(lambda line: LINK.match(line) is not None)


@pytest.fixture
def shared_file(work_dir) -> Path:
    path = work_dir / "photos.bin"
    path.write_bytes(os.urandom(3 * 1024 * 1024 + 17))
    return path


@pytest.fixture
def start_share(pwg_binary, work_dir):
    shares = []

    def start(service, *args, extra_env=None, stdin=subprocess.DEVNULL):
        env = clean_env(work_dir.parent / "home", {**service.env, **(extra_env or {})})
        share = Share(pwg_binary, work_dir, env, *args, stdin=stdin)
        shares.append(share)
        return share

    yield start
    for share in shares:
        share.kill()


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def curl(service, link, *extra, timeout=120):
    return subprocess.run(
        ["curl", "-sS", "--fail-with-body", *service.curl_args(), *extra, link],
        capture_output=True,
        timeout=timeout,
    )


def test_share_prints_the_link_serves_the_file_and_ends_at_the_limit(
    devservice, start_share, shared_file, work_dir
):
    share = start_share(devservice, shared_file.name, "--max-downloads", "1", "--json", "link.json")
    link = share.link()
    got = curl(devservice, link)
    assert got.returncode == 0, got.stderr
    assert sha256(got.stdout) == sha256(shared_file.read_bytes())
    assert share.finish() == 0

    assert share.lines[:8] == [
        "Establishing tunnel connection...",
        "",
        "Please share the link below with the person you'd like to share the file with.",
        link,
        "",
        # No display here: the clipboard line is left out and nothing else is said.
        "Please keep the application running so the recipient can download the file.",
        "Press Ctrl+C to terminate the program when done.",
        "",
    ]
    assert f"Sharing information saved to link.json" in share.lines
    saved = (work_dir / "link.json").read_text()
    assert f'"link": "{link}"' in saved and '"upload_mode": "p2p"' in saved
    # Written with the digest, or again once the digest came after the link.
    assert json.loads(saved)["sha256"] == sha256(shared_file.read_bytes())
    assert f"SHA-256: {sha256(shared_file.read_bytes())}" in share.lines
    # The tunnel went away with the share.
    assert all(t["state"] != "open" for t in devservice.tunnels())


def test_json_dash_prints_the_link_record_alone_on_standard_output(
    devservice, start_share, shared_file, work_dir
):
    # "pwg … --json - | jq": standard output holds the record and nothing
    # else; the messages (the link among them) go to standard error.
    share = start_share(devservice, shared_file.name, "--json", "-", "--timeout", "2")
    record = json.loads(share.wait_for_line(lambda line: line.startswith("{")))
    # The file's digest is in the record when it was ready before the link.
    assert record.pop("sha256", sha256(shared_file.read_bytes())) == sha256(
        shared_file.read_bytes())
    assert share.finish() == 0
    assert [line for line in share.lines if line] == [share.lines[0]]
    messages = share.process.stderr.read().splitlines()
    link = next(line for line in messages if LINK.match(line))
    assert record == {
        "file": shared_file.name,
        "file_size": shared_file.stat().st_size,
        "upload_mode": "p2p",
        "tunnel_type": "default",
        "link": link,
        "user": {"user": None, "email": None},
    }
    assert not (work_dir / "-").exists()
    assert not any(line.startswith("Sharing information saved") for line in messages)


def test_json_and_events_cannot_share_standard_output(run_pwg):
    result = run_pwg("--cli", "share", "report.txt", "--json", "-", "--events", "-")
    assert (result.returncode, result.stdout) == (1, "")
    assert result.stderr == ("--json - and --events - cannot both write to standard output; "
                             "send one of them to a file\n")


def test_ranged_resume_through_the_tunnel(devservice, start_share, shared_file):
    # Two ranges that together deliver the file are one download.
    share = start_share(devservice, shared_file.name, "--max-downloads", "1")
    link = share.link()
    data = shared_file.read_bytes()
    first = curl(devservice, link, "-r", "0-999999")
    assert first.returncode == 0 and first.stdout == data[:1000000]
    rest = curl(devservice, link, "-r", "1000000-")
    assert rest.returncode == 0
    assert sha256(first.stdout + rest.stdout) == sha256(data)
    assert share.finish() == 0


@pytest.mark.parametrize("given", ["option", "environment", "prompt"])
def test_password_protects_the_link(devservice, start_share, shared_file, tmp_path, given):
    # Besides the option, the password can stay out of the process list: from
    # the environment, or read from standard input with "--auth-password -".
    args, env, stdin = ["--auth-password", "s3cret"], None, subprocess.DEVNULL
    if given == "environment":
        args, env = [], {"PWG_AUTH_PASSWORD": "s3cret"}
    elif given == "prompt":
        (tmp_path / "typed").write_text("s3cret\n")
        args, stdin = ["--auth-password", "-"], open(tmp_path / "typed")
    share = start_share(devservice, shared_file.name, *args, "--max-downloads", "1",
                        extra_env=env, stdin=stdin)
    link = share.link()
    share.wait_for_line(lambda line: line == "Authentication enabled - Username: pwg")
    refused = curl(devservice, link, "-o", "/dev/null", "-w", "%{http_code}")
    assert refused.stdout == b"401"
    got = curl(devservice, link, "-u", "pwg:s3cret")
    assert got.returncode == 0 and sha256(got.stdout) == sha256(shared_file.read_bytes())
    assert share.finish() == 0


def test_sixteen_visitors_at_once(devservice, start_share, shared_file):
    share = start_share(devservice, shared_file.name, "--max-downloads", "16")
    link = share.link()
    expected = sha256(shared_file.read_bytes())
    with ThreadPoolExecutor(16) as pool:
        results = list(pool.map(lambda _: curl(devservice, link), range(16)))
    assert [r.returncode for r in results] == [0] * 16
    assert {sha256(r.stdout) for r in results} == {expected}
    assert share.finish() == 0


def test_ctrl_c_while_serving_stops_the_share_once(devservice, start_share, shared_file):
    share = start_share(devservice, shared_file.name)
    share.link()
    share.wait_for_line(lambda line: line == "Press Ctrl+C to terminate the program when done.")
    share.process.send_signal(signal.SIGINT)
    assert share.finish() == 0
    assert share.lines[-2:] == INTERRUPT
    assert share.lines.count("Exiting on user request (Ctrl+C)...") == 1
    assert all(t["state"] != "open" for t in devservice.tunnels())


def test_ctrl_c_while_the_tunnel_starts(devservice_factory, start_share, shared_file):
    service = devservice_factory("--fault", "stall")
    share = start_share(service, shared_file.name)
    share.wait_for_line(lambda line: line == "Establishing tunnel connection...")
    time.sleep(1)  # let the client reach the stalled handshake
    share.process.send_signal(signal.SIGINT)
    assert share.finish(timeout=30) == 0
    assert share.lines[-2:] == INTERRUPT
    assert share.lines.count("Exiting on user request (Ctrl+C)...") == 1


def test_unreachable_tunnel_server_fails_to_connect(devservice_factory, start_share, shared_file):
    service = devservice_factory()
    service.stop()
    share = start_share(service, shared_file.name)
    assert share.finish() == 1
    assert share.lines[2:] == connection_report("tunnel.pwg.test", "Connection refused")


@pytest.mark.parametrize(
    "fault", ["garbage", "long-frame", "bad-challenge", "error", "close-handshake", "wrong-cert"]
)
def test_a_faulty_tunnel_server_ends_the_share_with_the_connection_report(
    devservice_factory, start_share, shared_file, fault
):
    service = devservice_factory("--fault", fault)
    share = start_share(service, shared_file.name)
    assert share.finish(timeout=30) == 1
    assert share.lines == ["Establishing tunnel connection...", ""] + error_report(
        "Failed to connect server"
    )
