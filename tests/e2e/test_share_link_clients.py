"""Real download tools against a real share through the development tunnel service.

curl, wget and aria2c fetch the printed link through the service's HTTPS front (curl with
--connect-to, wget and aria2c through a small CONNECT proxy that sends every name to the
front): the download limit counts whole files only, HEAD and Content-Disposition serve the
tools, the link's id is the only way in, and idle sockets do not stop a download.
"""
import hashlib
import os
import re
import select
import socket
import subprocess
import threading
import time
from pathlib import Path
from urllib.parse import urlsplit

import pytest

from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from page_support.pwg_share import PwgShare

LINK = re.compile(r"^https://(\d+)\.tunnel\.pwg\.test/([A-Za-z0-9]{8})$")


def sha256(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


class ConnectProxy:
    """An HTTP CONNECT proxy on loopback that joins every tunnel to the service's front."""

    def __init__(self, front_port: int):
        self.front_port = front_port
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(client,), daemon=True).start()

    def _serve(self, client):
        try:
            self._relay(client)
        except OSError:
            pass  # either side went away

    def _relay(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = client.recv(4096)
                if not chunk:
                    return
                head += chunk
            with socket.create_connection(("127.0.0.1", self.front_port)) as upstream:
                client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
                pair = {client: upstream, upstream: client}
                while True:
                    ready, _, _ = select.select(list(pair), [], [], 60)
                    if not ready:
                        return
                    for side in ready:
                        data = side.recv(65536)
                        if not data:
                            return
                        pair[side].sendall(data)

    def close(self):
        self.listener.close()


@pytest.fixture
def proxy(devservice):
    running = ConnectProxy(devservice.front_port)
    yield running
    running.close()


@pytest.fixture
def start_share(pwg_binary, work_dir):
    shares = []

    def start(service, *args):
        share = PwgShare(pwg_binary, work_dir, clean_env(work_dir.parent / "home", service.env),
                         *args, merge_stderr=False)
        shares.append(share)
        return share, share.wait_for_line(lambda line: LINK.match(line) is not None)

    yield start
    for share in shares:
        share.kill()


def curl(service, *args, timeout=120):
    return subprocess.run(["curl", "-sS", *service.curl_args(), *args],
                          capture_output=True, timeout=timeout)


def tool_env(service, proxy):
    return {**os.environ, "https_proxy": f"http://127.0.0.1:{proxy.port}",
            "HOME": os.environ.get("HOME", "/tmp")}


def test_a_partial_fetch_leaves_the_share_and_the_whole_file_ends_it(devservice, start_share,
                                                                     work_dir):
    data = os.urandom(2 * 1024 * 1024 + 5)
    (work_dir / "notes.bin").write_bytes(data)
    share, link = start_share(devservice, "notes.bin", "--max-downloads", "1")
    first = curl(devservice, "-f", "-r", "0-99", link)
    assert first.returncode == 0 and first.stdout == data[:100]
    time.sleep(1)
    assert share.running(), share.lines
    whole = curl(devservice, "-f", link)
    assert whole.returncode == 0 and sha256(whole.stdout) == sha256(data)
    assert share.finish() == 0
    assert "Maximum downloads (1) reached. Shutting down server." in share.lines
    assert share.lines[-1].startswith("Share ended: 1 download completed, ")


def test_aria2_split_download_through_the_link(devservice, proxy, start_share, work_dir,
                                               tmp_path):
    data = os.urandom(12 * 1024 * 1024 + 7)
    (work_dir / "video.bin").write_bytes(data)
    share, link = start_share(devservice, "video.bin", "--max-downloads", "1")
    done = subprocess.run(
        ["aria2c", "-q", "-x4", "-s4", "-k1M", f"--all-proxy=http://127.0.0.1:{proxy.port}",
         f"--ca-certificate={devservice.ca_file}", "-d", str(tmp_path), "-o", "got.bin", link],
        capture_output=True, timeout=180)
    assert done.returncode == 0, done.stdout + done.stderr
    assert sha256((tmp_path / "got.bin").read_bytes()) == sha256(data)
    assert share.finish() == 0
    assert share.lines.count("Maximum downloads (1) reached. Shutting down server.") == 1


def test_wget_looks_first_then_resumes_under_the_real_name(devservice, proxy, start_share,
                                                           work_dir, tmp_path):
    data = os.urandom(3 * 1024 * 1024 + 11)
    (work_dir / "Résumé 2024.pdf").write_bytes(data)
    share, link = start_share(devservice, "Résumé 2024.pdf")
    env = tool_env(devservice, proxy)
    ca = f"--ca-certificate={devservice.ca_file}"
    spider = subprocess.run(["wget", "--spider", "-S", ca, link], capture_output=True,
                            text=True, env=env, timeout=60)
    assert spider.returncode == 0, spider.stderr
    assert "Length: 3145739" in spider.stderr
    # wget's resume: a third is already here, under the name the server gives.
    downloads = tmp_path / "wget"
    downloads.mkdir()
    target = downloads / "Résumé 2024.pdf"
    target.write_bytes(data[: len(data) // 3])
    got = subprocess.run(["wget", "-c", "--content-disposition", ca, link],
                         cwd=downloads, capture_output=True, text=True, env=env, timeout=120)
    assert got.returncode == 0, got.stderr
    assert "warning" not in got.stderr.lower(), got.stderr
    assert sorted(p.name for p in downloads.iterdir()) == ["Résumé 2024.pdf"]
    assert sha256(target.read_bytes()) == sha256(data)

    saved = tmp_path / "curl"
    saved.mkdir()
    fetched = subprocess.run(["curl", "-sSfOJ", *devservice.curl_args(), link], cwd=saved,
                             capture_output=True, timeout=120)
    assert fetched.returncode == 0, fetched.stderr
    assert [p.name for p in saved.iterdir()] == ["Résumé 2024.pdf"]
    share.process.send_signal(2)
    assert share.finish() == 0


def test_only_the_link_reveals_the_share(devservice, start_share, work_dir):
    (work_dir / "secret-plans.txt").write_text("the plans\n")
    share, link = start_share(devservice, "secret-plans.txt")
    parts = urlsplit(link)
    uid = parts.path.strip("/")
    host = f"{parts.scheme}://{parts.netloc}"
    for path in ["", "/", "/download", "/offer", "/candidate?peer=x", "/static/index.html",
                 "/debug/log", "/" + uid[:-1], "/" + uid[:-1] + "Z/download"]:
        for agent in ["curl/7.88.1", "Mozilla/5.0 (X11; Linux x86_64) Chrome/120"]:
            answer = curl(devservice, "-A", agent, "-w", "\n%{http_code}", host + path)
            body, _, status = answer.stdout.rpartition(b"\n")
            assert status == b"404", (path, agent, answer.stdout)
            assert uid.encode() not in body and b"secret-plans" not in body, (path, agent)
    post = curl(devservice, "-X", "POST", "-d", "{}", "-w", "%{http_code}", "-o", "/dev/null",
                host + "/answer")
    assert post.stdout == b"404"
    assert curl(devservice, "-w", "%{http_code}", "-o", "/dev/null",
                host + "/static/Logo.png").stdout == b"200"
    assert curl(devservice, "-f", link).stdout == b"the plans\n"
    share.process.send_signal(2)
    assert share.finish() == 0


def test_idle_connections_do_not_stop_a_download(devservice, start_share, work_dir):
    data = os.urandom(4 * 1024 * 1024 + 3)
    (work_dir / "big.bin").write_bytes(data)
    share, link = start_share(devservice, "big.bin", "--max-downloads", "1")
    # Straight to the tunnel's public port: each socket reaches pwg as a connection of its own
    # that never completes its request.
    public_port = int(LINK.match(link).group(1))
    idle = []
    for _ in range(300):
        sock = socket.create_connection(("127.0.0.1", public_port))
        sock.sendall(b"GET / HTTP/1.1\r\n")
        idle.append(sock)
    got = curl(devservice, "-f", link)
    assert got.returncode == 0, got.stderr
    assert sha256(got.stdout) == sha256(data)
    assert share.finish() == 0
    for sock in idle:
        sock.close()
