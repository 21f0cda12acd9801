#!/usr/bin/python3
"""The download page decrypting an end-to-end encrypted share against the same page downloading
the plain file, in headless Chromium over loopback, in one run.

    /usr/bin/python3 bench/page_decrypt_throughput.py [--mib 256] [--runs 3]

The page's stand-in server (tests/e2e/page_support/standin_server.py) serves the plain file,
and beside it the same file sealed as the program seals an encrypted share (64 KiB records,
made with tests/support/rfc8188.py's layout). Each figure runs from the click on Download to
the page saying the file is saved and its SHA-256 verified, over the link (direct transfer
off), and is the best of --runs; the runs alternate between the two. Both files stay below the
page's in-memory limit, so both take the same sink. Needs Debian's chromium, chromium-driver
and python3-selenium.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))
sys.path.insert(0, str(REPO / "tests" / "support"))
sys.path.insert(0, str(REPO / "bench"))

import rfc8188  # noqa: E402
from get_throughput import seal_file  # noqa: E402
from page_support.browser import Browser, wait_for_file  # noqa: E402
from page_support.standin_server import StandInServer  # noqa: E402

VERIFIED = "SHA-256 verified: the file is exactly the sender's."


def one_download(browser, link, downloads, name, size):
    shutil.rmtree(downloads, ignore_errors=True)
    downloads.mkdir()
    browser.download_into(downloads)
    browser.driver.get("about:blank")
    browser.driver.get(link)
    browser.wait_for_text("file-name", lambda text: text == name, 30)
    started = time.monotonic()
    browser.driver.find_element("id", "download-button").click()
    if browser.wait_for_view(["view-done", "view-error"], 900) != "view-done":
        raise SystemExit("the page failed: " + str(browser.text("error-detail")))
    line = browser.wait_for_text("done-verify", lambda text: text.startswith("SHA-256 "), 120)
    seconds = time.monotonic() - started
    if line != VERIFIED:
        raise SystemExit("the page did not verify the file: " + line)
    wait_for_file(downloads, name, size, 120)
    return seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mib", type=int, default=256)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        plain_dir = work / "plain"
        plain_dir.mkdir()
        plain = plain_dir / "data.bin"
        with open(plain, "wb") as out:
            for _ in range(args.mib):
                out.write(os.urandom(1 << 20))
        size = plain.stat().st_size
        key = os.urandom(16)
        sealed = work / "sealed.bin"
        seal_file(key, plain, sealed)
        static = REPO / "static"
        plain_server = StandInServer(plain, static, enable_webrtc=False)
        sealed_server = StandInServer(sealed, static, enable_webrtc=False, encrypted=True)
        browser = Browser()
        times = {"plain": [], "encrypted": []}
        try:
            for _ in range(args.runs):
                times["plain"].append(one_download(browser, plain_server.link, work / "dl",
                                                   "data.bin", size))
                times["encrypted"].append(one_download(
                    browser, sealed_server.link + "#" + rfc8188.b64url_encode(key),
                    work / "dl", "data.bin", size))
        finally:
            browser.close()
            plain_server.close()
            sealed_server.close()
    mib = 1 << 20
    plain_rate = size / min(times["plain"]) / mib
    sealed_rate = size / min(times["encrypted"]) / mib
    print(f"{args.mib} MiB through the page over loopback, best of {args.runs}, "
          f"{os.cpu_count()} CPUs")
    print(f"plain file:       {plain_rate:7.1f} MiB/s")
    print(f"encrypted share:  {sealed_rate:7.1f} MiB/s")
    print(f"ratio:            {sealed_rate / plain_rate:7.2f}  (to reach: 0.80)")


if __name__ == "__main__":
    main()
