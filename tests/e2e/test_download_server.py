"""The download server against real clients: curl, wget -c and aria2c.

The server runs through tests/support/serve_tool (pwg-serve-tool), which
starts the real Server on a loopback port the system picks and prints
"PORT <n>"; every client talks to 127.0.0.1 only.
"""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import threading
from pathlib import Path

import pytest

UID = "Xy12ab34"
SIZE = 12 * 1024 * 1024 + 12345  # several chunks, not a multiple of any of them
TEMPLATE = (
    '<html><a href="/uid=****/download">{{file_name}}</a> {{file_size}}'
    "<script>const DEBUG = false;const DISABLE_WEBRTC = false;const SERVER_DEBUG = false;"
    "</script></html>"
)


def serve_tool() -> Path:
    build = os.environ.get("PWG_BUILD_DIR")
    if not build:
        pytest.fail("PWG_BUILD_DIR must name the build directory")
    path = Path(build) / "tests" / "pwg-serve-tool"
    if not path.is_file():
        pytest.fail(f"missing {path}; build the pwg-serve-tool target")
    return path


def need(program: str) -> str:
    found = shutil.which(program)
    if not found:
        pytest.fail(f"{program} is not installed (scripts/setup installs it)")
    return found


def sha256(path: Path) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as stream:
        for block in iter(lambda: stream.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class RunningServer:
    def __init__(self, process: subprocess.Popen, port: int):
        self.process = process
        self.port = port
        self.lines = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line.rstrip("\n"))

    def url(self, path: str = "") -> str:
        return f"http://127.0.0.1:{self.port}/{UID}{path}"

    def output(self) -> str:
        return "\n".join(self.lines)

    def wait(self, timeout: float = 30) -> int:
        code = self.process.wait(timeout=timeout)
        self._reader.join(timeout=5)
        return code

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGINT)
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self._reader.join(timeout=5)


@pytest.fixture
def shared(tmp_path: Path) -> Path:
    base = tmp_path / "base"
    (base / "static").mkdir(parents=True)
    (base / "static" / "index.html").write_text(TEMPLATE)
    (tmp_path / "share").mkdir()
    path = tmp_path / "share" / "data file.bin"
    path.write_bytes(os.urandom(SIZE))
    return path


@pytest.fixture
def start_server(shared: Path, tmp_path: Path):
    servers = []

    def start(*options: str) -> RunningServer:
        process = subprocess.Popen(
            [str(serve_tool()), "--file", str(shared), "--uid", UID,
             "--base-dir", str(tmp_path / "base"), *options],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env={"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": str(tmp_path),
                 "LANG": "C.UTF-8"},
        )
        first = process.stdout.readline()
        match = re.match(r"PORT (\d+)$", first.strip())
        if not match:
            process.kill()
            pytest.fail(f"server did not start: {first!r} {process.stderr.read()!r}")
        server = RunningServer(process, int(match.group(1)))
        servers.append(server)
        return server

    yield start
    for server in servers:
        server.stop()


def completions(server: RunningServer) -> int:
    return server.output().count("File sending is complete.")


def test_curl_whole_and_ranged_downloads(start_server, shared, tmp_path):
    curl = need("curl")
    server = start_server()
    whole = tmp_path / "whole.bin"
    subprocess.run([curl, "-sSf", "-o", str(whole), server.url("/download")],
                   check=True, timeout=60)
    assert sha256(whole) == sha256(shared)

    # The bare link gives the file to a client that is not a browser.
    bare = tmp_path / "bare.bin"
    subprocess.run([curl, "-sSf", "-o", str(bare), server.url()], check=True, timeout=60)
    assert sha256(bare) == sha256(shared)

    # A browser gets the page, filled in.
    page = subprocess.run([curl, "-sSf", "-A", "Mozilla/5.0 (X11) Firefox/120", server.url()],
                          check=True, timeout=30, capture_output=True, text=True).stdout
    assert page.startswith(f'<html><a href="/{UID}/download">data file.bin</a> {SIZE}')

    tail = subprocess.run([curl, "-sSf", "-r", "1000-", server.url("/download")],
                          check=True, timeout=60, capture_output=True).stdout
    assert tail == shared.read_bytes()[1000:]

    refused = subprocess.run([curl, "-s", "-o", "/dev/null", "-w", "%{http_code}",
                              "-H", "Range: bytes=-10", server.url("/download")],
                             timeout=30, capture_output=True, text=True).stdout
    assert refused == "416"
    server.stop()
    # The two whole downloads count; the tail alone does not cover the file.
    assert completions(server) == 2


def test_wget_resumes_a_download_cut_short(start_server, shared, tmp_path):
    wget = need("wget")
    curl = need("curl")
    server = start_server()
    target = tmp_path / "resumed.bin"
    # The first third comes from this server, then the connection ends.
    subprocess.run([curl, "-sSf", "-r", f"0-{SIZE // 3 - 1}", "-o", str(target),
                    server.url("/download")], check=True, timeout=60)
    assert completions(server) == 0
    subprocess.run([wget, "-q", "-c", "-O", str(target), server.url("/download")],
                   check=True, timeout=60)
    assert sha256(target) == sha256(shared)
    server.stop()
    # Together the two connections delivered the file once.
    assert completions(server) == 1


def test_aria2_split_download_counts_once_and_ends_a_limited_share(start_server, shared,
                                                                   tmp_path):
    aria2c = need("aria2c")
    server = start_server("--max-downloads", "1")
    out = tmp_path / "aria"
    done = subprocess.run([aria2c, "-q", "-x", "4", "-s", "4", "-k", "1M",
                           "--allow-overwrite=true", "--auto-file-renaming=false",
                           "-d", str(out), "-o", "split.bin", server.url("/download")],
                          timeout=120)
    assert done.returncode == 0
    assert sha256(out / "split.bin") == sha256(shared)
    assert server.wait(timeout=60) == 0
    text = server.output()
    # Four ranges, one download: the share stayed up until the last of them.
    assert text.count("] Downloading by user") >= 2
    assert completions(server) == 1
    assert "STOPPED downloads=1" in text


def test_basic_authentication_with_curl(start_server, shared, tmp_path):
    curl = need("curl")
    server = start_server("--auth-user", "pwg", "--auth-password", "s3:cret")

    def status(*credentials: str) -> str:
        return subprocess.run([curl, "-s", "-o", "/dev/null", "-w", "%{http_code}",
                               *credentials, server.url("/download")],
                              timeout=30, capture_output=True, text=True).stdout

    assert status() == "401"
    assert status("-u", "pwg:wrong") == "401"
    assert status("-u", "pwg:s3:cret") == "200"
    server.stop()
    assert completions(server) == 1


def test_limit_with_concurrent_downloads(start_server, shared, tmp_path):
    curl = need("curl")
    server = start_server("--max-downloads", "2")
    clients = [
        subprocess.Popen([curl, "-s", "-o", str(tmp_path / f"c{i}.bin"), server.url("/download")])
        for i in range(4)
    ]
    assert server.wait(timeout=60) == 0
    for client in clients:
        client.wait(timeout=60)
    text = server.output()
    assert text.count("Maximum downloads (2) reached. Shutting down server.") == 1
    finished = [i for i in range(4)
                if (tmp_path / f"c{i}.bin").exists()
                and (tmp_path / f"c{i}.bin").stat().st_size == SIZE]
    assert len(finished) >= 2
    for i in finished:
        assert sha256(tmp_path / f"c{i}.bin") == sha256(shared)
    assert re.search(r"STOPPED downloads=(\d+)", text)
    assert int(re.search(r"STOPPED downloads=(\d+)", text).group(1)) >= 2


def test_timeout_ends_the_server(start_server):
    server = start_server("--timeout", "1")
    assert server.wait(timeout=20) == 0
    assert "Timeout (1 seconds) reached. Shutting down server." in server.output()
    assert "STOPPED downloads=0" in server.output()


def test_ctrl_c_is_an_orderly_stop(start_server):
    server = start_server()
    server.process.send_signal(signal.SIGINT)
    assert server.wait(timeout=10) == 0
    assert "INTERRUPTED" in server.output()
