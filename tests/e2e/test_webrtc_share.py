"""Direct transfers from end to end: the real pwg shares a file through the development tunnel
service, and headless Chromium opens the printed link, negotiates a WebRTC data channel with
pwg's manager through the page and saves the file. It runs in a private network namespace
(page_support/webrtc_share.py says why).

The endpoint tests at the bottom talk to the signalling paths of a real server (pwg-serve-tool)
with the real manager, over plain HTTP.
"""

import concurrent.futures
import contextlib
import hashlib
import json
import re
import subprocess
import time
import urllib.error
import urllib.request

import pytest

from page_support import netns
from page_support.browser import sha256, wait_for_file
from page_support.real_server import RealShare
from page_support.webrtc_share import (  # noqa: F401 (fixtures)
    CHUNK, FINISH, LINK, NO_STUN, browsers, make_file, open_and_download, wait_for_direct_transfer, private_network,
    service, start_share)

HTTP_START = "Downloading by user"
HTTP_END = "File sending is complete."
FELL_BACK = re.compile(r"^#\d+ via link: no direct path, the recipient switched to the link$")
# Chromium hides its host addresses behind mDNS names unless told otherwise; the program must
# connect either way (through peer-reflexive candidates when the names cannot be resolved).
MDNS_SHOWN = ("--disable-features=WebRtcHideLocalIpsWithMdns",)


# A browser without the File System Access API (Firefox, Safari, phones), and a file above the
# page's in-memory limit, lowered for the test so the file stays small.
NO_FILE_STREAM = "delete window.showSaveFilePicker; window.pwgMemoryLimit = 64 * 1024;"
NO_SERVICE_WORKER = NO_FILE_STREAM + " delete Navigator.prototype.serviceWorker;"


@contextlib.contextmanager
def injected(browser, source):
    """Runs `source` in every page the browser opens within the block, before the page's own
    script."""
    if not source:
        yield
        return
    script = browser.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                            {"source": source})
    try:
        yield
    finally:
        browser.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument",
                                       {"identifier": script["identifier"]})


def finish_lines(share):
    return [line for line in share.lines if FINISH.match(line)]


def http_lines(share):
    return [line for line in share.lines if HTTP_START in line or HTTP_END in line]


@pytest.mark.parametrize("size,flags", [
    (3 * CHUNK + 1717, ()),         # full messages and a short last one
    (3 * CHUNK + 1717, MDNS_SHOWN),  # the same with Chromium's host addresses in the clear
    (CHUNK, ()),                     # exactly one full message
    (0, ()),                         # nothing but "EOF"
], ids=["several-chunks", "several-chunks-mdns-off", "one-chunk", "empty"])
def test_browser_receives_the_file_directly_and_the_share_ends_at_its_limit(
        browsers, start_share, work_dir, tmp_path, size, flags):
    shared = make_file(work_dir, "direct.bin", size)
    share = start_share(shared.name, "--max-downloads", "1")
    link = share.wait_for_line(LINK.match)
    browser = browsers(flags)
    open_and_download(browser, link, tmp_path / "downloads")

    saved = wait_for_file(tmp_path / "downloads", shared.name, size, 60)
    assert sha256(saved) == sha256(shared)
    assert browser.wait_for_view(["view-done", "view-error"], 30) == "view-done"
    assert share.finish() == 0

    finished = finish_lines(share)
    assert len(finished) == 1, share.lines
    assert http_lines(share) == [], "the file went over HTTP"
    assert any(re.match(r"#\d+ direct: ", line) for line in share.lines), share.lines
    assert share.lines.count("Maximum downloads (1) reached. Shutting down server.") == 1
    log = share.log()
    peer = re.search(r"Client info for peer ([0-9a-f]{32}): chrome on \d+\.tunnel\.pwg\.test "
                     r"\(Remote\)", log)
    assert peer, log
    assert FINISH.match(finished[0]).group(2) == peer.group(1)[:5]
    # The page's completion notice came, so the manager did not wait out its limit.
    assert "Timeout waiting for browser completion signal" not in log
    assert "Error sending file" not in log


@pytest.mark.parametrize("share_args,query", [
    (("--max-downloads", "1"), "?webrtc=off"),
    (("--max-downloads", "1", "--force-relay"), ""),
], ids=["recipient-turns-it-off", "sharer-forces-relay"])
def test_relayed_transfer_when_webrtc_is_off(
        browsers, start_share, work_dir, tmp_path, share_args, query):
    shared = make_file(work_dir, "relayed.bin", 3 * CHUNK + 5)
    share = start_share(shared.name, *share_args)
    link = share.wait_for_line(LINK.match)
    open_and_download(browsers(), link + query, tmp_path / "downloads")

    saved = wait_for_file(tmp_path / "downloads", shared.name, shared.stat().st_size, 60)
    assert sha256(saved) == sha256(shared)
    assert share.finish() == 0
    assert finish_lines(share) == []
    assert any(HTTP_START in line for line in share.lines)
    assert "Detected browser" not in share.log(), "the page asked for an offer"


@pytest.mark.parametrize("size", [2 * CHUNK + 11, 9 * 1024 * 1024], ids=["one-connection",
                                                                        "stripes"])
def test_a_connection_that_never_comes_up_falls_back_to_http(
        browsers, start_share, work_dir, tmp_path, size):
    """No ICE pair can connect: the page gives up on the direct attempt, fetches the file over
    HTTP, the sharer reads one line saying so, and the share still ends at its limit with one
    download."""
    shared = make_file(work_dir, "fallback.bin", size)
    share = start_share(shared.name, "--max-downloads", "1")
    link = share.wait_for_line(LINK.match)
    with netns.veth_unreachable():
        open_and_download(browsers(), link, tmp_path / "downloads")
        saved = wait_for_file(tmp_path / "downloads", shared.name, shared.stat().st_size, 90)
        assert sha256(saved) == sha256(shared)
        assert share.finish() == 0
    assert finish_lines(share) == []
    assert any(HTTP_START in line for line in share.lines)
    assert [line for line in share.lines if FELL_BACK.match(line)] == [
        "#1 via link: no direct path, the recipient switched to the link"], share.lines
    assert share.lines.count("Maximum downloads (1) reached. Shutting down server.") == 1
    log = share.log()
    assert "Detected browser" in log, "the page did not try the direct way first"
    # The attempt was dropped when the page switched, not left to its deadline.
    assert "switched to the link before its channel opened" in log


@pytest.mark.parametrize("script", ["", NO_FILE_STREAM], ids=["in-memory", "service-worker"])
def test_a_direct_transfer_cut_off_midway_ends_over_http(
        browsers, start_share, work_dir, tmp_path, script):
    """The veth addresses become unreachable while the file flows directly: the page notices
    the stall, fetches the rest over HTTP (into the same download when the service worker
    streams it), and the one download that counts is that one."""
    shared = make_file(work_dir, "cut.bin", 40 * 1024 * 1024)
    share = start_share(shared.name, "--max-downloads", "1")
    link = share.wait_for_line(LINK.match)
    browser = browsers()
    with injected(browser, script):
        open_and_download(browser, link, tmp_path / "downloads")
        wait_for_direct_transfer(browser)
        with netns.veth_unreachable():
            saved = wait_for_file(tmp_path / "downloads", shared.name, shared.stat().st_size,
                                  120)
            assert sha256(saved) == sha256(shared)
            assert share.finish(timeout=120) == 0
    assert finish_lines(share) == []
    assert [line for line in share.lines if HTTP_START in line] != []
    # The direct transfer had begun: its own line says where it stopped, and no "no direct path".
    assert [line for line in share.lines if FELL_BACK.match(line)] == []
    assert share.lines.count("Maximum downloads (1) reached. Shutting down server.") == 1


# Records the page's peer connections in the order it makes them (stripe 0 first) and each
# one's data channel, so a test can break one stripe.
RECORD_STRIPES = """
window.__stripes = [];
const NativeConnection = window.RTCPeerConnection;
window.RTCPeerConnection = class extends NativeConnection {
  constructor(...args) {
    super(...args);
    window.__stripes.push(this);
    this.addEventListener("datachannel", (event) => { this.__channel = event.channel; });
  }
};
"""

STRIPED_OFFER = re.compile(r"Offer for peer ([0-9a-f]{32}) in 4 stripes")


def read_events(path):
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def test_a_large_file_comes_in_stripes_and_is_put_together_exactly(
        browsers, start_share, work_dir, tmp_path):
    """A file from 8 MiB on is asked for in four stripes; pieces arriving on different
    connections are put back in order, and it is one direct download."""
    shared = make_file(work_dir, "striped.bin", 24 * 1024 * 1024 + 4321)
    share = start_share(shared.name, "--max-downloads", "1")
    link = share.wait_for_line(LINK.match)
    open_and_download(browsers(), link, tmp_path / "downloads")
    saved = wait_for_file(tmp_path / "downloads", shared.name, shared.stat().st_size, 120)
    assert sha256(saved) == sha256(shared)
    assert share.finish(timeout=60) == 0
    assert len(finish_lines(share)) == 1, share.lines
    assert http_lines(share) == [], "the file went over HTTP"
    log = share.log()
    assert STRIPED_OFFER.search(log), log
    used = re.search(r"sent on (\d) of 4 stripes", log)
    assert used and int(used.group(1)) >= 2, log


@pytest.mark.parametrize("script", ["", NO_FILE_STREAM], ids=["in-memory", "service-worker"])
def test_a_stripe_dying_midway_the_link_carries_on_from_the_first_missing_byte(
        browsers, start_share, work_dir, tmp_path, script):
    """One stripe's channel closes mid-transfer: the sharer tells the others and lets go, and
    the page fetches the rest over the link from the first byte it lacks, keeping every whole
    piece before it."""
    shared = make_file(work_dir, "stripe-dies.bin", 48 * 1024 * 1024)
    events = tmp_path / "events.ndjson"
    share = start_share(shared.name, "--max-downloads", "1", "--events", str(events))
    link = share.wait_for_line(LINK.match)
    browser = browsers()
    with injected(browser, RECORD_STRIPES + script):
        open_and_download(browser, link, tmp_path / "downloads")
        wait_for_direct_transfer(browser)
        closed = browser.driver.execute_script(
            "const pc = window.__stripes[1];"
            "if (!pc || !pc.__channel) return false;"
            "pc.__channel.close(); return true;")
        assert closed, "the page made no second stripe"
        saved = wait_for_file(tmp_path / "downloads", shared.name, shared.stat().st_size, 120)
        assert sha256(saved) == sha256(shared)
        assert share.finish(timeout=120) == 0
    assert finish_lines(share) == []
    assert "Error sending file" in share.log()
    assert share.lines.count("Maximum downloads (1) reached. Shutting down server.") == 1
    started = [e for e in read_events(events) if e["event"] == "download_started"]
    assert [e["route"] for e in started] == ["direct", "link"], started
    # The link starts where the page's pieces in order end: a whole number of striped messages.
    resumed = started[1]["range"]
    assert resumed is not None and resumed["end"] == shared.stat().st_size - 1, started
    assert resumed["start"] > 0 and resumed["start"] % (CHUNK - 8) == 0, started


@pytest.mark.parametrize("script,direct", [
    (NO_FILE_STREAM, True),       # the page's service worker streams the channel to disk
    (NO_SERVICE_WORKER, False),   # no service worker: the browser downloads over the link
], ids=["service-worker", "no-service-worker"])
def test_a_large_file_without_a_file_stream_is_saved_as_it_arrives(
        browsers, start_share, work_dir, tmp_path, script, direct):
    shared = make_file(work_dir, "streamed.bin", 6 * CHUNK + 4321)
    share = start_share(shared.name, "--max-downloads", "1")
    link = share.wait_for_line(LINK.match)
    browser = browsers()
    with injected(browser, script):
        open_and_download(browser, link, tmp_path / "downloads")
        saved = wait_for_file(tmp_path / "downloads", shared.name, shared.stat().st_size, 60)
        assert sha256(saved) == sha256(shared)
        assert browser.wait_for_view(["view-done", "view-error"], 30) == "view-done"
        assert share.finish() == 0
    if direct:
        assert len(finish_lines(share)) == 1, share.lines
        assert http_lines(share) == [], "the file went over HTTP"
        # The worker is registered for the link alone.
        scope = browser.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "navigator.serviceWorker.getRegistration(location.pathname + '/')"
            ".then((r) => done(r ? r.scope : null), (e) => done(String(e)));")
        assert scope == link + "/"
    else:
        assert finish_lines(share) == []
        assert any(HTTP_START in line for line in share.lines)
        assert "Detected browser" not in share.log(), "the page asked for an offer"


def test_two_pages_at_once_are_two_transfers(
        browsers, start_share, work_dir, tmp_path):
    shared = make_file(work_dir, "twice.bin", 5 * CHUNK + 99)
    share = start_share(shared.name, "--max-downloads", "2")
    link = share.wait_for_line(LINK.match)
    first, second = browsers(), browsers(MDNS_SHOWN)
    open_and_download(first, link, tmp_path / "one")
    open_and_download(second, link, tmp_path / "two")

    for directory in ("one", "two"):
        saved = wait_for_file(tmp_path / directory, shared.name, shared.stat().st_size, 60)
        assert sha256(saved) == sha256(shared)
    assert share.finish() == 0
    finished = finish_lines(share)
    assert len(finished) == 2, share.lines
    assert FINISH.match(finished[0]).group(2) != FINISH.match(finished[1]).group(2)
    assert http_lines(share) == []
    assert share.lines.count("Maximum downloads (2) reached. Shutting down server.") == 1


def test_a_direct_download_counts_once(browsers, start_share, work_dir, tmp_path, service):
    """With a limit of two, a direct download leaves the share running, and one more (over
    HTTP) ends it: counted neither twice nor never."""
    shared = make_file(work_dir, "counted.bin", 2 * CHUNK + 3)
    share = start_share(shared.name, "--max-downloads", "2")
    link = share.wait_for_line(LINK.match)
    open_and_download(browsers(), link, tmp_path / "downloads")
    wait_for_file(tmp_path / "downloads", shared.name, shared.stat().st_size, 60)
    share.wait_for_line(FINISH.match)
    assert share.running(), share.lines

    got = subprocess.run(["curl", "-sS", "--fail-with-body", *service.curl_args(), link],
                         capture_output=True, timeout=60)
    assert got.returncode == 0, got.stderr
    assert hashlib.sha256(got.stdout).hexdigest() == sha256(shared)
    assert share.finish() == 0
    limit = share.lines.index("Maximum downloads (2) reached. Shutting down server.")
    started = [i for i, line in enumerate(share.lines) if HTTP_START in line]
    assert len(started) == 1 and started[0] < limit


# ---- the signalling paths of a real server, over HTTP ----------------------------------------

PEER_ID = re.compile(r"^[0-9a-f]{32}$")
CANDIDATE = re.compile(r"^candidate:\S+ \d+ (?i:udp|tcp) \d+ \S+ \d+ typ [a-z]+$")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    shared = make_file(tmp_path_factory.mktemp("served"), "served.bin", 1000)
    with RealShare(shared, env=NO_STUN) as running:
        yield running


def call(server, method, path, body=None):
    """(status, body text, content type) of one request to /<uid>/<path>."""
    data = body
    if body is not None and not isinstance(body, bytes):
        data = json.dumps(body).encode()
    request = urllib.request.Request(f"{server.link}/{path}", data=data, method=method)
    try:
        with urllib.request.urlopen(request, timeout=30) as reply:
            return reply.status, reply.read().decode(), reply.headers.get("Content-Type")
    except urllib.error.HTTPError as error:
        return error.code, error.read().decode(), error.headers.get("Content-Type")


def offer(server):
    status, text, kind = call(server, "GET", "offer")
    assert status == 200, text
    assert kind == "application/json; charset=utf-8"
    value = json.loads(text)
    assert value["type"] == "offer" and value["sdp"].startswith("v=0")
    assert PEER_ID.match(value["peerId"]), value["peerId"]
    return value["peerId"]


def test_each_offer_names_a_new_peer_whose_candidates_end_with_the_marker(server):
    first, second = offer(server), offer(server)
    assert first != second

    taken = []
    for _ in range(400):
        status, text, kind = call(server, "GET", f"candidate?peer={first}")
        if status == 204:
            if taken and taken[-1] == {"candidate": "end-of-candidates"}:
                break
            time.sleep(0.05)
            continue
        assert status == 200 and kind == "application/json; charset=utf-8", (status, text)
        taken.append(json.loads(text))
    else:
        pytest.fail(f"gathering never ended; candidates so far {taken}")
    # The veth addresses of the namespace give at least one host candidate.
    *candidates, end = taken
    assert end == {"candidate": "end-of-candidates"}
    assert candidates, "no candidate before the end marker"
    for candidate in candidates:
        assert CANDIDATE.match(candidate["candidate"]), candidate
        assert set(candidate) == {"candidate", "sdpMid", "sdpMLineIndex"}
    # Once the marker is taken there is nothing more.
    assert call(server, "GET", f"candidate?peer={first}")[:2] == (204, "")


def test_signalling_posts_without_anything_to_act_on_answer_skip(server):
    known = offer(server)
    unknown = "0" * 32
    cases = [
        ("answer", {}),
        ("answer", {"peerId": unknown, "sdp": "v=0\r\n", "type": "answer"}),
        ("candidate", {"candidate": "candidate:1 1 udp 1 10.0.0.1 9 typ host"}),
        ("candidate", {"peerId": unknown, "candidate": "candidate:1 1 udp 1 10.0.0.1 9 typ host",
                       "sdpMid": "0", "sdpMLineIndex": 0}),
        ("candidate", {"peerId": known, "candidate": "", "sdpMid": "0", "sdpMLineIndex": 0}),
        ("candidate", {"peerId": known, "candidate": " end-of-candidates "}),
        ("complete", b""),
        ("complete", {"peerId": unknown}),
    ]
    answers = [call(server, "POST", path, body)[:3] for path, body in cases]
    assert answers == [(200, "skip", "text/plain; charset=utf-8")] * len(cases)


@pytest.mark.parametrize("query,status,text", [
    ("candidate?peer=" + "f" * 32, 404, "Unknown peer"),
    ("candidate", 404, "Missing peer parameter"),
    ("candidate?peer=", 404, "Missing peer parameter"),
])
def test_candidate_poll_refusals(server, query, status, text):
    got_status, got_text, _ = call(server, "GET", query)
    assert (got_status, text in got_text) == (status, True), got_text


def test_a_candidate_before_the_answer_is_taken(server):
    known = offer(server)
    candidate = {"peerId": known, "candidate": "candidate:1 1 udp 2122260223 10.231.0.2 9 typ host",
                 "sdpMid": "0", "sdpMLineIndex": 0}
    assert call(server, "POST", "candidate", candidate)[:2] == (200, "OK")


def test_answer_without_sdp_for_a_known_peer_is_refused(server):
    known = offer(server)
    status, _, _ = call(server, "POST", "answer", {"peerId": known, "type": "answer"})
    assert status == 400
    # The peer is still there, and a malformed answer did not take the manager down.
    assert call(server, "GET", f"candidate?peer={known}")[0] in (200, 204)
    offer(server)


def test_an_offer_burst_and_a_deeply_nested_peer_id_leave_the_share_serving(tmp_path):
    """200 offers at once are bounded (503 beyond the limits, never a crash), and posts whose
    peerId is nested 70,000 deep are refused with 400; the share keeps serving its file."""
    shared = make_file(tmp_path, "hostile.bin", 1000)
    with RealShare(shared, env=NO_STUN) as running:
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            statuses = list(pool.map(lambda _: call(running, "GET", "offer")[0], range(200)))
        assert set(statuses) <= {200, 503}, statuses
        # At least one second's worth, at most the cap on offers waiting for their channel.
        assert 10 <= statuses.count(200) <= 24, statuses

        deep = b'{"peerId": ' + b"[" * 70000 + b"]" * 70000 + b"}"
        for path in ("answer", "candidate", "complete"):
            assert call(running, "POST", path, deep)[0] == 400, path
        assert running.process.poll() is None, running.output
        with urllib.request.urlopen(f"{running.link}/download", timeout=30) as reply:
            assert reply.read() == shared.read_bytes()
