"""`--events`: the share's NDJSON stream, read from a share driven through
the development service with real downloads."""
import hashlib
import json
import re
import subprocess
import time

from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from page_support.pwg_share import PwgShare

LINK = re.compile(r"^https://\d+\.tunnel\.pwg\.test/[A-Za-z0-9]{8}$")
TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")


def read_events(text):
    events = [json.loads(line) for line in text.splitlines()]
    for event in events:
        assert list(event)[:2] == ["event", "time"], event
        assert TIME.match(event["time"]), event
    return events


def names(events):
    return [event["event"] for event in events]


def test_events_on_standard_output_follow_a_share_to_its_limit(devservice, pwg_binary, work_dir):
    data = bytes(range(256)) * 4096
    (work_dir / "data.bin").write_bytes(data)
    env = clean_env(work_dir.parent / "home", devservice.env)
    # The human lines go to standard error: a file here, read as it grows.
    human_path = work_dir / "human.txt"
    with open(human_path, "w") as human_file:
        share = subprocess.Popen(
            [str(pwg_binary), "--cli", "share", "data.bin", "--events", "-",
             "--max-downloads", "1"],
            cwd=work_dir, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=human_file, text=True)
    try:
        deadline = time.monotonic() + 60
        while not (links := [l for l in human_path.read_text().splitlines() if LINK.match(l)]):
            assert time.monotonic() < deadline and share.poll() is None, human_path.read_text()
            time.sleep(0.1)
        link = links[0]
        got = subprocess.run(["curl", "-sS", "--fail", *devservice.curl_args(), link],
                             capture_output=True, timeout=60)
        assert got.returncode == 0, got.stderr
        out, _ = share.communicate(timeout=60)
    finally:
        share.kill()
    human = human_path.read_text().splitlines()
    assert share.returncode == 0, human
    events = read_events(out)
    digest = hashlib.sha256(data).hexdigest()

    assert names(events)[:2] == ["tunnel", "link"]
    assert events[0]["ready"] is True and events[0]["type"] == "default"
    assert events[0]["server"] == link.split("/")[2]
    assert events[1]["link"] == link
    assert [e["sha256"] for e in events if e["event"] == "sha256"] == [digest]

    transfer = [e for e in events if e["event"].startswith("download_")]
    assert [(e["event"], e["id"], e["route"]) for e in transfer] == [
        ("download_started", 1, "link"), ("download_completed", 1, "link")]
    assert transfer[0]["range"] is None and transfer[0]["size"] == len(data)
    assert transfer[1]["bytes"] == len(data) and transfer[1]["counted"] is True
    assert names(events)[-2:] == ["limit_reached", "share_ended"]
    assert {"downloads": 1, "limit": 1}.items() <= events[-2].items()
    assert {"reason": "limit", "downloads": 1, "interrupted": 0,
            "bytes": len(data)}.items() <= events[-1].items()
    for event in events:
        if event["event"] == "progress":
            assert event["id"] == 1 and 0 < event["bytes"] <= len(data)
    assert f"SHA-256: {digest}" in human


def test_events_file_records_why_a_share_could_not_start(run_pwg, work_dir):
    result = run_pwg("--cli", "share", "missing.pdf", "--events", "events.ndjson")
    assert result.returncode == 1
    assert result.stderr.splitlines() == ['"missing.pdf" does not exist!']
    events = read_events((work_dir / "events.ndjson").read_text())
    assert [(e["event"], e["message"]) for e in events] == [
        ("error", '"missing.pdf" does not exist!')]


def test_events_file_that_cannot_be_written_is_one_line(run_pwg):
    result = run_pwg("--cli", "share", "report.txt", "--events", "no/such/dir/events.ndjson")
    assert result.returncode == 1
    assert result.stdout == ""
    assert result.stderr.splitlines() == [
        "Cannot write the events: [Errno 2] No such file or directory: "
        "'no/such/dir/events.ndjson'"]

