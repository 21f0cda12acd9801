"""The service's plain-HTTP endpoint, on aiohttp.

Feature modules add their routes to one `web.Application` (see `make_app`). Every answer of
the endpoint is JSON unless a route renders a page itself: unknown paths, refused methods and
faulty handlers answer `{"message": ...}` with their status, as the real service does.
"""
import json
import logging

from aiohttp import web

log = logging.getLogger("devservice.api")


def json_response(value, status=200, **kwargs):
    return web.json_response(value, status=status, **kwargs)


def error_response(status, message):
    return json_response({"message": message}, status)


async def read_json(request):
    """The request body as JSON; a 400 answer when it is not."""
    try:
        return json.loads((await request.read()).decode("utf-8") or "null")
    except (UnicodeDecodeError, json.JSONDecodeError) as error:
        raise web.HTTPBadRequest(
            text=json.dumps({"message": f"body is not JSON: {error}"}),
            content_type="application/json",
        ) from error


@web.middleware
async def json_errors(request, handler):
    try:
        return await handler(request)
    except web.HTTPException as error:
        if error.content_type == "application/json" or error.status < 400:
            raise
        return error_response(error.status, f"{error.reason}: {request.method} {request.path}")
    except Exception as error:  # a faulty handler answers 500 instead of killing the service
        log.exception("handler failed")
        return error_response(500, f"internal error: {error}")


def make_app(middlewares=()) -> web.Application:
    return web.Application(middlewares=[json_errors, *middlewares],
                           client_max_size=1024 * 1024)


class ApiServer:
    """Runs an application on 127.0.0.1."""

    def __init__(self, app: web.Application):
        self.app = app
        self.runner = None
        self.port = None

    async def start(self, port=0):
        self.runner = web.AppRunner(self.app, access_log=None)
        await self.runner.setup()
        site = web.TCPSite(self.runner, "127.0.0.1", port)
        await site.start()
        self.port = self.runner.addresses[0][1]
        return self.port

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    async def close(self):
        if self.runner:
            await self.runner.cleanup()
