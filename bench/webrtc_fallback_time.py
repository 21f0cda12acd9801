#!/usr/bin/python3
"""How long a recipient waits for the link when no direct path exists.

    /usr/bin/python3 bench/webrtc_fallback_time.py --build-dir build/dev [--runs 3]
                                                  [--compare-with REV] [--size-mib 1]

pwg-serve-tool (the real download server and WebRTC manager) shares a file (--size-mib, 1 MiB
by default; from 8 MiB on the page asks for its direct transfer in stripes); headless
Chromium opens the page and clicks Download while every veth address of the namespace is
unreachable (tests/e2e/page_support/netns.py), so every ICE candidate pair fails and the page
must fetch the file over HTTP. The page's own log goes to the server (JS_LOG_TO_SERVER_DEBUG,
"?debug=server"), stamped with the browser's clock; the server's lines are stamped as they are
read. Both clocks are this machine's.

Per run it prints, in seconds, up to the first HTTP request for the file at the server (the
line "Downloading by user"):

  from click        from the click on Download;
  from answer       from the page's answer being accepted (ICE checks can start);
  from last ICE     from the last thing the ICE agent had to try (the last candidate on either
                    side or state change): from then on no pair could still connect, so this is
                    where ICE has failed;
  from decision     from the page's decision that there is no direct path.

--compare-with REV also runs the page of that git revision (the server stays this build's), for
the "from click" figure of the page before.

It runs itself inside tests/support/netns-run. STUN is off (PWG_STUN_SERVERS empty). Needs
Debian's chromium, chromium-driver and python3-selenium; build target pwg-serve-tool.
"""

import argparse
import datetime
import os
import re
import secrets
import shutil
import statistics
import string
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from page_support import netns  # noqa: E402
from page_support.browser import Browser, wait_for_file  # noqa: E402

HTTP_START = "Downloading by user"
CLIENT_LINE = re.compile(r"^\[([^\]]+)\] \[CLIENT-DEBUG\] \[(\w+)\] \[Session:(\w+)\] (.*)$")


class Server:
    """pwg-serve-tool with every output line stamped with the time it was read."""

    def __init__(self, build_dir, shared, base_dir):
        self.uid = "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(8))
        env = dict(os.environ, PWG_STUN_SERVERS="", JS_LOG_TO_SERVER_DEBUG="True")
        self.process = subprocess.Popen(
            [str(build_dir / "tests" / "pwg-serve-tool"), "--file", str(shared), "--uid",
             self.uid, "--base-dir", str(base_dir)],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
            text=True, env=env)
        self.lines = []
        self.port = None
        self.changed = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.wait(lambda stamp, line: self.port is not None, 30)

    def _read(self):
        for line in self.process.stdout:
            stamp = time.time()
            with self.changed:
                for part in line.rstrip("\n").split("\r"):
                    if part.startswith("PORT ") and self.port is None:
                        self.port = int(part.split()[1])
                    self.lines.append((stamp, part))
                self.changed.notify_all()

    def wait(self, predicate, timeout, since=0):
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                for stamp, line in self.lines[since:]:
                    if predicate(stamp, line):
                        return stamp, line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise SystemExit(f"not printed in {timeout} s; output: {self.lines[-20:]}")
                self.changed.wait(min(left, 0.2))

    def close(self):
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def page_stamp(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def one_run(browser, server, downloads, shared):
    for old in downloads.iterdir():
        old.unlink()
    since = len(server.lines)
    with netns.veth_unreachable():
        browser.driver.get(f"http://127.0.0.1:{server.port}/{server.uid}?debug=server")
        browser.driver.find_element("id", "download-button").click()
        clicked = time.time()
        http, _ = server.wait(lambda stamp, line: HTTP_START in line, 60, since)
        wait_for_file(downloads, shared.name, shared.stat().st_size, 60)
    # The page's records of this run, by their own clock.
    records = []
    with server.changed:
        for _, line in server.lines[since:]:
            match = CLIENT_LINE.match(line)
            if match and match.group(2) == "WEBRTC":
                records.append((page_stamp(match.group(1)), match.group(4)))
    figures = {"from click": http - clicked}
    before_http = [(stamp, text) for stamp, text in records if stamp <= http]
    # In stripes the first connection's answer stands for the attempt.
    answer = [stamp for stamp, text in before_http
              if text in ("ICE: answer accepted", "ICE: answer accepted (stripe 0)")]
    decision = [stamp for stamp, text in before_http if text.startswith("Direct transfer failed")]
    activity = [stamp for stamp, text in before_http if text.startswith("ICE: ")]
    if answer:
        figures["from answer"] = http - answer[0]
    if activity:
        figures["from last ICE"] = http - max(activity)
    if decision:
        figures["from decision"] = http - decision[0]
        figures["reason"] = next(text for stamp, text in before_http
                                 if text.startswith("Direct transfer failed"))
    return figures


def measure(build_dir, base_dir, runs, label, size_mib):
    with tempfile.TemporaryDirectory(prefix="pwg-fallback-bench-") as work:
        shared = Path(work) / "payload.bin"
        shared.write_bytes(os.urandom(size_mib * 1024 * 1024))
        downloads = Path(work) / "downloads"
        downloads.mkdir()
        server = Server(build_dir, shared, base_dir)
        browser = Browser()
        try:
            browser.download_into(downloads)
            results = [one_run(browser, server, downloads, shared) for _ in range(runs)]
        finally:
            browser.close()
            server.close()
    print(f"\n{label}")
    for index, figures in enumerate(results, 1):
        shown = ", ".join(f"{name} {value:.2f} s" for name, value in figures.items()
                          if name != "reason")
        print(f"  run {index}: {shown}")
        if "reason" in figures:
            print(f"         {figures['reason']}")
    for name in ("from click", "from answer", "from last ICE", "from decision"):
        values = [figures[name] for figures in results if name in figures]
        if values:
            print(f"  median {name}: {statistics.median(values):.2f} s")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", type=Path, default=REPO / "build" / "dev")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--compare-with", metavar="REV")
    parser.add_argument("--size-mib", type=int, default=1,
                        help="the shared file's size; from 8 MiB on the page asks for stripes")
    args = parser.parse_args()

    if os.environ.get("PWG_IN_NETNS") != "1":
        os.execv(str(netns.NETNS_RUN), [str(netns.NETNS_RUN), sys.executable, *sys.argv])
    build_dir = args.build_dir.resolve()

    measure(build_dir, REPO, args.runs, "page of this tree", args.size_mib)
    if args.compare_with:
        with tempfile.TemporaryDirectory(prefix="pwg-fallback-page-") as older:
            shutil.copytree(REPO / "static", Path(older) / "static")
            page = subprocess.run(["git", "-C", str(REPO), "show",
                                   f"{args.compare_with}:static/index.html"],
                                  check=True, capture_output=True).stdout
            (Path(older) / "static" / "index.html").write_bytes(page)
            measure(build_dir, Path(older), args.runs, f"page of {args.compare_with}",
                    args.size_mib)


if __name__ == "__main__":
    main()
