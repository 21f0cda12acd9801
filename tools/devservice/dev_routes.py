"""Developer routes under /_dev/: fault switches and the list of tunnels."""
from aiohttp import web

from .api import error_response, json_response, read_json
from .faults import FAULTS, UnknownFault


def add_dev_routes(app: web.Application, faults, bore):
    routes = web.RouteTableDef()

    @routes.get("/_dev/faults")
    async def get_faults(_request):
        return json_response({"faults": faults.names(), "known": FAULTS})

    @routes.put("/_dev/faults")
    async def put_faults(request):
        value = await read_json(request)
        names = value.get("faults") if isinstance(value, dict) else None
        if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
            return error_response(400, 'expected {"faults": [names...]}')
        try:
            faults.replace(names)
        except UnknownFault as error:
            return error_response(400, str(error))
        return json_response({"faults": faults.names()})

    @routes.get("/_dev/tunnels")
    async def get_tunnels(_request):
        return json_response({"tunnels": bore.describe()})

    app.add_routes(routes)
