"""A direct download is reported as one analytics event with the bytes sent, and as no tunnel
usage (the bytes never crossed the tunnel). Headless Chromium fetches the file over WebRTC
from the real pwg, in the private network namespace of the direct-transfer tests."""
import json
import re

from page_support.browser import sha256, wait_for_file
from page_support.webrtc_share import (  # noqa: F401 (fixtures)
    FINISH, LINK, browsers, make_file, open_and_download, private_network, service, start_share)

UUID = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$")


def test_direct_download_is_one_event_with_the_bytes_sent(
        browsers, start_share, service, work_dir, tmp_path):
    assert service.api("DELETE", "/_dev/telemetry")[0] == 200
    size = 10 * 1024 * 1024
    shared = make_file(work_dir, "direct.bin", size)
    share = start_share(shared.name, "--max-downloads", "1")
    link = share.wait_for_line(LINK.match)
    browser = browsers()
    open_and_download(browser, link, tmp_path / "downloads")
    saved = wait_for_file(tmp_path / "downloads", shared.name, size, 60)
    assert sha256(saved) == sha256(shared)
    assert share.finish() == 0
    assert [line for line in share.lines if FINISH.match(line)], "the file went over HTTP"

    collected = service.api("GET", "/_dev/telemetry")[1]
    assert collected["usage"] == {}
    failures = [c["event"]["logentry"]["message"] for c in collected["crashReports"]]
    assert not [m for m in failures if "umami" in m or "download event" in m], failures
    assert len(collected["events"]) == 1, collected["events"]
    sent = collected["events"][0]
    assert sent["userAgent"] == "Mozilla/5.0 AppleWebKit/537.36"
    payload = sent["body"]["payload"]
    assert UUID.match(payload.pop("website"))
    assert sent["body"]["type"] == "event"
    assert payload == {"hostname": "localhost", "url": "/", "language": "zh-TW",
                       "name": "P2P WebRTC download",
                       "data": {"bandwidth usage": ": 1MB ~ 100MB"}}
    assert "direct.bin" not in json.dumps(collected)
