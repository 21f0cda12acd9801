"""The service's plain-HTTP endpoint: a small router that feature modules add routes to.

A route handler receives a `Request` and returns a `Response` (or a JSON-able value, sent as
200 application/json). Routes are matched on the exact method and path; the query string is
parsed into `Request.query`.
"""
import asyncio
import json
import logging
from dataclasses import dataclass, field
from urllib.parse import parse_qs, urlsplit

from . import httpio
from .relay import LoopbackServer, close_writer

log = logging.getLogger("devservice.api")


@dataclass
class Request:
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes

    def json(self):
        try:
            return json.loads(self.body.decode("utf-8") or "null")
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            raise HttpError(400, f"body is not JSON: {error}") from error


@dataclass
class Response:
    status: int = 200
    body: bytes = b""
    contentType: str = "application/json"
    headers: list = field(default_factory=list)

    @classmethod
    def json(cls, value, status=200):
        return cls(status, json.dumps(value).encode("utf-8"))


class HttpError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


class Router:
    def __init__(self):
        self.routes = {}

    def add(self, method, path, handler):
        self.routes[(method.upper(), path)] = handler

    def route(self, method, path):
        def register(handler):
            self.add(method, path, handler)
            return handler

        return register

    async def dispatch(self, request: Request) -> Response:
        handler = self.routes.get((request.method, request.path))
        if handler is None:
            if any(path == request.path for _, path in self.routes):
                raise HttpError(405, f"{request.method} not allowed on {request.path}")
            raise HttpError(404, f"no route for {request.path}")
        result = handler(request)
        if asyncio.iscoroutine(result):
            result = await result
        return result if isinstance(result, Response) else Response.json(result)


class ApiServer(LoopbackServer):
    def __init__(self, router: Router):
        self.router = router
        self.server = None

    async def start(self, port=0):
        return await self._listen(port)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    async def close(self):
        if self.server:
            self.server.close()

    async def _handle(self, reader, writer):
        try:
            request = await httpio.read_head(reader)
            if request is None:
                return
            _, rest, head = request
            body = await httpio.read_body(reader, head, rest)
            target = urlsplit(head.target)
            response = await self.router.dispatch(
                Request(head.method, target.path, parse_qs(target.query), head.headers, body)
            )
        except httpio.BadRequest as error:
            response = Response.json({"message": str(error)}, 400)
        except HttpError as error:
            response = Response.json({"message": str(error)}, error.status)
        except (ConnectionError, OSError, asyncio.IncompleteReadError):
            await close_writer(writer)
            return
        except Exception as error:  # a faulty handler answers 500 instead of killing the service
            log.exception("handler failed")
            response = Response.json({"message": f"internal error: {error}"}, 500)
        await httpio.send_and_close(
            writer,
            httpio.response(response.status, response.body, response.contentType,
                            response.headers),
        )
