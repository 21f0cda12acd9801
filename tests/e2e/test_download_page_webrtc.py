"""The page's direct-transfer side against a sending peer connection run in the same browser.

The sender stands in for the program's WebRTC manager as the page meets it: an offer with the
data channel "filetransfer", messages of at most 256 KiB sent one at a time, then "EOF". The
stand-in server carries the signalling. The transfer between the program's own stack and a
browser is tested with the WebRTC manager.
"""

import base64
import random
import time
from pathlib import Path

import pytest

from page_support.browser import Browser, sha256, wait_for_file
from page_support.standin_server import StandInServer

STATIC = Path(__file__).resolve().parents[2] / "static"
CHUNK = 256 * 1024

# Two peer connections in one headless browser find each other through their host addresses;
# the names that hide those addresses could not be resolved without multicast.
DIRECT_FLAGS = ["--disable-features=WebRtcHideLocalIpsWithMdns"]

START_SENDER = """
const done = arguments[arguments.length - 1];
const pc = new RTCPeerConnection();
const channel = pc.createDataChannel("filetransfer", {ordered: true});
channel.binaryType = "arraybuffer";
const payload = Uint8Array.from(atob(arguments[0]), (c) => c.charCodeAt(0));
const failAfter = arguments[2];
const sender = {pc: pc, channel: channel, sent: 0, finished: false, closedByPage: false};
window.__sender = sender;
channel.onopen = async () => {
  for (let offset = 0; offset < payload.length; offset += arguments[1]) {
    if (offset === failAfter) {
      channel.send("ERROR");
      return;
    }
    if (channel.bufferedAmount > 0) {
      await new Promise((resolve) => { channel.onbufferedamountlow = resolve; });
    }
    const chunk = payload.subarray(offset, offset + arguments[1]);
    channel.send(chunk);
    sender.sent += chunk.length;
  }
  channel.send("EOF");
  sender.finished = true;
};
channel.onclose = () => { sender.closedByPage = sender.finished; };
pc.createOffer().then((offer) => pc.setLocalDescription(offer)).then(() => {
  const ready = () => pc.iceGatheringState === "complete";
  if (ready()) { done(pc.localDescription.sdp); return; }
  pc.onicegatheringstatechange = () => { if (ready()) done(pc.localDescription.sdp); };
});
"""

TAKE_ANSWER = """
const done = arguments[arguments.length - 1];
window.__sender.pc.setRemoteDescription({type: "answer", sdp: arguments[0]})
  .then(() => done("ok"), (error) => done(String(error)));
"""

ADD_CANDIDATE = """
const done = arguments[arguments.length - 1];
const c = arguments[0];
window.__sender.pc.addIceCandidate({candidate: c.candidate, sdpMid: c.sdpMid,
                                    sdpMLineIndex: c.sdpMLineIndex})
  .then(() => done("ok"), (error) => done(String(error)));
"""


@pytest.fixture(scope="module")
def browser():
    chromium = Browser(DIRECT_FLAGS)
    yield chromium
    chromium.close()


@pytest.fixture
def downloads(browser, tmp_path):
    directory = tmp_path / "downloads"
    directory.mkdir()
    browser.download_into(directory)
    return directory


def run_transfer(browser, server, shared, fail_after=-1):
    """Opens the page, starts the sender, clicks Download and relays the signalling until the
    page shows its outcome."""
    browser.driver.set_script_timeout(30)
    browser.driver.get(server.link)
    payload = base64.b64encode(shared.read_bytes()).decode()
    server.offer_sdp = browser.driver.execute_async_script(START_SENDER, payload, CHUNK,
                                                           fail_after)
    browser.driver.find_element("id", "download-button").click()
    relayed = 0
    answered = False
    deadline = time.monotonic() + 45
    while browser.visible_view() not in ("view-done", "view-error"):
        assert time.monotonic() < deadline, "the transfer did not finish"
        if not answered and "/answer-replied" in server.paths("POST"):
            answer = server.posted["answer"][0]
            assert browser.driver.execute_async_script(TAKE_ANSWER, answer["sdp"]) == "ok"
            answered = True
        if answered:
            for candidate in server.posted["candidate"][relayed:]:
                browser.driver.execute_async_script(ADD_CANDIDATE, candidate)
                relayed += 1
        time.sleep(0.05)
    return browser.visible_view()


@pytest.mark.parametrize("size", [
    5 * CHUNK + 1000,  # several full messages and a short last one
    CHUNK,             # exactly one full message
])
def test_direct_transfer_saves_the_file_and_confirms(browser, downloads, tmp_path, size):
    shared = tmp_path / "direct.bin"
    shared.write_bytes(random.Random(size).randbytes(size))
    server = StandInServer(shared, STATIC, offer_mode="relay")
    try:
        assert run_transfer(browser, server, shared) == "view-done"
        saved = wait_for_file(downloads, shared.name, size, 30)
        assert sha256(saved) == sha256(shared)
        assert "/download" not in server.paths(), "fell back to HTTP"

        answer = server.posted["answer"][0]
        assert answer["peerId"] == server.peer_id and answer["type"] == "answer"
        info = answer["clientInfo"]
        assert info["browser"] == "chrome" and info["isLocalConnection"] is True
        assert info["domain"] == "127.0.0.1" and info["protocol"] == "http"
        assert all(c["peerId"] == server.peer_id for c in server.posted["candidate"])
        # Candidates go out only once the answer has been taken.
        posts = server.paths("POST")
        assert posts.index("/answer-replied") < posts.index("/candidate")

        deadline = time.monotonic() + 10
        while not server.posted["complete"] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert server.posted["complete"] == [{"peerId": server.peer_id}]
        deadline = time.monotonic() + 10
        while not browser.driver.execute_script("return window.__sender.closedByPage;"):
            assert time.monotonic() < deadline, "the page left the data channel open"
            time.sleep(0.05)
    finally:
        server.close()


def test_sender_error_mid_file_continues_over_http_from_there(browser, downloads, tmp_path):
    shared = tmp_path / "broken-off.bin"
    shared.write_bytes(random.Random(3).randbytes(4 * CHUNK + 77))
    server = StandInServer(shared, STATIC, offer_mode="relay")
    try:
        assert run_transfer(browser, server, shared, fail_after=2 * CHUNK) == "view-done"
        saved = wait_for_file(downloads, shared.name, shared.stat().st_size, 30)
        assert sha256(saved) == sha256(shared)
        # What came directly is kept; HTTP fetches only the rest.
        assert server.download_ranges() == [f"bytes={2 * CHUNK}-"]
        assert server.posted["complete"] == []
    finally:
        server.close()
