"""A long share's direct transfers: each gives back every thread and descriptor it took, and a
share that ends tells the browsers still receiving at once. Real pwg on the development tunnel
service, headless Chromium, inside a private network namespace (page_support/webrtc_share.py).
"""

import os
import signal
import time

from page_support.browser import sha256, wait_for_file
from page_support.webrtc_share import (  # noqa: F401 (fixtures)
    CHUNK, FINISH, LINK, make_file, open_and_download, wait_for_direct_transfer, open_browser, private_network, service,
    start_share)


def resources(pid):
    """(threads, open descriptors) of a running process."""
    return len(os.listdir(f"/proc/{pid}/task")), len(os.listdir(f"/proc/{pid}/fd"))


def settled_resources(pid, timeout=30):
    """The counts once they held still for two seconds."""
    deadline = time.monotonic() + timeout
    samples = []
    while time.monotonic() < deadline:
        samples.append(resources(pid))
        if len(samples) >= 5 and len(set(samples[-5:])) == 1:
            return samples[-1]
        time.sleep(0.5)
    raise AssertionError(f"the counts never settled: {samples}")


def download_directly(browser, link, into, shared):
    open_and_download(browser, link, into)
    saved = wait_for_file(into, shared.name, shared.stat().st_size, 60)
    assert sha256(saved) == sha256(shared)
    assert browser.wait_for_view(["view-done", "view-error"], 30) == "view-done"


def test_twenty_direct_transfers_leave_no_thread_or_descriptor_behind(
        service, start_share, work_dir, tmp_path):
    shared = make_file(work_dir, "many.bin", CHUNK + 4321)
    share = start_share(shared.name)
    link = share.wait_for_line(LINK.match)
    pid = share.process.pid

    # The first connection starts what GStreamer keeps for the whole process.
    warm = open_browser(service)
    try:
        download_directly(warm, link, tmp_path / "warm", shared)
    finally:
        warm.close()
    share.wait_for_line(FINISH.match)
    start = settled_resources(pid)

    browser = open_browser(service)
    try:
        for n in range(20):
            download_directly(browser, link, tmp_path / f"d{n}", shared)
    finally:
        browser.close()
    deadline = time.monotonic() + 60
    while len([line for line in share.lines if FINISH.match(line)]) < 21:
        assert time.monotonic() < deadline, share.lines
        time.sleep(0.2)
    assert "Downloading by user" not in "\n".join(share.lines), "a transfer went over HTTP"

    deadline = time.monotonic() + 60
    now = resources(pid)
    while now != start and time.monotonic() < deadline:
        time.sleep(0.5)
        now = resources(pid)
    assert now == start, f"(threads, descriptors) at the start {start}, after 20 transfers {now}"

    share.process.send_signal(signal.SIGINT)
    assert share.finish() == 0


def test_ctrl_c_tells_a_browser_mid_transfer_at_once(service, start_share, work_dir, tmp_path):
    shared = make_file(work_dir, "long.bin", 96 * 1024 * 1024)
    share = start_share(shared.name)
    link = share.wait_for_line(LINK.match)
    browser = open_browser(service)
    try:
        open_and_download(browser, link, tmp_path / "downloads")
        wait_for_direct_transfer(browser)
        share.process.send_signal(signal.SIGINT)
        stopped = time.monotonic()
        # Told at once: the page leaves the direct transfer well before its own 20-second
        # stall limit would have noticed.
        while (browser.text("progress-route") or "").startswith("Direct transfer") \
                and browser.visible_view() == "view-progress":
            assert time.monotonic() - stopped < 3, browser.text("progress-percent")
            time.sleep(0.05)
        assert share.finish() == 0
        assert "Exiting on user request (Ctrl+C)..." in share.lines
    finally:
        browser.close()
