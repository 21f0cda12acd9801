#!/usr/bin/python3
"""Push-upload throughput and memory of pwg next to curl, on loopback.

Starts the development service, logs a fresh account in, writes one file (1 GiB by default)
and, in the same run and for each chunk size asked for:
  1. pwg share FILE --upload: the time from "Start to upload file." to "All chunks uploaded
     successfully" (the chunk phase), and pwg's peak resident memory (VmHWM, sampled);
  2. curl: a second upload announced by the same account (a signed call through
     pwg-account-tool), whose chunks (cut beforehand, checksums computed beforehand) are sent
     by curl processes with the same parallelism to the same endpoints, the same way (PUT or
     multipart POST).
Prints both throughputs, their ratio and pwg's peak memory.

    /usr/bin/python3 bench/upload_throughput.py --build-dir build/dev \\
        [--size-mib 1024] [--chunk-mib 8 64 256] [--method POST|PUT]

Needs curl and python3-crc32c (scripts/setup installs both). Everything listens on 127.0.0.1.
"""
import argparse
import json
import math
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import crc32c

REPO = Path(__file__).resolve().parents[1]
MIB = 1024 * 1024
EMAIL = "bench@example.test"


def start_service(state: Path):
    process = subprocess.Popen(
        ["/usr/bin/python3", str(REPO / "tools" / "devservice"), "--state-dir", str(state)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
        stderr=open(state.parent / "devservice.log", "wb"))
    ready, _, _ = select.select([process.stdout], [], [], 30)
    line = process.stdout.readline() if ready else b""
    if not line:
        process.kill()
        sys.exit("the development service did not start; see " + str(state.parent / "devservice.log"))
    return process, json.loads(line)


def api(info, method, path, value=None):
    data = None if value is None else json.dumps(value).encode()
    request = urllib.request.Request(info["api"]["url"] + path, data=data, method=method)
    with urllib.request.urlopen(request, timeout=30) as reply:
        return json.loads(reply.read() or b"null")


def login(pwg: Path, env: dict, info):
    process = subprocess.Popen([str(pwg), "login", "--email", EMAIL, "--mode", "cli"], env=env,
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        messages = api(info, "GET", "/_dev/mailbox?email=" + urllib.parse.quote(EMAIL))["messages"]
        if messages:
            out, err = process.communicate(messages[-1]["code"] + "\n", timeout=30)
            if process.returncode != 0:
                sys.exit("login failed:\n" + out + err)
            return
        time.sleep(0.1)
    process.kill()
    sys.exit("no login code arrived")


def write_file(path: Path, size: int):
    block = os.urandom(MIB)
    with open(path, "wb") as out:
        for start in range(0, size, MIB):
            out.write(block[: min(MIB, size - start)])


def concurrency_for(chunk: int, chunks: int) -> int:
    """The parallelism pwg chooses: half the available memory, 2 … 8, at most one per chunk."""
    available = None
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemAvailable:"):
            available = int(line.split()[1]) * 1024
    candidate = 4 if available is None else max(2, min(8, math.floor(available * 0.5 / chunk)))
    return min(candidate, chunks)


def run_pwg(pwg: Path, env: dict, cwd: Path, name: str):
    """Answers (seconds of the chunk phase, peak RSS in KiB, output)."""
    process = subprocess.Popen([str(pwg), "--cli", "share", name, "--upload", "24 hours"],
                               env=env, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    # wait4's ru_maxrss would also count the bench's own memory, which the
    # child carries until its exec; the child's VmHWM starts at the exec.
    peak = [0]

    def watch():
        while process.poll() is None:
            try:
                for line in Path(f"/proc/{process.pid}/status").read_text().splitlines():
                    if line.startswith("VmHWM:"):
                        peak[0] = max(peak[0], int(line.split()[1]))
            except (FileNotFoundError, ProcessLookupError):
                break
            time.sleep(0.05)

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    output, started, finished = [], None, None
    for raw in process.stdout:
        line = raw.decode(errors="replace")
        output.append(line)
        if started is None and line.startswith("Start to upload file."):
            started = time.monotonic()
        if "All chunks uploaded successfully" in line:
            finished = time.monotonic()
    process.wait()
    watcher.join()
    text = "".join(output)
    if process.returncode != 0 or started is None or finished is None:
        sys.exit("pwg's upload failed:\n" + text)
    return finished - started, peak[0], text


def announce_for_curl(build: Path, env: dict, cwd: Path, size: int, name: str, serial: str):
    uid = "curl" + os.urandom(2).hex()
    query = urllib.parse.urlencode({"t": "24 hours", "uid": uid, "size": str(size),
                                    "serialNumber": serial, "filename": name, "mode": "push"},
                                   quote_via=urllib.parse.quote)
    tool = build / "tests" / "pwg-account-tool"
    result = subprocess.run([str(tool), str(build / "lib" / "parcelwing" / "addons"),
                             "api/upload?" + query], env=env, cwd=cwd, capture_output=True,
                            text=True, timeout=60)
    reply = json.loads(result.stdout.strip().splitlines()[-1])
    if not reply.get("ok") or not reply["replies"][0].get("success"):
        sys.exit("the announcement for curl failed: " + result.stdout + result.stderr)
    return reply["replies"][0]


def run_curl(announcement, pieces, method, size, name, serial, parallel):
    """Sends every piece with its own curl process, `parallel` at a time; answers seconds."""
    uid, context = announcement["uid"], announcement["context"]
    total = len(pieces)

    def endpoint(index):
        if "endpoints" in announcement:
            return announcement["endpoints"][index - 1]
        return announcement["endpoint"]

    def send(item):
        index, (path, checksum) = item
        if method.upper() == "PUT":
            headers = {"Content-Type": "application/octet-stream", "X-Upload-UID": uid,
                       "X-Upload-T": "24 hours", "X-Upload-Filename": urllib.parse.quote(name, safe=""),
                       "X-Upload-Size": str(size), "X-Upload-Serial": serial,
                       "X-Upload-Chunk-Index": str(index), "X-Upload-Total-Chunks": str(total),
                       "X-Upload-Checksum": str(checksum), "X-Upload-Context": context}
            args = ["-X", "PUT", "-T", str(path)]
            for key, value in headers.items():
                args += ["-H", f"{key}: {value}"]
        else:
            fields = {"uid": uid, "t": "24 hours", "filename": name, "size": str(size),
                      "serialNumber": serial, "chunkIndex": str(index), "totalChunks": str(total),
                      "checksum": str(checksum), "context": context}
            args = []
            for key, value in fields.items():
                args += ["--form-string", f"{key}={value}"]
            args += ["-F", f"file=@{path};filename={index}"]
        result = subprocess.run(["curl", "-sS", "-f", "-H", "Expect:", *args, endpoint(index)],
                                capture_output=True, text=True)
        if result.returncode != 0 or not json.loads(result.stdout).get("success"):
            raise RuntimeError(f"curl chunk {index}: {result.stdout}{result.stderr}")

    started = time.monotonic()
    with ThreadPoolExecutor(parallel) as pool:
        list(pool.map(send, enumerate(pieces, start=1)))
    return time.monotonic() - started


def cut(path: Path, chunk: int, directory: Path):
    """The file cut into chunk files, each with its CRC-32C (not timed)."""
    directory.mkdir(exist_ok=True)
    pieces = []
    with open(path, "rb") as source:
        index = 1
        while True:
            data = source.read(chunk)
            if not data:
                break
            piece = directory / f"chunk-{index}"
            piece.write_bytes(data)
            pieces.append((piece, crc32c.crc32c(data)))
            index += 1
    return pieces


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", default=str(REPO / "build" / "dev"))
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--chunk-mib", type=int, nargs="+", default=[8, 64, 256])
    parser.add_argument("--method", default="POST", choices=["POST", "PUT"])
    args = parser.parse_args()
    build = Path(args.build_dir).resolve()
    pwg = build / "bin" / "pwg"
    size = args.size_mib * MIB

    with tempfile.TemporaryDirectory(prefix="pwg-upload-bench-") as temp:
        temp = Path(temp)
        (temp / "state").mkdir()
        (temp / "storage").mkdir()
        service, info = start_service(temp / "state")
        try:
            env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(temp),
                   "LANG": "C.UTF-8", "PWG_STORAGE_LOCATION": str(temp / "storage"),
                   **info["env"]}
            login(pwg, env, info)
            name = "bench.bin"
            write_file(temp / name, size)
            print(f"file: {args.size_mib} MiB, method {args.method}, loopback")
            print(f"{'chunk':>8} {'streams':>7} {'pwg MiB/s':>10} {'curl MiB/s':>11} "
                  f"{'ratio':>6} {'pwg peak RSS':>13}")
            for chunk_mib in args.chunk_mib:
                chunk = chunk_mib * MIB
                api(info, "PUT", "/_dev/upload-settings", {"method": args.method, "chunkSize": chunk})
                seconds, rss_kib, _ = run_pwg(pwg, env, temp, name)
                pushed = api(info, "GET", "/_dev/uploads")["uploads"][-1]
                serial = pushed["serialNumber"]
                pieces = cut(temp / name, chunk, temp / "pieces")
                parallel = concurrency_for(chunk, len(pieces))
                announcement = announce_for_curl(build, env, temp, size, name, serial)
                curl_seconds = run_curl(announcement, pieces, args.method, size, name, serial,
                                        parallel)
                shutil.rmtree(temp / "pieces")
                pwg_rate = size / MIB / seconds
                curl_rate = size / MIB / curl_seconds
                print(f"{chunk_mib:>5} MiB {parallel:>7} {pwg_rate:>10.1f} {curl_rate:>11.1f} "
                      f"{pwg_rate / curl_rate:>6.2f} {rss_kib / 1024:>9.1f} MiB", flush=True)
                # The stored copies are not needed; keep the disk free for the next size.
                for upload_dir in (temp / "state" / "uploads").glob("*"):
                    shutil.rmtree(upload_dir, ignore_errors=True)
        finally:
            service.terminate()
            service.wait(10)


if __name__ == "__main__":
    main()
