#!/usr/bin/python3
"""A shared folder against one shared file, and a tree of many small files, in one run.

    /usr/bin/python3 bench/folder_share.py --build-dir build/dev [--mib 1024] [--files 1000]
                                           [--small 100000] [--runs 3]

Throughput: one file of --mib MiB and a folder of --files files holding the same bytes are
each shared with `pwg --cli share --lan PATH` and fetched whole by curl from the other end of
the veth pair, --runs times in turn (file, folder, file, folder, ...); prints MiB/s of each
run, the medians and the folder's ratio to the file (the target is at least 0.9). The folder's
downloads include its checksum pass, which the first download waits for.

Many small files: a tree of --small files of 100 bytes in folders of 1,000 is shared; prints the
time from the start of pwg to the printed link and pwg's peak resident memory (VmHWM) once
the link is out and again after one whole download (the target is under 64 MB).

It runs itself inside tests/support/netns-run (the share listens on 10.231.0.1, curl comes
from 10.231.0.2; nothing leaves the machine).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests" / "e2e"))

from page_support import netns  # noqa: E402
from page_support.pwg_share import PwgShare  # noqa: E402

LINK = re.compile(r"^http://10\.231\.0\.1:\d+/[A-Za-z0-9]{8}$")
CLIENT = "10.231.0.2"
MIB = 1 << 20


def peak_rss_mib(pid: int) -> float:
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(r"^VmHWM:\s+(\d+) kB", text, re.M).group(1)) / 1024


def start(pwg: Path, work: Path, path: str) -> tuple:
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(work / "home"),
           "LANG": "C.UTF-8", "PWG_STUN_SERVERS": ""}
    started = time.monotonic()
    share = PwgShare(pwg, work, env, "--lan", path)
    link = share.wait_for_line(LINK.match, timeout=600)
    return share, link, time.monotonic() - started


def fetch(link: str) -> float:
    """Seconds for one whole download to /dev/null."""
    started = time.monotonic()
    subprocess.run(["curl", "-sS", "--fail", "--interface", CLIENT, "-o", "/dev/null", link],
                   check=True, timeout=3600)
    return time.monotonic() - started


def write_random(path: Path, size: int):
    with open(path, "wb") as out:
        left = size
        while left:
            block = os.urandom(min(left, 4 * MIB))
            out.write(block)
            left -= len(block)


def throughput(pwg: Path, work: Path, mib: int, files: int, runs: int):
    write_random(work / "one.bin", mib * MIB)
    folder = work / "folder"
    folder.mkdir()
    per_file = mib * MIB // files
    with open(work / "one.bin", "rb") as source:
        for number in range(files):
            (folder / f"part-{number:05}.bin").write_bytes(
                source.read(per_file if number < files - 1 else mib * MIB))
    rates = {"file": [], "folder": []}
    for _ in range(runs):
        for kind, path in (("file", "one.bin"), ("folder", "folder")):
            subprocess.run(["sync"], check=True)
            share, link, _ = start(pwg, work, path)
            seconds = fetch(link)
            share.kill()
            rates[kind].append(mib / seconds)
            print(f"{kind:6}: {mib / seconds:8.1f} MiB/s", flush=True)
    file_rate = statistics.median(rates["file"])
    folder_rate = statistics.median(rates["folder"])
    print(f"median: file {file_rate:.1f} MiB/s, folder {folder_rate:.1f} MiB/s, "
          f"folder/file {folder_rate / file_rate:.2f}")
    os.remove(work / "one.bin")
    shutil.rmtree(folder)


def many_small(pwg: Path, work: Path, count: int):
    tree = work / "small"
    for number in range(count):
        sub = tree / f"d{number // 1000:04}"
        if number % 1000 == 0:
            sub.mkdir(parents=True)
        (sub / f"f{number % 1000:04}.txt").write_bytes(b"x" * 100)
    subprocess.run(["sync"], check=True)
    share, link, to_link = start(pwg, work, "small")
    at_link = peak_rss_mib(share.process.pid)
    seconds = fetch(link)
    after = peak_rss_mib(share.process.pid)
    share.kill()
    print(f"{count} small files: link after {to_link:.2f} s, peak RSS {at_link:.1f} MiB at the "
          f"link, {after:.1f} MiB after one download ({seconds:.2f} s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, default=REPO / "build" / "dev")
    parser.add_argument("--mib", type=int, default=1024)
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--small", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if os.environ.get("PWG_IN_NETNS") != "1":
        os.execv(str(netns.NETNS_RUN), [str(netns.NETNS_RUN), sys.executable, *sys.argv])
    pwg = args.build_dir.resolve() / "bin" / "pwg"
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/var/tmp")) as temporary:
        work = Path(temporary)
        (work / "home").mkdir()
        throughput(pwg, work, args.mib, args.files, args.runs)
        many_small(pwg, work, args.small)


if __name__ == "__main__":
    main()
