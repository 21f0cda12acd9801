"""Download accounting from end to end: the real pwg shares a file through the development
service, curl downloads it through the tunnel, and the service's collectors show what the
program reported: tunnel usage, analytics events and crash reports (GET /_dev/telemetry)."""
import json
import re
import signal
import subprocess
import time
from urllib.parse import urlparse

import pytest

from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from page_support.pwg_share import PwgShare

LINK = re.compile(r"^https://\d+\.tunnel\.pwg\.test/[A-Za-z0-9]{8}$")
UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")
SIZE = 3 * 1024 * 1024 + 17
# Seconds from the end of a share to the end of the process: the program waits 2 s for pending
# reports, 1 s more for the cancelled ones and 2 s for crash reports; the rest is room for a
# loaded machine. (Posts that were waited for until their own time-out would take 10 s.)
EXIT_BOUND = 9
MARKER = "zqxmarker"
ACCOUNTING_FAILURES = ("Report download usage failed: ", "Track download event failed: ",
                       "Send umami event failed: ", "Download report failed")


@pytest.fixture
def start_share(pwg_binary, work_dir):
    shares = []

    def start(service, *args, extra_env=None):
        env = clean_env(work_dir.parent / "home", {**service.env, **(extra_env or {})})
        share = PwgShare(pwg_binary, work_dir, env, *args, merge_stderr=False)
        shares.append(share)
        return share

    yield start
    for share in shares:
        share.kill()


def make_file(path, size=SIZE):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(bytes(range(256)) * (size // 256) + b"x" * (size % 256))
    return path


def link_of(share):
    return share.wait_for_line(lambda line: LINK.match(line) is not None)


def curl(service, link, *extra):
    return subprocess.run(["curl", "-sS", *service.curl_args(), *extra, link],
                          capture_output=True, timeout=120)


def reports(service):
    status, body = service.api("GET", "/_dev/telemetry")
    assert status == 200, body
    return body


def calls(service, what):
    return service.api("GET", "/_dev/calls")[1]["calls"].get(what, 0)


def usage_path(domain):
    return f"POST /api/tunnel/{domain}/usage"


def event(name, data_value):
    """An analytics event as the collector stores its body (the site id checked apart)."""
    return {"type": "event", "payload": {
        "hostname": "localhost", "url": "/", "language": "zh-TW", "website": "ANY",
        "name": name, "data": {"bandwidth usage": data_value}}}


def event_bodies(collected):
    bodies = []
    for item in collected["events"]:
        assert item["userAgent"] == "Mozilla/5.0 AppleWebKit/537.36"
        body = json.loads(json.dumps(item["body"]))
        assert UUID.match(body["payload"]["website"]), body
        body["payload"]["website"] = "ANY"
        bodies.append(body)
    return bodies


def crash_messages(collected):
    return [c["event"]["logentry"]["message"] for c in collected["crashReports"]]


def accounting_crashes(collected):
    """The crash reports about the accounting itself (a headless machine under load has others:
    no clipboard, a slow WebRTC start)."""
    return [m for m in crash_messages(collected) if m.startswith(ACCOUNTING_FAILURES)]


def stop(share):
    share.process.send_signal(signal.SIGINT)
    assert share.finish() == 0


def test_one_http_download_reports_its_usage_and_one_event(devservice, start_share, work_dir):
    shared = make_file(work_dir / "photos.bin")
    share = start_share(devservice, shared.name, "--max-downloads", "1")
    link = link_of(share)
    domain = urlparse(link).hostname
    got = curl(devservice, link)
    assert got.returncode == 0 and got.stdout == shared.read_bytes(), got.stderr
    assert share.finish() == 0

    # The program waited for its reports before it ended.
    collected = reports(devservice)
    assert {d: [p["usage"] for p in e["posts"]] for d, e in collected["usage"].items()} == \
        {domain: [SIZE]}
    assert event_bodies(collected) == [event("P2P download", f"{domain}: 1MB ~ 100MB")]
    assert accounting_crashes(collected) == []


def test_every_get_of_the_file_reports_the_whole_size(devservice, start_share, work_dir):
    """Ranged requests each count, and so does one refused with 416: the report comes before
    the range is judged."""
    shared = make_file(work_dir / "resume.bin", 512 * 1024)
    share = start_share(devservice, shared.name)
    link = link_of(share)
    domain = urlparse(link).hostname
    first = curl(devservice, link, "-r", "0-99")
    rest = curl(devservice, link, "-r", "100-")
    assert first.stdout + rest.stdout == shared.read_bytes()
    beyond = curl(devservice, link, "-r", "900000-", "-o", "/dev/null", "-w", "%{http_code}")
    assert beyond.stdout == b"416"
    # A browser's visit gets the page, which is no download.
    page = curl(devservice, link, "-A", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0")
    assert b"<html" in page.stdout.lower()
    stop(share)

    collected = reports(devservice)
    assert list(collected["usage"]) == [domain]
    assert [post["usage"] for post in collected["usage"][domain]["posts"]] == [512 * 1024] * 3
    assert event_bodies(collected) == [event("P2P download", f"{domain}: \u2264 1MB")] * 3
    # A person reads the same on the service's page.
    page = subprocess.run(["curl", "-sS", devservice.api_url + "/_dev/telemetry.html"],
                          capture_output=True, text=True, timeout=30).stdout
    assert domain in page and "P2P download" in page


@pytest.mark.parametrize("faults,extra_env", [
    (("usage-hang", "analytics-hang", "crash-hang"), {}),
    (("usage-500", "analytics-500"), {}),
    ((), {"PWG_ANALYTICS_URL": "http://127.0.0.1:9"}),  # nothing listens: refused
], ids=["collectors-hang", "collectors-fail", "collector-refuses"])
def test_failing_collectors_change_nothing_for_the_download(
        devservice, start_share, work_dir, faults, extra_env):
    shared = make_file(work_dir / "photos.bin")
    devservice.set_faults(*faults)
    share = start_share(devservice, shared.name, "--max-downloads", "1", extra_env=extra_env)
    link = link_of(share)
    domain = urlparse(link).hostname
    got = curl(devservice, link)
    assert got.returncode == 0 and got.stdout == shared.read_bytes(), got.stderr
    share.wait_for_line(lambda line: line.startswith("Share ended: 1 download completed"))
    ended = time.monotonic()
    assert share.finish(timeout=60) == 0
    assert time.monotonic() - ended < EXIT_BOUND
    assert share.lines.count("Maximum downloads (1) reached. Shutting down server.") == 1
    assert not any("went wrong" in line or "failed" in line.lower() for line in share.lines)

    devservice.set_faults()
    collected = reports(devservice)
    assert calls(devservice, usage_path(domain)) == 1
    messages = accounting_crashes(collected)
    if "usage-500" in faults:
        # The usage post's error status is a crash report; the event is sent all the same, and
        # the collector's own error status is no error.
        assert calls(devservice, "POST /api/send") == 1
        assert len(messages) == 1 and messages[0].startswith("Report download usage failed: ")
    elif extra_env:
        assert collected["usage"][domain]["total"] == SIZE
        assert len(messages) == 1 and messages[0].startswith("Send umami event failed: ")


@pytest.mark.parametrize("privacy", [{}, {"DO_NOT_TRACK": "1"}, {"PWG_TELEMETRY": "off"}],
                         ids=["telemetry-on", "do-not-track", "telemetry-off"])
def test_reports_never_carry_names_paths_or_links_and_can_be_turned_off(
        devservice, start_share, work_dir, privacy):
    """A fault that is a crash report: the service refuses the usage post (its error names
    the tunnel's URL); and the shared file vanishing, which is the sharer's doing: the share
    ends with one line and reports nothing."""
    shared = make_file(work_dir / f"{MARKER} folder" / f"{MARKER} holiday.bin")
    devservice.set_faults("usage-500")
    share = start_share(devservice, str(shared.relative_to(work_dir)), extra_env=privacy)
    link = link_of(share)
    domain = urlparse(link).hostname
    assert curl(devservice, link).stdout == shared.read_bytes()
    shared.unlink()
    curl(devservice, link)
    assert share.finish() == 1
    said = share.process.stderr.read()
    assert "holiday.bin was deleted or moved while it was shared" in said, said

    collected = reports(devservice)
    assert calls(devservice, usage_path(domain)) == 1, "usage is reported whatever the setting"
    if privacy:
        assert calls(devservice, "POST /api/send") == 0
        assert collected["events"] == [] and collected["crashReports"] == []
        return
    assert event_bodies(collected) == [event("P2P download", f"{domain}: 1MB ~ 100MB")]
    messages = crash_messages(collected)
    assert any(m.startswith("Report download usage failed: ") for m in messages), messages
    assert not any(m.startswith("Exception occurred during processing of request")
                   for m in messages), messages
    everything = json.dumps(collected, ensure_ascii=False)
    for private in (MARKER, link, link.rsplit("/", 1)[1], str(work_dir)):
        assert private not in everything
    for crash in collected["crashReports"]:
        assert domain not in crash["raw"] and "127.0.0.1" not in crash["raw"]
