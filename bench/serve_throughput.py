#!/usr/bin/python3
"""Throughput and memory of the download server next to nginx (sendfile on).

Serves one file (1 GiB by default) on loopback to 1 and to 16 concurrent curl
clients, first from pwg's server (through pwg-serve-tool), then from nginx,
and prints the throughput and the servers' peak resident memory side by side.

    /usr/bin/python3 bench/serve_throughput.py --build-dir build/server [--size-mib 1024]

Needs curl and nginx (scripts/setup installs both). Everything listens on
127.0.0.1 and stops by itself.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

UID = "bench123"
CONCURRENCY = (1, 16)


def vm_kib(pid: int, field: str) -> int:
    text = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB", text, re.M).group(1))


def tree_pids(pid: int) -> list:
    pids = [pid]
    children = Path(f"/proc/{pid}/task/{pid}/children")
    if children.exists():
        for child in children.read_text().split():
            pids += tree_pids(int(child))
    return pids


def peak_kib(pid: int) -> int:
    return sum(vm_kib(p, "VmHWM") for p in tree_pids(pid))


def run_clients(url: str, count: int, size: int) -> float:
    started = time.monotonic()
    clients = [subprocess.Popen(["curl", "-s", "-o", "/dev/null", "-w", "%{size_download}", url],
                                stdout=subprocess.PIPE, text=True) for _ in range(count)]
    for client in clients:
        out, _ = client.communicate(timeout=600)
        if int(out or 0) != size:
            sys.exit(f"a client got {out} bytes instead of {size}")
    elapsed = time.monotonic() - started
    return count * size / elapsed / (1 << 20)


def start_pwg(tool: Path, file: Path, base: Path) -> tuple:
    process = subprocess.Popen([str(tool), "--file", str(file), "--uid", UID,
                                "--base-dir", str(base)],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    port = int(process.stdout.readline().split()[1])
    # The progress output is not what is measured; keep the pipe drained.
    subprocess.Popen(["cat"], stdin=process.stdout, stdout=subprocess.DEVNULL)
    return process, f"http://127.0.0.1:{port}/{UID}/download"


def start_nginx(work: Path, file: Path, port: int) -> tuple:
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
    server {{
        listen 127.0.0.1:{port};
        root {file.parent};
    }}
}}
""")
    process = subprocess.Popen(["nginx", "-p", str(prefix), "-c", str(conf)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}/{file.name}"
    for _ in range(100):
        if subprocess.run(["curl", "-s", "-o", "/dev/null", "-I", url]).returncode == 0:
            return process, url
        time.sleep(0.05)
    process.kill()
    sys.exit("nginx did not start")


def free_port() -> int:
    import socket
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", default="build/server")
    parser.add_argument("--size-mib", type=int, default=1024)
    args = parser.parse_args()
    tool = Path(args.build_dir) / "tests" / "pwg-serve-tool"
    for need in ("curl", "nginx"):
        if not shutil.which(need):
            sys.exit(f"{need} is missing (scripts/setup installs it)")
    if not tool.is_file():
        sys.exit(f"{tool} is missing: build the pwg-serve-tool target")

    with tempfile.TemporaryDirectory() as tmp:
        work = Path(tmp)
        os.chmod(work, 0o755)
        (work / "base" / "static").mkdir(parents=True)
        (work / "base" / "static" / "index.html").write_text("<html></html>")
        (work / "share").mkdir()
        file = work / "share" / "data.bin"
        block = os.urandom(1 << 20)
        with open(file, "wb") as out:
            for _ in range(args.size_mib):
                out.write(block)
        size = file.stat().st_size
        subprocess.run(["cat", str(file)], stdout=subprocess.DEVNULL, check=True)  # page cache

        results = {}
        pwg, pwg_url = start_pwg(tool, file, work / "base")
        try:
            idle = vm_kib(pwg.pid, "VmRSS")
            for count in CONCURRENCY:
                results[("pwg", count)] = (run_clients(pwg_url, count, size), peak_kib(pwg.pid))
        finally:
            pwg.terminate()
            pwg.wait()
        nginx, nginx_url = start_nginx(work, file, free_port())
        try:
            for count in CONCURRENCY:
                results[("nginx", count)] = (run_clients(nginx_url, count, size),
                                             peak_kib(nginx.pid))
        finally:
            nginx.terminate()
            nginx.wait()

    print(f"file {size / (1 << 20):.0f} MiB on loopback, curl clients, {os.cpu_count()} CPUs")
    print(f"pwg server resident at start: {idle / 1024:.1f} MiB")
    print(f"{'clients':>8} {'pwg MiB/s':>12} {'nginx MiB/s':>12} {'ratio':>6} "
          f"{'pwg peak MiB':>13} {'nginx peak MiB':>15}")
    for count in CONCURRENCY:
        p_rate, p_peak = results[("pwg", count)]
        n_rate, n_peak = results[("nginx", count)]
        print(f"{count:>8} {p_rate:>12.0f} {n_rate:>12.0f} {p_rate / n_rate:>6.2f} "
              f"{p_peak / 1024:>13.1f} {n_peak / 1024:>15.1f}")


if __name__ == "__main__":
    main()
