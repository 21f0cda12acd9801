#!/usr/bin/python3
"""Relay 1 GiB through the tunnel and compare the CPU the relaying process
spends per GiB with socat doing the same TLS relay.

pwg: `pwg --cli share big.bin --max-downloads 1` through the local development
tunnel server; curl downloads the link through its HTTPS front. The figure is
the pwg process's user+system CPU seconds (it also serves the file).

socat: the same file served by the test server program, relayed by
`socat OPENSSL-LISTEN:... TCP:<server>` (TLS on the visitor's side, plain TCP
to the local server, as the tunnel client relays it); curl downloads through
a second socat that ends the TLS. The figure is the relaying socat's CPU.

Usage: /usr/bin/python3 bench/tunnel_relay.py --build-dir build/dev [--size-mib 1024]
"""
import argparse
import json
import os
import re
import resource
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def cpu_of(process):
    """Waits for a child and answers its user+system CPU seconds."""
    _, status, usage = os.wait4(process.pid, 0)
    process.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime + usage.ru_stime


def free_port():
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run_pwg(build, work, size):
    service = subprocess.Popen(
        ["/usr/bin/python3", str(ROOT / "tools" / "devservice")],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    try:
        info = json.loads(service.stdout.readline())
        env = {**os.environ, **info["env"], "HOME": str(work)}
        env.pop("DISPLAY", None)
        pwg = subprocess.Popen(
            [str(build / "bin" / "pwg"), "--cli", "share", "big.bin", "--max-downloads", "1"],
            cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
        )
        link = None
        for line in pwg.stdout:
            if re.match(r"^https://\d+\.", line.strip()):
                link = line.strip()
                break
        if not link:
            raise SystemExit("pwg printed no link")
        started = time.monotonic()
        subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", "--connect-to", info["curlConnectTo"],
             "--cacert", info["caFile"], link],
            check=True,
        )
        elapsed = time.monotonic() - started
        pwg.stdout.close()
        cpu = cpu_of(pwg)
        return elapsed, cpu
    finally:
        service.send_signal(signal.SIGTERM)
        service.wait(timeout=10)


def run_socat(build, work, size):
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=127.0.0.1", "-keyout", str(work / "key.pem"), "-out", str(work / "cert.pem")],
        check=True, capture_output=True,
    )
    server = subprocess.Popen(
        [str(build / "tests" / "pwg-serve-tool"), "--file", "big.bin", "--base-dir", str(ROOT),
         "--uid", "benchuid", "--no-webrtc"],
        cwd=work, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
    )
    try:
        port = None
        for line in server.stdout:
            if line.startswith("PORT "):
                port = int(line.split()[1])
                break
        tls_port, plain_port = free_port(), free_port()
        relay = subprocess.Popen(
            ["socat", f"OPENSSL-LISTEN:{tls_port},reuseaddr,cert={work / 'cert.pem'},"
             f"key={work / 'key.pem'},verify=0", f"TCP:127.0.0.1:{port}"],
        )
        front = subprocess.Popen(
            ["socat", f"TCP-LISTEN:{plain_port},reuseaddr",
             f"OPENSSL:127.0.0.1:{tls_port},verify=0"],
        )
        time.sleep(0.5)
        started = time.monotonic()
        subprocess.run(
            ["curl", "-sS", "-o", "/dev/null", f"http://127.0.0.1:{plain_port}/benchuid"],
            check=True,
        )
        elapsed = time.monotonic() - started
        cpu = cpu_of(relay)
        front.wait(timeout=10)
        return elapsed, cpu
    finally:
        server.send_signal(signal.SIGINT)
        server.wait(timeout=10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", default=str(ROOT / "build" / "dev"))
    parser.add_argument("--size-mib", type=int, default=1024)
    options = parser.parse_args()
    build = Path(options.build_dir).resolve()
    size = options.size_mib * 1024 * 1024
    gib = size / (1024 ** 3)
    with tempfile.TemporaryDirectory(prefix="pwg-bench-") as tmp:
        work = Path(tmp)
        with open(work / "big.bin", "wb") as out:
            chunk = os.urandom(1 << 20)
            for _ in range(options.size_mib):
                out.write(chunk)
        print(f"relay of {options.size_mib} MiB, {os.cpu_count()} CPUs")
        print(f"{'relay':>8} {'MiB/s':>8} {'CPU s':>7} {'CPU s/GiB':>10}")
        for name, run in (("pwg", run_pwg), ("socat", run_socat)):
            elapsed, cpu = run(build, work, size)
            print(f"{name:>8} {options.size_mib / elapsed:8.0f} {cpu:7.2f} {cpu / gib:10.2f}")
            sys.stdout.flush()


if __name__ == "__main__":
    main()
