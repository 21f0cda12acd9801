#!/usr/bin/python3
"""The shared file's SHA-256 as pwg computes it (on its own thread, at share
start) next to sha256sum on the same file in the same run.

    /usr/bin/python3 bench/file_digest.py --build-dir build/dev [--size-mib 1024] [--runs 3]

Runs `pwg share --lan FILE --events -` inside tests/support/netns-run (a
private network namespace, so nothing is reachable from outside), reads the
`sha256` event (its `seconds` is the time spent hashing) and stops the share;
then times `sha256sum FILE`. Both read the file from the page cache after a
first warming read, so the figures compare hashing, not the disk. Prints the
best of the runs of each and their ratio.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
NETNS_RUN = REPO / "tests" / "support" / "netns-run"


def pwg_seconds(binary, path):
    process = subprocess.Popen(
        [str(NETNS_RUN), str(binary), "--cli", "share", "--lan", str(path), "--events", "-"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        env={**os.environ, "PWG_STUN_SERVERS": ""})
    try:
        for line in process.stdout:
            event = json.loads(line)
            if event["event"] == "sha256":
                return event["seconds"], event["sha256"]
        raise RuntimeError("the share ended without a sha256 event")
    finally:
        process.terminate()
        process.wait()


def sha256sum_seconds(path):
    started = time.perf_counter()
    out = subprocess.run(["sha256sum", str(path)], check=True, capture_output=True, text=True)
    return time.perf_counter() - started, out.stdout.split()[0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    binary = args.build_dir.resolve() / "bin" / "pwg"

    with tempfile.TemporaryDirectory(prefix="pwg-digest-") as scratch:
        path = Path(scratch) / "big.bin"
        with open(path, "wb") as out:
            block = os.urandom(1 << 20)
            for _ in range(args.size_mib):
                out.write(block)
        sha256sum_seconds(path)  # into the page cache
        ours, theirs = [], []
        for _ in range(args.runs):
            seconds, digest = pwg_seconds(binary, path)
            ours.append(seconds)
            reference, expected = sha256sum_seconds(path)
            theirs.append(reference)
            if digest != expected:
                sys.exit(f"digests differ: pwg {digest}, sha256sum {expected}")
    best_ours, best_theirs = min(ours), min(theirs)
    print(f"file: {args.size_mib} MiB, best of {args.runs}")
    print(f"pwg (background thread): {best_ours:.3f} s  ({args.size_mib / best_ours:.0f} MiB/s)")
    print(f"sha256sum:               {best_theirs:.3f} s  ({args.size_mib / best_theirs:.0f} MiB/s)")
    print(f"ratio pwg / sha256sum:   {best_ours / best_theirs:.2f}")


if __name__ == "__main__":
    main()
