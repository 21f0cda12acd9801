"""The download page in headless Chromium: what a recipient sees and what the browser saves.

The HTTP download and the page's look are checked against the real server; the page's
fall-backs (a failing WebRTC negotiation, a dropped connection) need a server that misbehaves
on purpose, which the stand-in in page_support/ does.
"""

import random
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from page_support.browser import Browser, sha256, wait_for_file
from page_support.real_server import RealShare
from page_support.standin_server import StandInServer

REPO = Path(__file__).resolve().parents[2]
STATIC = REPO / "static"
ARTIFACTS = REPO / "build" / "test-artifacts"
FINISHED = ["view-done", "view-error"]


@pytest.fixture(scope="module")
def browser():
    chromium = Browser()
    yield chromium
    chromium.close()


@pytest.fixture
def downloads(browser, tmp_path):
    directory = tmp_path / "downloads"
    directory.mkdir()
    browser.download_into(directory)
    browser.phone(False)
    return directory


def make_file(directory, name, size, seed=7):
    path = directory / name
    path.write_bytes(random.Random(seed).randbytes(size))
    return path


def click_download(browser):
    browser.driver.find_element("id", "download-button").click()


def assert_page_requests_stay_home(browser, origin):
    """Everything the page fetched came from the share's own server: nothing from elsewhere."""
    urls = browser.resource_urls()
    assert urls, "the page fetched nothing"
    foreign = [u for u in urls if not u.startswith(origin + "/") and not u.startswith("blob:")]
    assert foreign == []
    return [urlsplit(u).path for u in urls]


@pytest.mark.parametrize("name,size,size_text,link_suffix,switch_off", [
    # a file over several read chunks, bare link, WebRTC switched off by the recipient's query
    ("Quarterly report été 2026.bin", 3 * 1024 * 1024 + 123, "3.00 MB", "", "query"),
    # an empty file, link with a final slash, WebRTC switched off by the environment
    ("empty.txt", 0, "0 bytes", "/", "environment"),
    # a single byte, WebRTC switched off by the sharer
    ("one.txt", 1, "1 byte", "", "sharer"),
])
def test_http_download_with_webrtc_off_saves_the_file(browser, downloads, tmp_path, name, size,
                                                       size_text, link_suffix, switch_off):
    shared = make_file(tmp_path, name, size)
    env = {"DISABLE_WEBRTC": "True"} if switch_off == "environment" else {}
    args = ["--no-webrtc"] if switch_off == "sharer" else []
    with RealShare(shared, env=env, extra_args=args) as share:
        query = "?webrtc=off" if switch_off == "query" else ""
        browser.driver.get(share.link + link_suffix + query)

        assert browser.visible_view() == "view-ready"
        assert browser.text("file-name") == name
        assert browser.driver.title.startswith(name)
        assert browser.text("file-size") == size_text
        if size > 1:
            browser.screenshot(ARTIFACTS / "download-page-desktop.png")

        click_download(browser)
        assert browser.wait_for_view(FINISHED, 60) == "view-done"
        saved = wait_for_file(downloads, name, size, 30)
        assert sha256(saved) == sha256(shared)

        paths = assert_page_requests_stay_home(browser, share.origin)
        assert f"/{share.uid}/download" in paths
        assert not any(p.endswith("/offer") for p in paths), "WebRTC was off, yet it was tried"
        if size > 1:
            browser.screenshot(ARTIFACTS / "download-page-desktop-done.png")
            browser.phone(True)
            browser.driver.get(share.link + query)
            browser.wait_for_view(["view-ready"], 10)
            browser.screenshot(ARTIFACTS / "download-page-phone.png")


def test_file_name_with_markup_is_shown_as_plain_text(browser, downloads, tmp_path):
    # The server writes the name into the page as it is; on the page it must stay text.
    # (A name cannot hold "/", so no closing tag can appear in it.)
    name = "<img src=x onerror=\"document.title='owned'\"> &amp; <b>bold <!-- 'q'.txt"
    shared = make_file(tmp_path, name, 10)
    with RealShare(shared) as share:
        browser.driver.get(share.link)
        assert browser.text("file-name") == name
        assert browser.driver.title == name + " · Parcelwing"
        injected = browser.driver.execute_script(
            "return document.querySelectorAll('main img:not(.brand img), b').length;")
        assert injected == 0


@pytest.mark.parametrize("offer_mode", ["error", "not-json", "bad-sdp"])
def test_failed_webrtc_negotiation_falls_back_to_http(browser, downloads, tmp_path, offer_mode):
    shared = make_file(tmp_path, "fallback.bin", 700_000)
    server = StandInServer(shared, STATIC, offer_mode=offer_mode)
    try:
        browser.driver.get(server.link + "?debug=server")
        click_download(browser)
        assert browser.wait_for_view(FINISHED, 60) == "view-done"
        saved = wait_for_file(downloads, shared.name, shared.stat().st_size, 30)
        assert sha256(saved) == sha256(shared)

        gets = server.paths("GET")
        assert "/offer" in gets and "/download" in gets
        assert gets.index("/offer") < gets.index("/download")
        assert server.unprefixed == [], "the page asked for paths without the share id"

        # With server-side page logging on, the page reports through the debug endpoint.
        assert server.debug_records
        for record in server.debug_records:
            assert set(record) == {"category", "message", "timestamp", "sessionId"}
            assert all(isinstance(value, str) for value in record.values())
        assert len({record["sessionId"] for record in server.debug_records}) == 1
        assert any("Falling back" in record["message"] for record in server.debug_records)
    finally:
        server.close()


def test_interrupted_http_download_continues_with_a_range(browser, downloads, tmp_path):
    shared = make_file(tmp_path, "resumed.bin", 20_000_000)
    server = StandInServer(shared, STATIC, enable_webrtc=False,
                           drop_first_download_after=9_000_000)
    try:
        browser.driver.get(server.link)
        click_download(browser)
        assert browser.wait_for_view(FINISHED, 60) == "view-done"
        saved = wait_for_file(downloads, shared.name, shared.stat().st_size, 30)
        assert sha256(saved) == sha256(shared)

        ranges = server.download_ranges()
        assert len(ranges) == 2, ranges
        assert ranges[0] is None
        resumed_from = int(ranges[1].removeprefix("bytes=").removesuffix("-"))
        assert 0 < resumed_from <= 9_000_000
        assert "/offer" not in server.paths()
    finally:
        server.close()
