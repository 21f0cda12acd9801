"""The service's own list of tunnel servers: `GET /api/tunnels?size=<bytes>`.

Each server named with --tunnel-server is a bore tunnel server of its own: a distinct host
name, its own bore listener, its own HTTPS front and its own random secret. The list answers
the servers whose size rule admits the file, in the order they were named; each entry carries
`url` and `domain` (both the host name) and the secret scrambled with the program's XOR key,
as the real service sends it.

A server is written HOST, or HOST@MIN-MAX with either bound left out ("big.pwg.test@1048576-"
is listed only for files of at least 1 MiB, "small.pwg.test@-1048575" only for smaller ones).
"""
import logging
import secrets
import string
from dataclasses import dataclass
from typing import Optional

from aiohttp import web

from .api import error_response, json_response
from .bore_server import BoreServer
from .https_front import HttpsFront

log = logging.getLogger("devservice.tunnels")

# Must equal the program's built-in TUNNEL_SECRET_KEY: it unscrambles what is sent here.
TUNNEL_SECRET_KEY = "Pw9#kT2vQx!m7Lr$zB4nJ8^sD1fH6&gY3cW5*eK0aU(iO-pV+q"
SECRET_LENGTH = 30
ERROR_MESSAGE = "No tunnel servers are available in your region (development fault)"


def scramble(text: str, key: str = TUNNEL_SECRET_KEY) -> str:
    """The XOR routine the program unscrambles with; it is its own inverse on ASCII text."""
    key_bytes = (key * (len(text) // len(key) + 1)).encode()
    return "".join(chr(a ^ b) for a, b in zip(text.encode(), key_bytes))


@dataclass
class SizeRule:
    minimum: int = 0
    maximum: Optional[int] = None

    def admits(self, size: int) -> bool:
        return size >= self.minimum and (self.maximum is None or size <= self.maximum)


def parse_server(text: str):
    """(host, SizeRule) of a --tunnel-server value; ValueError when it is malformed."""
    host, sep, rule = text.partition("@")
    host = host.strip().lower()
    if not host or any(c not in string.ascii_lowercase + string.digits + ".-" for c in host):
        raise ValueError(f"not a host name: {text!r}")
    if not sep:
        return host, SizeRule()
    low, dash, high = rule.partition("-")
    if not dash or not all(part == "" or part.isdigit() for part in (low, high)):
        raise ValueError(f"size rule must be MIN-MAX in bytes, either bound optional: {text!r}")
    size_rule = SizeRule(int(low) if low else 0, int(high) if high else None)
    if size_rule.maximum is not None and size_rule.maximum < size_rule.minimum:
        raise ValueError(f"size rule admits no size: {text!r}")
    return host, size_rule


class TunnelServer:
    def __init__(self, host, rule, context, wrong_context, faults, **bore_options):
        self.host = host
        self.rule = rule
        self.secret = "".join(
            secrets.choice(string.ascii_letters + string.digits) for _ in range(SECRET_LENGTH))
        self.bore = BoreServer(host, self.secret, (context, wrong_context), faults,
                               **bore_options)
        self.front = HttpsFront(host, context, self.bore)

    def entry(self) -> dict:
        return {"url": self.host, "domain": self.host, "secret": scramble(self.secret)}

    def describe(self) -> dict:
        return {"host": self.host, "secret": self.secret,
                "bore": {"host": "127.0.0.1", "port": self.bore.port},
                "front": {"host": "127.0.0.1", "port": self.front.port},
                "minSize": self.rule.minimum, "maxSize": self.rule.maximum}


class TunnelList:
    def __init__(self, specs, context, wrong_context, faults, **bore_options):
        self.faults = faults
        self.servers = [TunnelServer(host, rule, context, wrong_context, faults, **bore_options)
                        for host, rule in specs]

    async def start(self):
        for server in self.servers:
            await server.bore.start()
            await server.front.start()
            log.info("tunnel server %s: bore %d, front %d", server.host, server.bore.port,
                     server.front.port)

    async def close(self):
        for server in self.servers:
            await server.front.close()
            await server.bore.close()

    def connect_to(self) -> list:
        """PWG_CONNECT_TO entries for every server: bore endpoint and HTTPS front."""
        entries = []
        for server in self.servers:
            entries.append(f"0.{server.host}:443:127.0.0.1:{server.bore.port}")
            entries.append(f"{server.host}:443:127.0.0.1:{server.front.port}")
        return entries

    def describe(self) -> list:
        return [server.describe() for server in self.servers]

    def add_routes(self, app: web.Application):
        app.add_routes([web.get("/api/tunnels", self.tunnels)])

    async def tunnels(self, request):
        size = request.query.get("size", "")
        if not size.isdigit():
            return error_response(400, "size must be the file size in bytes")
        if self.faults.on("tunnels-error"):
            return json_response({"message": ERROR_MESSAGE})
        if self.faults.on("tunnels-empty"):
            return json_response([])
        return json_response([server.entry() for server in self.servers
                              if server.rule.admits(int(size))])
