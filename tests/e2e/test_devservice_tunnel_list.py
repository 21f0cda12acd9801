"""The development service's own tunnel servers and the list that offers them by file size."""
import socket
import ssl
import subprocess
import urllib.request

import pytest

from devservice_fixture import PYTHON, SERVICE_DIR, devservice_factory  # noqa: F401
from test_devservice import FrameSocket, answer, connect_target

WAIT = 10
# The program's built-in key for tunnel secrets.
KEY = "Pw9#kT2vQx!m7Lr$zB4nJ8^sD1fH6&gY3cW5*eK0aU(iO-pV+q"
MIB = 1024 * 1024
SERVERS = ("near.pwg.test", "far.pwg.test", f"big.pwg.test@{MIB}-", f"small.pwg.test@-{MIB - 1}")


def unscramble(text):
    key = (KEY * (len(text) // len(KEY) + 1)).encode()
    return "".join(chr(a ^ b) for a, b in zip(text.encode(), key))


def tls(service, name):
    context = ssl.create_default_context(cafile=service.ca_file)
    return context.wrap_socket(socket.create_connection(connect_target(service, name), WAIT),
                               server_hostname=name)


@pytest.fixture
def listing(devservice_factory):  # noqa: F811
    return devservice_factory(*(arg for server in SERVERS for arg in ("--tunnel-server", server)))


@pytest.mark.parametrize("size, hosts", [
    (0, ["near.pwg.test", "far.pwg.test", "small.pwg.test"]),
    (MIB - 1, ["near.pwg.test", "far.pwg.test", "small.pwg.test"]),
    (MIB, ["near.pwg.test", "far.pwg.test", "big.pwg.test"]),
    (10 ** 12, ["near.pwg.test", "far.pwg.test", "big.pwg.test"]),
])
def test_list_follows_the_size_rules_in_the_order_given(listing, size, hosts):
    status, entries = listing.api("GET", f"/api/tunnels?size={size}")
    assert status == 200, entries
    assert [entry["url"] for entry in entries] == hosts
    assert all(entry["domain"] == entry["url"] for entry in entries)


def test_each_server_is_its_own_bore_server_with_its_scrambled_secret(listing):
    _, entries = listing.api("GET", f"/api/tunnels?size={MIB}")
    described = {server["host"]: server for server in listing.info["tunnelServers"]}
    bore_ports = {server["bore"]["port"] for server in described.values()}
    assert len(bore_ports) == len(SERVERS) and listing.bore_port not in bore_ports
    secrets = set()
    for entry in entries:
        secret = unscramble(entry["secret"])
        assert secret == described[entry["url"]]["secret"] and len(secret) == 30
        secrets.add(secret)
        # The bore endpoint presents a certificate for "0.<host>" and takes that secret.
        frames = FrameSocket(tls(listing, f"0.{entry['domain']}"))
        try:
            frames.send({"Authenticate": answer(secret, frames.recv()["Challenge"])})
            frames.send({"Hello": 0})
            assert set(frames.recv_skipping_heartbeats()) == {"Hello"}
        finally:
            frames.sock.close()
        # The HTTPS front answers the reachability probe.
        with tls(listing, entry["domain"]) as front:
            front.sendall(f"GET / HTTP/1.1\r\nHost: {entry['domain']}\r\n"
                          "Connection: close\r\n\r\n".encode())
            assert front.recv(64).startswith(b"HTTP/1.1 200")
    assert len(secrets) == len(entries) and listing.secret not in secrets
    opened = {tunnel["serverName"] for tunnel in listing.tunnels()}
    assert not opened & {f"0.{entry['domain']}" for entry in entries}


@pytest.mark.parametrize("faults, reply", [
    (["tunnels-error"], {"message": "No tunnel servers are available in your region "
                                    "(development fault)"}),
    (["tunnels-empty"], []),
])
def test_fault_switches_change_the_reply(listing, faults, reply):
    listing.set_faults(*faults)
    assert listing.api("GET", "/api/tunnels?size=5") == (200, reply)


@pytest.mark.parametrize("query", ["", "?size=", "?size=-1", "?size=1.5", "?size=ten"])
def test_size_must_be_a_whole_number_of_bytes(listing, query):
    status, body = listing.api("GET", "/api/tunnels" + query)
    assert status == 400 and "size" in body["message"]


def test_without_servers_the_list_is_empty(devservice_factory):  # noqa: F811
    service = devservice_factory()
    assert service.api("GET", "/api/tunnels?size=1") == (200, [])
    assert service.info["tunnelServers"] == []


@pytest.mark.parametrize("value", ["", "Bad_Host", "a.test@5", "a.test@x-", "a.test@9-3"])
def test_malformed_server_is_refused_at_start(value):
    result = subprocess.run([PYTHON, str(SERVICE_DIR), "--tunnel-server", value],
                            capture_output=True, text=True, timeout=WAIT, stdin=subprocess.DEVNULL)
    assert result.returncode == 2 and "--tunnel-server" in result.stderr
