#!/usr/bin/python3
"""`pwg get` next to curl, on loopback, from nginx (sendfile on).

nginx serves a share's paths the way pwg's server does: the file at /<uid> with its SHA-256 at
/<uid>/info (a plain link), and the same file end-to-end encrypted (made with
tests/support/rfc8188.py's layout, streamed) at /<enc-uid>. Each client saves to a file in the
same folder; each measurement is the best of --runs.

  plain link:      pwg get LINK            against   curl -o FILE LINK
  encrypted link:  pwg get 'LINK#key'      against   curl -o FILE LINK (the ciphertext)

It also prints pwg get's peak resident memory for two file sizes, which must be about the same.

    /usr/bin/python3 bench/get_throughput.py --build-dir build/dev [--size-mib 1024] [--runs 3]

Needs curl and nginx (scripts/setup installs both). Everything listens on 127.0.0.1.
"""
import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
import rfc8188  # noqa: E402

PLAIN_UID = "plain123"
SEALED_UID = "sealed12"
RECORD = 65536


def seal_file(key: bytes, source: Path, target: Path) -> None:
    """The layout of rfc8188.seal_share, record by record, without holding the file."""
    size = source.stat().st_size
    salt = os.urandom(16)
    rs = RECORD + 17
    cek, base = rfc8188.derive(key, salt)
    digest = hashlib.sha256()
    with open(source, "rb") as src, open(target, "wb") as out:
        out.write(rfc8188.header(salt, rs))
        meta = json.dumps({"kind": "file", "name": source.name,
                           "type": "application/octet-stream", "size": size}).encode()
        out.write(rfc8188.seal_record(cek, base, 0, meta, False, RECORD - len(meta)))
        seq = 1
        while piece := src.read(RECORD):
            digest.update(piece)
            out.write(rfc8188.seal_record(cek, base, seq, piece, False, RECORD - len(piece)))
            seq += 1
        trailer = json.dumps({"sha256": digest.hexdigest()}, separators=(",", ":")).encode()
        out.write(rfc8188.seal_record(cek, base, seq, trailer, True,
                                      rfc8188.TRAILER_PLAIN - len(trailer) - 1))


def start_nginx(work: Path, port: int) -> subprocess.Popen:
    prefix = work / "nginx"
    (prefix / "logs").mkdir(parents=True)
    conf = prefix / "nginx.conf"
    conf.write_text(f"""
daemon off;
worker_processes auto;
pid {prefix}/nginx.pid;
error_log {prefix}/logs/error.log;
{"user root root;" if os.geteuid() == 0 else ""}
events {{ worker_connections 1024; }}
http {{
    sendfile on;
    tcp_nopush on;
    access_log off;
    client_body_temp_path {prefix}/body;
    proxy_temp_path {prefix}/proxy;
    fastcgi_temp_path {prefix}/fastcgi;
    uwsgi_temp_path {prefix}/uwsgi;
    scgi_temp_path {prefix}/scgi;
    default_type application/octet-stream;
    server {{
        listen 127.0.0.1:{port};
        location = /{PLAIN_UID} {{ alias {work}/share/data.bin; }}
        location = /{PLAIN_UID}/info {{ alias {work}/share/plain-info.json; }}
        location = /{SEALED_UID} {{ alias {work}/share/data.sealed; }}
        location = /{SEALED_UID}/info {{ alias {work}/share/sealed-info.json; }}
    }}
}}
""")
    process = subprocess.Popen(["nginx", "-p", str(prefix), "-c", str(conf)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        if subprocess.run(["curl", "-sf", "-o", "/dev/null", "-I",
                           f"http://127.0.0.1:{port}/{PLAIN_UID}"]).returncode == 0:
            return process
        time.sleep(0.05)
    process.kill()
    sys.exit("nginx did not start")


def free_port() -> int:
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def timed(command, cwd: Path, expect: int, target: Path) -> tuple:
    """Seconds and peak resident KiB of one run; checks the saved file's size."""
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    elapsed = time.monotonic() - started
    error = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{command[0]} failed: {error}")
    if target.stat().st_size != expect:
        sys.exit(f"{command[0]} saved {target.stat().st_size} bytes instead of {expect}")
    target.unlink()
    return elapsed, usage.ru_maxrss


def best(runs: int, command, cwd: Path, expect: int, target: Path) -> tuple:
    results = [timed(command, cwd, expect, target) for _ in range(runs)]
    return min(r[0] for r in results), max(r[1] for r in results)


def make_share(work: Path, size_mib: int) -> tuple:
    share = work / "share"
    share.mkdir(exist_ok=True)
    data = share / "data.bin"
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(data, "wb") as out:
        for _ in range(size_mib):
            out.write(block)
            digest.update(block)
    (share / "plain-info.json").write_text(json.dumps({"sha256": digest.hexdigest()}))
    (share / "sealed-info.json").write_text(json.dumps({"kind": "encrypted"}))
    key = os.urandom(16)
    seal_file(key, data, share / "data.sealed")
    for path in (data, share / "data.sealed"):  # page cache
        subprocess.run(["cat", str(path)], stdout=subprocess.DEVNULL, check=True)
    return data.stat().st_size, (share / "data.sealed").stat().st_size, key


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build/dev")
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--small-mib", type=int, default=64,
                        help="the smaller file of the memory comparison")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    pwg = (Path(args.build_dir) / "bin" / "pwg").resolve()
    for need in ("curl", "nginx"):
        if not shutil.which(need):
            sys.exit(f"{need} is missing (scripts/setup installs it)")
    if not pwg.is_file():
        sys.exit(f"{pwg} is missing: build the pwg target")

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        os.chmod(work, 0o755)
        out = work / "out"
        out.mkdir()
        env_note = f"{os.cpu_count()} CPUs"
        port = free_port()
        base = f"http://127.0.0.1:{port}"
        memory = {}
        rates = {}
        nginx = None
        try:
            for size_mib in (args.small_mib, args.size_mib):
                size, sealed_size, key = make_share(work, size_mib)
                if nginx is None:
                    nginx = start_nginx(work, port)
                key_text = rfc8188.b64url_encode(key)
                got = out / "got.bin"
                plain = best(args.runs, [str(pwg), "get", f"{base}/{PLAIN_UID}", "-o", "got.bin"],
                             out, size, got)
                sealed = best(args.runs, [str(pwg), "get", f"{base}/{SEALED_UID}#{key_text}",
                                          "-o", "got.bin"], out, size, got)
                memory[size_mib] = (plain[1], sealed[1])
                if size_mib != args.size_mib:
                    continue
                curl_plain = best(args.runs, ["curl", "-sf", "-o", "got.bin",
                                              f"{base}/{PLAIN_UID}"], out, size, got)
                curl_sealed = best(args.runs, ["curl", "-sf", "-o", "got.bin",
                                               f"{base}/{SEALED_UID}"], out, sealed_size, got)
                parallel = best(args.runs, [str(pwg), "get", f"{base}/{PLAIN_UID}", "-x", "4",
                                            "-o", "got.bin"], out, size, got)
                rates = {
                    "plain": (size / plain[0], size / curl_plain[0]),
                    "encrypted": (size / sealed[0], sealed_size / curl_sealed[0]),
                    "plain -x 4": (size / parallel[0], size / curl_plain[0]),
                }
        finally:
            if nginx:
                nginx.terminate()
                nginx.wait()

    mib = 1 << 20
    print(f"file {args.size_mib} MiB from nginx on loopback, best of {args.runs}, {env_note}")
    print(f"{'link':>12} {'pwg get MiB/s':>14} {'curl MiB/s':>11} {'ratio':>6}")
    for name, (pwg_rate, curl_rate) in rates.items():
        print(f"{name:>12} {pwg_rate / mib:>14.0f} {curl_rate / mib:>11.0f} "
              f"{pwg_rate / curl_rate:>6.2f}")
    print(f"pwg get peak resident memory (MiB), plain / encrypted:")
    for size_mib, (plain_kib, sealed_kib) in memory.items():
        print(f"{size_mib:>8} MiB file: {plain_kib / 1024:6.1f} / {sealed_kib / 1024:6.1f}")


if __name__ == "__main__":
    main()
