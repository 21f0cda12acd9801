"""The local development service: its bore tunnel server, HTTPS front and fault switches.

The service is checked with a small bore client written here from the protocol (plain blocking
sockets), so that pwg's own client is later checked against two independent implementations.
"""
import hashlib
import hmac
import json
import os
import signal
import socket
import ssl
import subprocess
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

import pytest

from devservice_fixture import devservice, devservice_factory  # noqa: F401

WAIT = 10  # seconds allowed for anything the service should do promptly


# --- a minimal bore client ---------------------------------------------------------------


def connect_target(service, name):
    """Where PWG_CONNECT_TO sends "name:443", read from the start line's environment."""
    for entry in service.env["PWG_CONNECT_TO"].split(","):
        host, port, target_host, target_port = entry.split(":")
        if (host, port) == (name, "443"):
            return target_host, int(target_port)
    raise AssertionError(f"PWG_CONNECT_TO has no entry for {name}:443")


def open_tls(service, name=None, context=None, timeout=WAIT):
    name = name or f"0.{service.host}"
    raw = socket.create_connection(connect_target(service, f"0.{service.host}"), timeout)
    context = context or ssl.create_default_context(cafile=service.env["SSL_CERT_FILE"])
    try:
        return context.wrap_socket(raw, server_hostname=name)
    except BaseException:
        raw.close()
        raise


class FrameSocket:
    def __init__(self, sock):
        self.sock = sock
        self.buffer = b""

    def send(self, message, extra=b""):
        self.sock.sendall(json.dumps(message).encode("ascii") + b"\0" + extra)

    def recv_raw(self):
        """The next frame's bytes; None at the end of the stream."""
        while b"\0" not in self.buffer:
            if len(self.buffer) > 4096:
                return self.buffer  # no delimiter in sight: hand back what there is
            chunk = self.sock.recv(4096)
            if not chunk:
                return None
            self.buffer += chunk
        frame, _, self.buffer = self.buffer.partition(b"\0")
        return frame

    def recv(self):
        frame = self.recv_raw()
        return None if frame is None else json.loads(frame)

    def recv_skipping_heartbeats(self):
        while True:
            message = self.recv()
            if message != "Heartbeat":
                return message

    def close(self):
        self.sock.close()


def answer(secret, challenge):
    key = hashlib.sha256(secret.encode()).digest()
    return hmac.new(key, uuid.UUID(challenge).bytes, hashlib.sha256).hexdigest()


def authenticate(service, frames):
    if service.secret:
        message = frames.recv()
        frames.send({"Authenticate": answer(service.secret, message["Challenge"])})


def open_tunnel(service, port=0):
    frames = FrameSocket(open_tls(service))
    authenticate(service, frames)
    frames.send({"Hello": port})
    reply = frames.recv_skipping_heartbeats()
    assert set(reply) == {"Hello"}, reply
    return frames, reply["Hello"]


def accept(service, visitor_id, extra=b""):
    data = FrameSocket(open_tls(service))
    authenticate(service, data)
    data.send({"Accept": visitor_id}, extra)
    return data.sock


def pipe(source, destination):
    try:
        while chunk := source.recv(65536):
            destination.sendall(chunk)
    except OSError:
        pass
    finally:
        for sock in (source, destination):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


class TunnelClient:
    """Publishes a local port: answers every Connection by joining a data connection to it."""

    def __init__(self, service, local_port):
        self.service = service
        self.local_port = local_port
        self.control, self.port = open_tunnel(service)
        self.thread = threading.Thread(target=self._listen, daemon=True)
        self.thread.start()

    def _listen(self):
        try:
            while (message := self.control.recv()) is not None:
                if isinstance(message, dict) and "Connection" in message:
                    threading.Thread(target=self._join, args=(message["Connection"],),
                                     daemon=True).start()
        except OSError:
            pass

    def _join(self, visitor_id):
        data = accept(self.service, visitor_id)
        local = socket.create_connection(("127.0.0.1", self.local_port))
        # A joined pair may sit idle in one direction for as long as the other is busy.
        data.settimeout(None)
        threading.Thread(target=pipe, args=(data, local), daemon=True).start()
        pipe(local, data)

    def close(self):
        self.control.close()


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"still waiting for {what}")
        time.sleep(0.05)


def open_tunnels(service):
    return [t for t in service.tunnels() if t["state"] == "open"]


# --- start line, certificates, lifecycle -------------------------------------------------


def test_start_line_environment_and_certificates(devservice):
    env = devservice.env
    host = devservice.host
    assert set(env) == {"PWG_TUNNEL_HOST", "PWG_TUNNEL_SECRET", "PWG_CONNECT_TO", "SSL_CERT_FILE",
                        "FILESHARE_TEST", "PWG_ENDORSEMENT_PUBLIC_KEY", "PWG_ANALYTICS_URL",
                        "CRASH_REPORT_DSN"}
    assert env["FILESHARE_TEST"] == env["PWG_ANALYTICS_URL"] == devservice.api_url
    assert env["CRASH_REPORT_DSN"] == devservice.api_url.replace("://", "://devkey@") + "/1"
    assert len(env["PWG_ENDORSEMENT_PUBLIC_KEY"]) == 160
    assert env["PWG_TUNNEL_HOST"] == host and host.endswith(".test")
    assert len(env["PWG_TUNNEL_SECRET"]) == 30 and env["PWG_TUNNEL_SECRET"] == devservice.secret
    assert Path(env["SSL_CERT_FILE"]).is_file()
    assert connect_target(devservice, f"0.{host}") == ("127.0.0.1", devservice.bore_port)
    assert connect_target(devservice, host) == ("127.0.0.1", devservice.front_port)

    # The CA in SSL_CERT_FILE vouches for the tunnel endpoint's and the front's names ...
    context = devservice.client_context()
    for name, port in ((f"0.{host}", devservice.bore_port), (host, devservice.front_port),
                       (f"40123.{host}", devservice.front_port)):
        with socket.create_connection(("127.0.0.1", port), WAIT) as raw:
            with context.wrap_socket(raw, server_hostname=name) as tls:
                assert tls.version() in ("TLSv1.2", "TLSv1.3")
    # ... and for nothing else.
    for name in ("example.com", f"a.b.{host}", "pwg.test"):
        with socket.create_connection(("127.0.0.1", devservice.front_port), WAIT) as raw:
            with pytest.raises(ssl.SSLCertVerificationError, match="Hostname mismatch"):
                context.wrap_socket(raw, server_hostname=name)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT])
def test_signal_stops_the_service_and_removes_its_state(devservice_factory, signum):
    service = devservice_factory()
    frames, port = open_tunnel(service)
    state_dir = Path(service.info["stateDir"])
    assert state_dir.is_dir()
    service.process.send_signal(signum)
    assert service.process.wait(WAIT) == 0
    assert not state_dir.exists()
    # The tunnel went with it.
    assert frames.recv_skipping_heartbeats() is None
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), WAIT).close()


def test_explicit_state_dir_and_env_file(devservice_factory, tmp_path):
    env_file = tmp_path / "pwg.env"
    service = devservice_factory("--state-dir", str(tmp_path / "state"),
                                 "--env-file", str(env_file), "--secret", "it's a \"secret\"")
    assert service.ca_file == str(tmp_path / "state" / "ca.pem")
    # Sourcing the file gives exactly the start line's environment, quoting intact.
    shell = subprocess.run(
        ["sh", "-c", f'. "{env_file}" && env -0'], env={}, capture_output=True, check=True
    )
    sourced = dict(item.split("=", 1) for item in shell.stdout.decode().split("\0") if item)
    assert {k: sourced[k] for k in service.env} == service.env
    assert sourced["PWG_TUNNEL_SECRET"] == "it's a \"secret\""
    assert service.stop() == 0
    assert (tmp_path / "state" / "ca.pem").is_file()


# --- handshake -----------------------------------------------------------------------------


def test_challenge_hello_heartbeat_and_tunnel_lifecycle(devservice_factory):
    service = devservice_factory("--heartbeat", "0.1")
    frames = FrameSocket(open_tls(service))
    raw = frames.recv_raw()
    challenge = json.loads(raw)["Challenge"]
    assert str(uuid.UUID(challenge)) == challenge
    frames.send({"Authenticate": answer(service.secret, challenge)})
    frames.send({"Hello": 0})
    port = frames.recv()["Hello"]
    assert isinstance(port, int) and port > 0
    # Heartbeats are bare strings.
    assert frames.recv() == "Heartbeat"
    socket.create_connection(("127.0.0.1", port), WAIT).close()
    (tunnel,) = service.tunnels()
    assert tunnel["port"] == port and tunnel["state"] == "open"
    assert tunnel["serverName"] == f"0.{service.host}"

    # Closing the control connection closes the public port.
    frames.close()
    wait_for(lambda: service.tunnels()[0]["state"] == "closed", "the tunnel to close")
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection(("127.0.0.1", port), WAIT).close()


def test_no_secret_mode_takes_hello_straight_away(devservice_factory):
    service = devservice_factory("--no-secret")
    assert service.secret is None and service.env["PWG_TUNNEL_SECRET"] == ""
    frames = FrameSocket(open_tls(service))
    frames.send({"Hello": 0})
    assert frames.recv_skipping_heartbeats()["Hello"] > 0


@pytest.mark.parametrize(
    "first_messages",
    [
        pytest.param([b'{"Authenticate": "' + b"0" * 64 + b'"}\0'], id="wrong-answer"),
        pytest.param([b'{"Hello": 0}\0'], id="hello-without-answer"),
        pytest.param([b"\xff\xfe not json\0"], id="not-json"),
        pytest.param([b'"' + b"x" * 300 + b'"\0'], id="over-long-frame"),
        pytest.param([b"x" * 400], id="no-delimiter"),
    ],
)
def test_bad_client_handshakes_open_no_tunnel(devservice, first_messages):
    frames = FrameSocket(open_tls(devservice))
    assert "Challenge" in frames.recv()
    for data in first_messages:
        frames.sock.sendall(data)
    frames.sock.sendall(b'{"Hello": 0}\0')
    # At most an Error, then the end of the stream.
    replies = []
    while (message := frames.recv()) is not None:
        replies.append(message)
        if message != {"Error": "invalid secret"} or len(replies) > 1:
            break
    assert replies in ([], [{"Error": "invalid secret"}]), replies
    assert devservice.tunnels() == []


def test_requested_port_is_given_or_refused(devservice):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        wanted = probe.getsockname()[1]
    first, port = open_tunnel(devservice, wanted)
    assert port == wanted
    frames = FrameSocket(open_tls(devservice))
    authenticate(devservice, frames)
    frames.send({"Hello": wanted})
    reply = frames.recv_skipping_heartbeats()
    assert reply == {"Error": f"port {wanted} is not available"}
    first.close()


# --- visitors ------------------------------------------------------------------------------


def test_visitors_are_joined_to_their_data_connections(devservice):
    frames, port = open_tunnel(devservice)
    visitors = [socket.create_connection(("127.0.0.1", port), WAIT) for _ in range(2)]
    ids = [frames.recv_skipping_heartbeats()["Connection"] for _ in visitors]
    assert len(set(ids)) == 2 and all(str(uuid.UUID(i)) == i for i in ids)

    # Accept the second visitor first; bytes sent in the same write as the Accept frame
    # belong to the visitor already.
    data = {i: accept(devservice, i, extra=f"hello {i}".encode()) for i in reversed(ids)}
    payload = os.urandom(1 << 20)
    for visitor, visitor_id in zip(visitors, ids):
        greeting = f"hello {visitor_id}".encode()
        received = b""
        while len(received) < len(greeting):
            received += visitor.recv(len(greeting) - len(received))
        assert received == greeting
        sender = threading.Thread(target=visitor.sendall, args=(payload,))
        sender.start()
        echoed = b""
        while len(echoed) < len(payload):
            echoed += data[visitor_id].recv(65536)
        sender.join()
        assert hashlib.sha256(echoed).digest() == hashlib.sha256(payload).digest()

    # The end of a data connection ends its visitor, and only that one.
    data[ids[0]].close()
    assert visitors[0].recv(1) == b""
    visitors[1].sendall(b"still here")
    assert data[ids[1]].recv(64) == b"still here"
    (tunnel,) = devservice.tunnels()
    assert (tunnel["announced"], tunnel["accepted"]) == (2, 2)


def test_unclaimed_visitor_and_unknown_accept_are_closed(devservice_factory):
    service = devservice_factory("--visitor-timeout", "0.3")
    frames, port = open_tunnel(service)
    visitor = socket.create_connection(("127.0.0.1", port), WAIT)
    visitor_id = frames.recv_skipping_heartbeats()["Connection"]
    assert visitor.recv(1) == b""  # nobody claimed it in time
    # A late Accept, or one for an id never announced, joins nothing and is closed.
    for stale in (visitor_id, str(uuid.uuid4())):
        late = accept(service, stale)
        assert late.recv(1) == b""
    assert service.tunnels()[0]["accepted"] == 0


# --- HTTPS front ---------------------------------------------------------------------------


class FileHandler(BaseHTTPRequestHandler):
    body = os.urandom(300_000)

    def do_GET(self):
        body = self.body if self.path == "/file" else self.path.encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("X-Seen-Host", self.headers["Host"])
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def local_http_server():
    server = ThreadingHTTPServer(("127.0.0.1", 0), FileHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield server.server_address[1]
    server.shutdown()
    server.server_close()


def curl(service, url, *extra):
    return subprocess.run(
        ["curl", "-sS", "--max-time", str(WAIT), *service.curl_args(), "-D", "-", *extra, url],
        capture_output=True, timeout=WAIT + 5,
    )


def status_of(result):
    return int(result.stdout.split(b"\r\n", 1)[0].split()[1])


def test_front_answers_the_probe_and_routes_by_first_label(devservice, local_http_server):
    host = devservice.host
    client = TunnelClient(devservice, local_http_server)
    try:
        probe = curl(devservice, f"https://{host}/")
        assert probe.returncode == 0, probe.stderr
        assert status_of(probe) == 200

        result = curl(devservice, f"https://{client.port}.{host}/file", "-o", "-")
        assert result.returncode == 0, result.stderr
        head, _, body = result.stdout.partition(b"\r\n\r\n")
        assert body == FileHandler.body
        # The request reaches the local server untouched, Host header included.
        assert f"X-Seen-Host: {client.port}.{host}".encode() in head

        for url, status in (
            (f"https://{client.port + 1 if client.port < 65535 else 1}.{host}/", 502),
            (f"https://unknown.{host}/", 404),
        ):
            result = curl(devservice, url)
            assert result.returncode == 0, result.stderr
            assert status_of(result) == status, url
    finally:
        client.close()
    wait_for(lambda: open_tunnels(devservice) == [], "the tunnel to close")
    assert status_of(curl(devservice, f"https://{client.port}.{host}/file")) == 502


# --- fault switches ------------------------------------------------------------------------


def transcript(service, secret=None, context=None):
    """What a client sees when it opens a control connection and asks for a tunnel."""
    seen = []
    try:
        tls = open_tls(service, context=context, timeout=1)
    except ssl.SSLCertVerificationError as error:
        return [f"TLS: {error.verify_message}"]
    except (socket.timeout, TimeoutError):
        return ["TLS: timed out"]
    frames = FrameSocket(tls)
    if not service.secret:
        frames.send({"Hello": 0})
    try:
        while True:
            raw = frames.recv_raw()
            if raw is None:
                return seen + ["end of stream"]
            if len(raw) > 256:
                return seen + [f"over-long ({len(raw)} bytes)"]
            try:
                message = json.loads(raw)
            except ValueError:
                return seen + [f"not JSON ({len(raw)} bytes)"]
            name = message if isinstance(message, str) else next(iter(message))
            seen.append(f"{name} ({len(raw)} bytes)" if len(raw) > 200 else name)
            if name == "Challenge":
                try:
                    uuid.UUID(message["Challenge"])
                except ValueError:
                    return seen + ["not a UUID"]
                frames.send({"Authenticate": answer(service.secret, message["Challenge"])})
                frames.send({"Hello": 0})
            if name in ("Hello", "Error"):
                return seen
    except (socket.timeout, TimeoutError):
        return seen + ["silence"]
    finally:
        frames.close()


@pytest.mark.parametrize(
    "fault, expected",
    [
        (None, ["Challenge", "Hello"]),
        ("garbage", ["not JSON (21 bytes)"]),
        # Valid JSON but over the length limit, so only the length rule can reject it.
        ("long-frame", ["over-long (300 bytes)"]),
        ("max-frame", ["Challenge", "Notice (256 bytes)", "Hello"]),
        ("bad-challenge", ["Challenge", "not a UUID"]),
        ("error", ["Challenge", "Error"]),
        ("close-handshake", ["Challenge", "end of stream"]),
        ("stall", ["silence"]),
        ("stall-handshake", ["TLS: timed out"]),
        ("heartbeat-before-hello", ["Challenge", "Heartbeat", "Hello"]),
    ],
)
def test_handshake_faults(devservice, fault, expected):
    devservice.set_faults(*([fault] if fault else []))
    assert transcript(devservice) == expected
    # Only a handshake that ends in Hello opened a public port.
    assert len(devservice.tunnels()) == (1 if expected[-1] == "Hello" else 0)


def test_wrong_cert_fails_only_the_name_check(devservice):
    devservice.set_faults("wrong-cert")
    assert transcript(devservice) == [
        f"TLS: Hostname mismatch, certificate is not valid for '0.{devservice.host}'."
    ]
    # Same CA, other name: without the name check the handshake succeeds.
    lenient = devservice.client_context()
    lenient.check_hostname = False
    assert transcript(devservice, context=lenient) == ["Challenge", "Hello"]


def test_faults_apply_without_a_secret_too(devservice_factory):
    service = devservice_factory("--no-secret", "--fault", "error")
    assert service.info["faults"] == ["error"]
    assert transcript(service) == ["Error"]
    service.set_faults("close-handshake")
    assert transcript(service) == ["end of stream"]


@pytest.mark.parametrize(
    "fault, after_hello",
    [
        ("listen-noise", [{"Error": "noise from the fault switch"}, "not JSON", {"Surprise": 1}]),
        ("listen-long-frame", ["300 bytes"]),
    ],
)
def test_listen_faults_leave_the_tunnel_working(devservice, fault, after_hello):
    devservice.set_faults(fault)
    frames, port = open_tunnel(devservice)
    seen = []
    while len(seen) < len(after_hello):
        raw = frames.recv_raw()
        if len(raw) > 256:
            seen.append(f"{len(raw)} bytes")
            continue
        try:
            message = json.loads(raw)
        except ValueError:
            seen.append("not JSON")
            continue
        if message != "Heartbeat":
            seen.append(message)
    assert seen == after_hello
    visitor = socket.create_connection(("127.0.0.1", port), WAIT)
    assert "Connection" in frames.recv_skipping_heartbeats()
    visitor.close()


def test_drop_data_gives_up_one_visitor_and_serves_the_next(devservice):
    frames, port = open_tunnel(devservice)
    devservice.set_faults("drop-data")
    first = socket.create_connection(("127.0.0.1", port), WAIT)
    first_id = frames.recv_skipping_heartbeats()["Connection"]
    with pytest.raises((ssl.SSLError, ConnectionError, OSError)):
        accept(devservice, first_id)
    assert first.recv(1) == b""
    # One-shot: the switch is off again and the next visitor is served.
    assert devservice.api("GET", "/_dev/faults")[1]["faults"] == []
    second = socket.create_connection(("127.0.0.1", port), WAIT)
    second_id = frames.recv_skipping_heartbeats()["Connection"]
    data = accept(devservice, second_id)
    second.sendall(b"ping")
    assert data.recv(4) == b"ping"


def test_fault_endpoint_rejects_unknown_switches(devservice):
    status, body = devservice.api("PUT", "/_dev/faults", {"faults": ["error", "meteor"]})
    assert status == 400 and "meteor" in body["message"]
    status, body = devservice.api("GET", "/_dev/faults")
    assert status == 200 and body["faults"] == [] and "stall" in body["known"]
    assert devservice.api("GET", "/nothing/here")[0] == 404
