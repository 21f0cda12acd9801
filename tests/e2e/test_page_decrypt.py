"""The page's decryption module (static/decrypt.js) in headless Chromium, on streams made by an
independent RFC 8188 implementation (tests/support/rfc8188.py): it gives back the sender's file
whatever the chunks the network cuts it into, and stops with its integrity error on a stream
that was altered, reordered, cut short or followed by more bytes, without writing anything of
a record that did not authenticate. Then the whole page on such a stream: the file saved under
its sealed name, a flipped byte stopping it, and a link without its key explained.
"""

import functools
import hashlib
import json
import random
import sys
import threading
import time
from http.server import SimpleHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from page_support.browser import Browser, available, wait_for_file
from page_support.standin_server import StandInServer

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "tests" / "support"))
import rfc8188  # noqa: E402

KEY = bytes(range(16))
SMALL_RECORD = 1024 + 17

# Feeds the stream to a DecryptingSink in the chunk sizes given, into a sink that keeps what it
# is written; answers the file's SHA-256, the bytes written and the description, or the error.
HARNESS = """<!doctype html><meta charset="utf-8"><script type="module">
import { DecryptingSink, IntegrityError, keyFromFragment, openDescription }
  from "./decrypt.js";
import { Sha256 } from "./sha256.js";
window.keyFromFragment = (text) => {
  try { const key = keyFromFragment(text); return key ? Array.from(key) : null; }
  catch (error) { return error instanceof IntegrityError ? "integrity" : String(error); }
};
window.openStream = async (name, keyBytes, chunk) => {
  const body = new Uint8Array(await (await fetch(name, { cache: "no-store" })).arrayBuffer());
  const parts = [];
  let written = 0;
  let finished = false;
  let hasher = new Sha256();
  const inner = {
    size: 0,
    write(bytes) { hasher.update(bytes); parts.push(bytes.slice()); written += bytes.length; },
    reset() { parts.length = 0; written = 0; hasher = new Sha256(); }, finish() { finished = true; }, abort() {},
    digest() { return hasher.hex(); },
  };
  const key = new Uint8Array(keyBytes);
  const sink = new DecryptingSink(inner, key);
  try {
    const described = await openDescription(key, body.subarray(0, 21 + 65553));
    for (let at = 0; at < body.length; at += chunk) {
      await sink.write(body.slice(at, at + chunk));
    }
    await sink.finish();
    const file = new Uint8Array(written);
    let at = 0;
    for (const part of parts) { file.set(part, at); at += part.length; }
    const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", file));
    return { sha256: Array.from(digest, (b) => b.toString(16).padStart(2, "0")).join(""),
             sealed: sink.sha256, name: described.name, size: sink.size };
  } catch (error) {
    return { error: error instanceof IntegrityError ? "integrity" : String(error),
             message: error.message, written: written, finished: finished };
  }
};
window.harnessReady = true;
</script>"""

pytestmark = pytest.mark.skipif(not available(), reason="needs Debian's chromium and chromedriver")


class QuietHandler(SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


@pytest.fixture(scope="module")
def site(tmp_path_factory):
    root = tmp_path_factory.mktemp("site")
    for module in ("decrypt.js", "sha256.js"):
        (root / module).write_bytes((REPO / "static" / module).read_bytes())
    (root / "harness.html").write_text(HARNESS)
    server = ThreadingHTTPServer(("127.0.0.1", 0),
                                 functools.partial(QuietHandler, directory=str(root)))
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield root, f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()


@pytest.fixture(scope="module")
def page(site):
    root, origin = site
    browser = Browser()
    browser.driver.get(origin + "/harness.html")
    for _ in range(100):
        if browser.driver.execute_script("return window.harnessReady === true"):
            break
        time.sleep(0.05)
    yield browser.driver
    browser.close()


def open_stream(page, site, body, chunk, key=KEY):
    root, _ = site
    (root / "stream.bin").write_bytes(body)
    return page.execute_async_script(
        "window.openStream(arguments[0], arguments[1], arguments[2]).then(arguments[3]);",
        "stream.bin", list(key), chunk)


@pytest.mark.parametrize("size,record,chunk", [
    (0, SMALL_RECORD, 5),
    (1, SMALL_RECORD, 1 << 20),
    (1024, SMALL_RECORD, 1041),          # one record exactly, fed record by record
    (50_000, SMALL_RECORD, 777),         # many records, chunks across their boundaries
    (200_000, 65536 + 17, 16384),        # the program's own record size
])
def test_the_senders_file_comes_back_whole(page, site, size, record, chunk):
    content = random.Random(size).randbytes(size)
    body = rfc8188.seal_share(KEY, content, "r\u00e9sum\u00e9.pdf", rs=record)
    result = open_stream(page, site, body, chunk)
    expected = hashlib.sha256(content).hexdigest()
    assert result == {"sha256": expected, "sealed": expected, "name": "r\u00e9sum\u00e9.pdf",
                      "size": len(body)}


def flip(body, at):
    changed = bytearray(body)
    changed[at] ^= 0x01
    return bytes(changed)


def swap_records(body, first, second):
    start = lambda seq: 21 + seq * SMALL_RECORD  # noqa: E731
    records = [body[start(i):start(i + 1)] for i in range(len(body) // SMALL_RECORD + 1)]
    records[first], records[second] = records[second], records[first]
    return body[:21] + b"".join(records)


def sealed_with_digest(content, sha256):
    """A stream whose every record authenticates, but whose last one names another digest."""
    per = SMALL_RECORD - 17
    meta = json.dumps({"name": "a.bin", "type": "text/plain", "size": len(content)}).encode()
    trailer = json.dumps({"sha256": sha256}).encode()
    return rfc8188.encrypt(KEY, [(meta, per - len(meta)), (content, per - len(content)),
                                 (trailer, 0)], bytes(16), SMALL_RECORD)


CONTENT = random.Random(3).randbytes(10_000)
SEALED = rfc8188.seal_share(KEY, CONTENT, "a.bin", rs=SMALL_RECORD)


@pytest.mark.parametrize("body,key,most_written", [
    (flip(SEALED, 21 + 3 * SMALL_RECORD + 100), KEY, 2 * 1024),  # a byte of record 3
    (flip(SEALED, len(SEALED) - 1), KEY, len(CONTENT)),           # the digest's tag
    (swap_records(SEALED, 2, 3), KEY, 1024),                      # two records reordered
    (SEALED[:-(16 + 128)], KEY, len(CONTENT)),                    # the last record missing
    (SEALED[:21 + 5 * SMALL_RECORD], KEY, 4 * 1024),              # cut at a record boundary
    (SEALED + b"\x00" * 144, KEY, len(CONTENT)),                  # bytes after the last record
    (SEALED, bytes(16), 0),                                       # another share's key
    (sealed_with_digest(b"abc", "0" * 64), KEY, 3),               # a digest of other bytes
], ids=["flipped", "flipped-digest", "reordered", "no-last-record", "cut-short", "trailing",
        "wrong-key", "other-digest"])
def test_a_stream_that_is_not_the_senders_stops_with_the_integrity_error(
        page, site, body, key, most_written):
    result = open_stream(page, site, body, 4000, key)
    assert result["error"] == "integrity", result
    assert "did not arrive as the sender encrypted it" in result["message"]
    assert result["written"] <= most_written
    assert not result["finished"]


@pytest.mark.parametrize("fragment,expected", [
    ("", None),
    ("#", None),
    ("#" + rfc8188.b64url_encode(KEY), list(KEY)),
    ("#" + rfc8188.b64url_encode(KEY)[:-3], "integrity"),
    ("#" + rfc8188.b64url_encode(KEY) + "A", "integrity"),
    ("#" + rfc8188.b64url_encode(KEY).replace("A", "+").replace("E", "/"), "integrity"),
])
def test_the_key_is_read_from_the_fragment(page, fragment, expected):
    assert page.execute_script("return window.keyFromFragment(arguments[0]);",
                               fragment) == expected


# The whole page on an encrypted share, served by the stand-in server (page_support/): the
# stream it serves is what the program's server serves for an end-to-end encrypted share.

VERIFIED = "SHA-256 verified: the file is exactly the sender's."


@pytest.fixture
def downloads(page_browser, tmp_path):
    directory = tmp_path / "downloads"
    directory.mkdir()
    page_browser.download_into(directory)
    return directory


@pytest.fixture(scope="module")
def page_browser():
    browser = Browser()
    yield browser
    browser.close()


def encrypted_share(tmp_path, content, name, **options):
    stream = tmp_path / "stream.bin"
    stream.write_bytes(rfc8188.seal_share(KEY, content, name))
    return StandInServer(stream, REPO / "static", enable_webrtc=False, encrypted=True, **options)


def link_with_key(server):
    return server.link + "#" + rfc8188.b64url_encode(KEY)


@pytest.mark.parametrize("drop_after", [None, 9_000_000], ids=["whole", "resumed"])
def test_the_page_decrypts_an_encrypted_share_to_the_senders_file(
        page_browser, downloads, tmp_path, drop_after):
    content = random.Random(5).randbytes(20_000_000 if drop_after else 300_000)
    name = "plan d'été.pdf"
    server = encrypted_share(tmp_path, content, name, drop_first_download_after=drop_after)
    try:
        page_browser.driver.get(link_with_key(server))
        # The name and size come from the sealed first record, never from the server.
        assert page_browser.wait_for_text("file-name", lambda t: t == name, 10) == name
        assert page_browser.text("command-curl") == f"pwg get '{link_with_key(server)}'"
        assert page_browser.driver.execute_script(
            "return document.getElementById('command-wget').parentElement.hidden;")
        page_browser.driver.find_element("id", "download-button").click()
        assert page_browser.wait_for_view(["view-done", "view-error"], 60) == "view-done"
        saved = wait_for_file(downloads, name, len(content), 30)
        assert saved.read_bytes() == content
        assert page_browser.wait_for_text(
            "done-verify", lambda t: t.startswith("SHA-256 "), 20) == VERIFIED
        if drop_after:
            ranges = [r for r in server.download_ranges() if r and not r.startswith("bytes=0-")]
            assert len(ranges) == 1 and 0 < int(ranges[0][6:-1]) <= drop_after, ranges
    finally:
        server.close()


def test_a_byte_flipped_on_the_way_stops_the_page_with_the_integrity_message(
        page_browser, downloads, tmp_path):
    content = random.Random(6).randbytes(3_000_000)
    server = encrypted_share(tmp_path, content, "flipped.bin",
                             corrupt_byte_at=21 + 20 * (65536 + 17) + 5)
    try:
        page_browser.driver.get(link_with_key(server))
        page_browser.wait_for_text("file-name", lambda t: t == "flipped.bin", 10)
        page_browser.driver.find_element("id", "download-button").click()
        assert page_browser.wait_for_view(["view-done", "view-error"], 60) == "view-error"
        assert page_browser.text("error-title") == "The file did not arrive intact"
        assert "did not arrive as the sender encrypted it" in page_browser.text("error-detail")
        time.sleep(1)
        assert list(downloads.iterdir()) == [], "a file was offered as complete"
    finally:
        server.close()


def test_without_its_key_the_page_says_the_link_is_not_complete(page_browser, tmp_path):
    server = encrypted_share(tmp_path, b"secret", "secret.txt")
    try:
        # a link without the fragment, and one cut short in the key (another URL: the page loads)
        for link in (server.link, server.link + "/#" + rfc8188.b64url_encode(KEY)[:10]):
            page_browser.driver.get(link)
            assert page_browser.wait_for_view(["view-invalid"], 10) == "view-invalid"
            assert page_browser.driver.title == "Link not complete · Parcelwing"
            assert "after \"#\"" in page_browser.driver.find_element(
                "id", "view-invalid").text
        assert not [r for r in server.download_ranges()], "the page fetched the stream"
    finally:
        server.close()
