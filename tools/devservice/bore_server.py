"""A bore-protocol tunnel server reached over TLS.

Every connection starts with a TLS handshake (the program connects to port 443 of
"0.<host>"), then, when a secret is set, a challenge that the client answers with an HMAC.
The client's first message decides the connection's role:

- `{"Hello": port}` opens a control connection: the server listens on 127.0.0.1 (on the
  requested port, or a free one for 0), answers `{"Hello": port}`, sends "Heartbeat" from time
  to time and announces each visitor of that port with `{"Connection": id}`;
- `{"Accept": id}` turns the connection into the data connection of the visitor `id`; from
  then on it carries raw bytes, joined to the visitor's connection.

The public port closes with its control connection. A visitor that no data connection claims
within the visitor time-out is closed.

Two fault switches act on the running server at once: "down" cuts every connection and closes
the endpoint until the switch is cleared, as a server that was killed and started again;
"silent" freezes it, as a hung server: nothing is sent, nothing read is acted on, and nothing is
closed until the switch is cleared.
"""
import asyncio
import contextlib
import hmac
import logging
import ssl
import uuid
from dataclasses import dataclass, field

from . import frames
from .frames import FrameError, FrameStream
from .relay import ConnectionSet, LoopbackServer, close_writer, relay

log = logging.getLogger("devservice.bore")

GARBAGE_FRAME = b"\x01\x02 this is not json {" + frames.DELIMITER
LONG_FRAME = b'"' + b"L" * 298 + b'"' + frames.DELIMITER
NOT_A_UUID = "not-a-uuid"
SERVER_NAME_ATTRIBUTE = "devservice_server_name"
FAULT_ERROR_TEXT = "tunnel refused by the fault switch"


def _max_frame() -> bytes:
    """A valid frame of exactly the largest accepted length, naming an unknown message."""
    frame = frames.encode({"Notice": ""})[:-1]
    padding = frames.MAX_FRAME_LENGTH - len(frame)
    frame = frames.encode({"Notice": "p" * padding})
    assert len(frame) == frames.MAX_FRAME_LENGTH + 1
    return frame


MAX_FRAME = _max_frame()


@dataclass
class Visitor:
    id: str
    reader: asyncio.StreamReader
    writer: asyncio.StreamWriter
    claimed: asyncio.Future
    done: asyncio.Event = field(default_factory=asyncio.Event)


@dataclass
class Tunnel:
    port: int
    serverName: str
    peer: str
    state: str = "open"
    announced: int = 0
    accepted: int = 0
    control: FrameStream = None
    listener: asyncio.AbstractServer = None
    sendLock: asyncio.Lock = field(default_factory=asyncio.Lock)
    pending: dict = field(default_factory=dict)

    def describe(self) -> dict:
        return {
            "port": self.port,
            "state": self.state,
            "serverName": self.serverName,
            "peer": self.peer,
            "announced": self.announced,
            "accepted": self.accepted,
            "waiting": len(self.pending),
        }

    async def send(self, message):
        async with self.sendLock:
            await self.control.send(message)


class BoreServer(LoopbackServer):
    def __init__(self, host, secret, contexts, faults, *, heartbeat=2.0, visitor_timeout=10.0,
                 handshake_timeout=60.0):
        self.host = host
        self.secret = secret
        self.context, self.wrong_context = contexts
        self.faults = faults
        self.heartbeat = heartbeat
        self.visitor_timeout = visitor_timeout
        self.handshake_timeout = handshake_timeout
        self.tunnels = []  # every tunnel ever opened, in order
        self.live = {}  # port → open tunnel
        self.visitors = {}  # id → (tunnel, waiting visitor)
        self.server = None
        # Tells a person how to visit a public port (set by whoever knows the front).
        self.visitor_hint = None
        self._connections = set()
        self._writers = ConnectionSet()
        self._listen_port = None
        self._down = False
        self._awake = asyncio.Event()  # cleared while "silent" is set
        self._awake.set()
        faults.on_change(self._apply_live_faults)

    async def start(self, port=0):
        self._listen_port = await self._listen(port)
        self._apply_live_faults(frozenset(self.faults.names()))
        return self._listen_port

    async def close(self):
        if self.server:
            self.server.close()
        for tunnel in list(self.live.values()):
            tunnel.listener.close()
        self._writers.abort_all()
        for task in list(self._connections):
            task.cancel()
        await asyncio.gather(*self._connections, return_exceptions=True)

    def _apply_live_faults(self, names):
        if "silent" in names:
            if self._awake.is_set():
                log.info("silent: the tunnel server stops answering")
            self._awake.clear()
        else:
            self._awake.set()
        if self.server is None:
            return
        if "down" in names and not self._down:
            self._down = True
            asyncio.get_running_loop().create_task(self._go_down())
        elif "down" not in names and self._down:
            self._down = False
            asyncio.get_running_loop().create_task(self._come_up())

    async def _go_down(self):
        log.info("down: every tunnel connection is cut and the endpoint closed")
        await self.close()

    async def _come_up(self):
        await self._listen(self._listen_port)
        log.info("up again on port %d", self._listen_port)

    def describe(self) -> list:
        return [tunnel.describe() for tunnel in self.tunnels]

    async def _handle(self, reader, writer):
        task = asyncio.current_task()
        self._connections.add(task)
        self._writers.add(writer)
        peer = "%s:%s" % writer.get_extra_info("peername")[:2]
        try:
            await self._serve(reader, writer, peer)
        except FrameError as error:
            log.warning("%s: bad frame: %s", peer, error)
        except asyncio.TimeoutError:
            log.warning("%s: timed out waiting for the client", peer)
        except (ssl.SSLError, ConnectionError, OSError) as error:
            log.info("%s: connection failed: %s", peer, error)
        finally:
            await close_writer(writer)
            self._connections.discard(task)
            self._writers.discard(writer)

    async def _serve(self, reader, writer, peer):
        if not self._awake.is_set():
            # Leave what the client sends in the socket, as a hung process would: read into
            # the plain stream now, the TLS handshake below could not see it. Starting TLS
            # resumes reading.
            writer.transport.pause_reading()
            await self._awake.wait()
        faults = self.faults.snapshot()
        if self.visitors and self.faults.take("drop-data"):
            _, visitor = next(iter(self.visitors.values()))
            log.info("%s: dropped before TLS (drop-data); giving up visitor %s", peer,
                     visitor.id)
            _give_up(visitor)
            return
        if "stall-handshake" in faults:
            writer.transport.resume_reading()
            await _read_until_end(reader)
            return
        context = self.wrong_context if "wrong-cert" in faults else self.context
        await writer.start_tls(context, ssl_handshake_timeout=self.handshake_timeout)
        server_name = getattr(writer.get_extra_info("ssl_object"), SERVER_NAME_ATTRIBUTE, None)
        stream = FrameStream(reader, writer)

        if "stall" in faults:
            await _read_until_end(reader)
            return
        for fault, frame in (("garbage", GARBAGE_FRAME), ("long-frame", LONG_FRAME)):
            if fault in faults:
                await stream.send_raw(frame)
                await _read_until_end(reader)
                return

        if self.secret is not None or "bad-challenge" in faults:
            if "bad-challenge" in faults:
                await stream.send({"Challenge": NOT_A_UUID})
                await _read_until_end(reader)
                return
            challenge = uuid.uuid4()
            await stream.send({"Challenge": str(challenge)})
            message = await asyncio.wait_for(stream.recv(), self.handshake_timeout)
            if message is None or "close-handshake" in faults:
                return
            name, payload = message
            expected = frames.challenge_answer(self.secret, challenge)
            if (name != "Authenticate" or not isinstance(payload, str)
                    or not hmac.compare_digest(payload.encode(), expected.encode())):
                log.warning("%s: authentication failed (%s)", peer, name)
                await stream.send({"Error": "invalid secret"})
                return

        message = await asyncio.wait_for(stream.recv(), self.handshake_timeout)
        if message is None:
            return
        if "close-handshake" in faults and self.secret is None:
            return
        name, payload = message
        if name == "Hello":
            await self._serve_control(stream, payload, peer, server_name, faults)
        elif name == "Accept":
            await self._serve_data(stream, payload, peer)
        else:
            log.warning("%s: unexpected first message %s", peer, name)
            await stream.send({"Error": f"unexpected message: {name}"})

    async def _serve_control(self, stream, requested, peer, server_name, faults):
        if isinstance(requested, bool) or not isinstance(requested, int) \
                or not 0 <= requested <= 65535:
            await stream.send({"Error": f"invalid port: {requested!r}"})
            return
        if "error" in faults:
            await stream.send({"Error": FAULT_ERROR_TEXT})
            await _read_until_end(stream.reader)
            return
        tunnel = Tunnel(port=0, serverName=server_name, peer=peer, control=stream)
        try:
            tunnel.listener = await asyncio.start_server(
                lambda r, w: self._visit(tunnel, r, w), "127.0.0.1", requested
            )
        except OSError as error:
            log.info("%s: cannot listen on port %d: %s", peer, requested, error)
            await stream.send({"Error": f"port {requested} is not available"})
            return
        tunnel.port = tunnel.listener.sockets[0].getsockname()[1]
        self.tunnels.append(tunnel)
        self.live[tunnel.port] = tunnel
        log.info("%s: tunnel open on 127.0.0.1:%d", peer, tunnel.port)
        if self.visitor_hint:
            log.info("visit it with: %s", self.visitor_hint(tunnel.port))
        heartbeat = None
        try:
            if "heartbeat-before-hello" in faults:
                await tunnel.send("Heartbeat")
            if "max-frame" in faults:
                async with tunnel.sendLock:
                    await stream.send_raw(MAX_FRAME)
            await tunnel.send({"Hello": tunnel.port})
            if "listen-noise" in faults:
                await tunnel.send({"Error": "noise from the fault switch"})
                async with tunnel.sendLock:
                    await stream.send_raw(GARBAGE_FRAME)
                await tunnel.send({"Surprise": 1})
            if "listen-long-frame" in faults:
                async with tunnel.sendLock:
                    await stream.send_raw(LONG_FRAME)
            heartbeat = asyncio.create_task(self._beat(tunnel))
            # The client has nothing more to say on this connection; whatever it sends is
            # read and ignored until it goes away.
            while True:
                message = await stream.recv()
                # A silent server does not even notice that the client went away.
                await self._awake.wait()
                if message is None:
                    break
                log.info("%s: ignoring %s on the control connection", peer, message[0])
        finally:
            if heartbeat:
                heartbeat.cancel()
            tunnel.state = "closed"
            self.live.pop(tunnel.port, None)
            tunnel.listener.close()
            for visitor in list(tunnel.pending.values()):
                _give_up(visitor)
            log.info("%s: tunnel on port %d closed", peer, tunnel.port)

    async def _beat(self, tunnel):
        with contextlib.suppress(ConnectionError, OSError):
            while True:
                await asyncio.sleep(self.heartbeat)
                await self._awake.wait()
                await tunnel.send("Heartbeat")

    async def _visit(self, tunnel, reader, writer):
        """A visitor of a public port: announce it, wait for its data connection, join them."""
        visitor = Visitor(str(uuid.uuid4()), reader, writer,
                          asyncio.get_running_loop().create_future())
        tunnel.pending[visitor.id] = visitor
        self._writers.add(writer)
        self.visitors[visitor.id] = (tunnel, visitor)
        try:
            await self._awake.wait()
            tunnel.announced += 1
            await tunnel.send({"Connection": visitor.id})
            data_stream = await asyncio.wait_for(visitor.claimed, self.visitor_timeout)
        except (asyncio.TimeoutError, ConnectionError, OSError) as error:
            log.info("visitor %s on port %d: %s", visitor.id, tunnel.port, type(error).__name__)
            data_stream = None
        finally:
            tunnel.pending.pop(visitor.id, None)
            self.visitors.pop(visitor.id, None)
        if data_stream is None:
            log.info("visitor %s on port %d given up", visitor.id, tunnel.port)
            self._writers.discard(writer)
            await close_writer(writer)
            return
        try:
            await relay(f"visitor {visitor.id}", (reader, writer),
                        (data_stream.reader, data_stream.writer),
                        b_to_a=data_stream.take_buffer())
        finally:
            self._writers.discard(writer)
            visitor.done.set()

    async def _serve_data(self, stream, visitor_id, peer):
        entry = self.visitors.get(visitor_id) if isinstance(visitor_id, str) else None
        if entry is None or entry[1].claimed.done():
            log.warning("%s: Accept for unknown visitor %r", peer, visitor_id)
            return
        tunnel, visitor = entry
        tunnel.accepted += 1
        visitor.claimed.set_result(stream)
        # The visitor's task joins the two connections; this connection stays open until then.
        await visitor.done.wait()


def _give_up(visitor):
    if not visitor.claimed.done():
        visitor.claimed.set_result(None)


def record_server_name(ssl_object, server_name, _context):
    """SNI callback for the server contexts: keeps the name the client asked for."""
    setattr(ssl_object, SERVER_NAME_ATTRIBUTE, server_name)


async def _read_until_end(reader):
    with contextlib.suppress(ConnectionError, OSError):
        while await reader.read(4096):
            pass
