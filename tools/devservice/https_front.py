"""The HTTPS front for "<host>" and "<port>.<host>".

"https://<host>/" answers 200, which is all the program's reachability probe needs;
"https://<host>/d/<uid>" downloads a finished upload (single byte ranges honoured) and
"https://<host>/d/<uid>/settings" shows its retention.
"https://<port>.<host>/..." is relayed byte for byte, request head included, to the public port
<port> of an open tunnel, so a printed link works with `curl --connect-to` on this machine. The
route is chosen by the first label of the Host header of the connection's first request; the
rest of the connection follows the same route.
"""
import asyncio
import html
import logging
import re
import ssl
from urllib.parse import quote, unquote, urlsplit

from . import httpio
from .relay import ConnectionSet, LoopbackServer, close_writer, relay

log = logging.getLogger("devservice.front")

PROBE_BODY = b"Parcelwing local tunnel service\n"
FILE_PIECE = 256 * 1024
LINK_PATH = re.compile(r"/d/([A-Za-z0-9]{8})(/settings)?/?")


def byte_range(value, size):
    """(first, last) of a single "bytes=" range; None to send the whole file (no range, a
    form not understood, or several ranges); "unsatisfiable" when it lies past the end."""
    if not value or not value.startswith("bytes=") or "," in value:
        return None
    first, sep, last = value[6:].strip().partition("-")
    if not sep or not (first.isdigit() or last.isdigit()) or \
            (first and not first.isdigit()) or (last and not last.isdigit()):
        return None
    if not first:  # the last N bytes
        if int(last) == 0 or size == 0:
            return "unsatisfiable"
        return max(0, size - int(last)), size - 1
    first = int(first)
    last = min(int(last), size - 1) if last else size - 1
    if first >= size:
        return "unsatisfiable"
    if last < first:
        return None
    return first, last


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
        self.files = None  # the upload side: `stored_file(uid)`, `settings_page(uid)`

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
            link = LINK_PATH.fullmatch(unquote(urlsplit(head.target).path))
            if link and self.files is not None:
                await self._serve_link(head, link, writer)
                return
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

    async def _serve_link(self, head, link, writer):
        uid, settings = link.group(1), link.group(2)
        if head.method not in ("GET", "HEAD"):
            await httpio.send_and_close(writer, httpio.response(
                405, b"only GET and HEAD\n", headers=[("Allow", "GET, HEAD")]))
            return
        if settings:
            text = self.files.settings_page(uid)
            if text is None:
                await httpio.send_and_close(writer, httpio.response(404, b"no such file\n"))
                return
            body = ("<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Link "
                    "settings - Parcelwing (development)</title></head>\n<body><h1>Link "
                    f"settings</h1>\n<p>{html.escape(text)}</p>\n</body></html>\n").encode()
            await httpio.send_and_close(writer, httpio.response(
                200, b"" if head.method == "HEAD" else body, "text/html; charset=utf-8"))
            return
        stored = self.files.stored_file(uid)
        if stored is None:
            await httpio.send_and_close(writer, httpio.response(
                404, b"no such file, or its retention time has passed\n"))
            return
        path, size, name = stored
        span = byte_range(head.headers.get("range"), size)
        headers = [("Accept-Ranges", "bytes"),
                   ("Content-Disposition", f"attachment; filename*=UTF-8''{quote(name, safe='')}")]
        if span == "unsatisfiable":
            await httpio.send_and_close(writer, httpio.response(
                416, b"", headers=[*headers, ("Content-Range", f"bytes */{size}")]))
            return
        status, (first, last) = (200, (0, size - 1)) if span is None else (206, span)
        if status == 206:
            headers.append(("Content-Range", f"bytes {first}-{last}/{size}"))
        length = last - first + 1
        head_bytes = httpio.response(status, b"", "application/octet-stream", headers, length)
        log.info("%s /d/%s: %d bytes from %d", head.method, uid, length, first)
        try:
            writer.write(head_bytes)
            if head.method == "GET":
                with open(path, "rb") as source:
                    source.seek(first)
                    remaining = length
                    while remaining:
                        piece = source.read(min(FILE_PIECE, remaining))
                        if not piece:
                            break
                        remaining -= len(piece)
                        writer.write(piece)
                        await writer.drain()
            await writer.drain()
        except (ConnectionError, OSError) as error:
            log.info("link download of %s cut off: %s", uid, error)
