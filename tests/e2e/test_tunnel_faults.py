"""A tunnel that fails under a running share: the real pwg binary against the development
service's tunnel server switched down and up again, or silent without closing anything; and
Ctrl+C while the tunnel server's reachability probe gets no answer."""
import hashlib
import os
import re
import signal
import socket
import time

import pytest

from conftest import clean_env
from devservice_fixture import devservice, devservice_factory  # noqa: F401
from page_support.pwg_share import PwgShare
from test_p2p_share import curl

LINK = re.compile(r"^https://(\d+)\.tunnel\.pwg\.test/([A-Za-z0-9]{8})$")
LOST = "Tunnel connection lost, reconnecting…"
SAME = "Tunnel connection restored; the link still works."
MOVED = "Tunnel connection restored at a new address; please share this link instead:"
INTERRUPT = ["", "Exiting on user request (Ctrl+C)..."]


@pytest.fixture
def shared_file(work_dir):
    path = work_dir / "notes.bin"
    path.write_bytes(os.urandom(256 * 1024 + 3))
    return path


@pytest.fixture
def share(pwg_binary, work_dir, shared_file):
    started = []

    def start(env):
        running = PwgShare(pwg_binary, work_dir, clean_env(work_dir.parent / "home", env),
                           shared_file.name)
        started.append(running)
        return running

    yield start
    for running in started:
        running.kill()


def current_link(running):
    """The last link the share printed."""
    return [line for line in running.lines if LINK.match(line)][-1]


def downloads_the_file(service, link, shared_file):
    got = curl(service, link)
    assert got.returncode == 0, got.stderr
    assert hashlib.sha256(got.stdout).digest() == hashlib.sha256(shared_file.read_bytes()).digest()


def test_a_tunnel_server_killed_and_restarted_mid_share(devservice, share, shared_file):
    running = share(devservice.env)
    link = running.wait_for_line(lambda line: LINK.match(line) is not None)
    downloads_the_file(devservice, link, shared_file)

    devservice.set_faults("down")
    running.wait_for_line(lambda line: line == LOST, timeout=10)
    time.sleep(3)  # a few refused attempts while the server is away
    devservice.set_faults()
    running.wait_for_line(lambda line: line == SAME, timeout=30)

    # The server gave the tunnel its old port back, so the printed link works again.
    assert current_link(running) == link
    downloads_the_file(devservice, link, shared_file)
    assert running.running()


def test_a_silent_tunnel_server_is_noticed_and_the_share_goes_on(devservice, share, shared_file):
    running = share(devservice.env)
    running.wait_for_line(lambda line: LINK.match(line) is not None)
    # Silence counts only once the server has shown that it sends heartbeats (every 2 s).
    time.sleep(3)

    devservice.set_faults("silent")
    silenced = time.monotonic()
    running.wait_for_line(lambda line: line == LOST, timeout=20)
    noticed = time.monotonic() - silenced
    # Heartbeats every 2 seconds: the silence is taken as a dead connection after 8.
    assert noticed < 11, noticed

    devservice.set_faults()
    # Whether the old port is free again when the client asks depends on which the server
    # handles first; either way the share says which link works.
    running.wait_for_line(lambda line: line in (SAME, MOVED), timeout=40)
    downloads_the_file(devservice, current_link(running), shared_file)
    assert running.running()


def test_ctrl_c_during_a_silent_reachability_probe(share):
    # The tunnel server's HTTPS front takes the connection and never answers.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        port = silent.getsockname()[1]
        running = share({
            "PWG_TUNNEL_HOST": "tunnel.pwg.test",
            "PWG_CONNECT_TO": f"tunnel.pwg.test:443:127.0.0.1:{port}",
        })
        running.wait_for_line(lambda line: line == "Establishing tunnel connection...")
        time.sleep(1)  # well into the 5-second probe
        pressed = time.monotonic()
        running.process.send_signal(signal.SIGINT)
        assert running.finish(timeout=10) == 0
        assert time.monotonic() - pressed < 1
    assert running.lines[-2:] == INTERRUPT
