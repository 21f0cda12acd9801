"""The HTTPS front for "<host>" and "<port>.<host>".

"https://<host>/" answers 200, which is all the program's reachability probe needs.
"https://<port>.<host>/..." is relayed byte for byte, request head included, to the public port
<port> of an open tunnel, so a printed link works with `curl --connect-to` on this machine. The
route is chosen by the first label of the Host header of the connection's first request; the
rest of the connection follows the same route.
"""
import asyncio
import logging
import re
import ssl

from . import httpio
from .relay import ConnectionSet, LoopbackServer, close_writer, relay

log = logging.getLogger("devservice.front")

PROBE_BODY = b"Parcelwing local tunnel service\n"


class HttpsFront(LoopbackServer):
    def __init__(self, host, context, bore, *, handshake_timeout=30.0):
        self.host = host.lower()
        self.context = context
        self.bore = bore
        self.handshake_timeout = handshake_timeout
        self.server = None
        self._route = re.compile(r"(\d{1,5})\." + re.escape(self.host))
        self._connections = set()
        self._writers = ConnectionSet()

    async def start(self, port=0):
        return await self._listen(
            port, ssl=self.context, ssl_handshake_timeout=self.handshake_timeout
        )

    async def close(self):
        if self.server:
            self.server.close()
        self._writers.abort_all()
        for task in list(self._connections):
            task.cancel()
        await asyncio.gather(*self._connections, return_exceptions=True)

    async def _handle(self, reader, writer):
        task = asyncio.current_task()
        self._connections.add(task)
        self._writers.add(writer)
        try:
            await self._serve(reader, writer)
        except httpio.BadRequest as error:
            await httpio.send_and_close(writer, httpio.response(400, f"{error}\n".encode()))
        except (ssl.SSLError, ConnectionError, OSError) as error:
            log.info("front connection failed: %s", error)
        finally:
            await close_writer(writer)
            self._connections.discard(task)
            self._writers.discard(writer)

    async def _serve(self, reader, writer):
        request = await httpio.read_head(reader)
        if request is None:
            return
        raw, rest, head = request
        host = head.host
        if host is None:
            raise httpio.BadRequest("no Host header")
        if host == self.host:
            body = b"" if head.method == "HEAD" else PROBE_BODY
            await httpio.send_and_close(writer, httpio.response(200, body))
            return
        match = self._route.fullmatch(host)
        if not match:
            await httpio.send_and_close(
                writer, httpio.response(404, f"{host} is not served here\n".encode())
            )
            return
        port = int(match.group(1))
        if port not in self.bore.live:
            await httpio.send_and_close(
                writer, httpio.response(502, f"no tunnel is open on port {port}\n".encode())
            )
            return
        try:
            upstream = await asyncio.open_connection("127.0.0.1", port)
        except OSError as error:
            await httpio.send_and_close(
                writer, httpio.response(502, f"tunnel port {port}: {error}\n".encode())
            )
            return
        log.info("%s %s → tunnel port %d", head.method, head.target, port)
        await relay(f"front {port}", (reader, writer), upstream, a_to_b=raw + rest)
