"""Developer routes under /_dev/: fault switches and the list of tunnels."""
from .api import HttpError, Router
from .faults import FAULTS, UnknownFault


def add_dev_routes(router: Router, faults, bore):
    @router.route("GET", "/_dev/faults")
    def get_faults(_request):
        return {"faults": faults.names(), "known": FAULTS}

    @router.route("PUT", "/_dev/faults")
    def put_faults(request):
        value = request.json()
        names = value.get("faults") if isinstance(value, dict) else None
        if not isinstance(names, list) or not all(isinstance(n, str) for n in names):
            raise HttpError(400, 'expected {"faults": [names...]}')
        try:
            faults.replace(names)
        except UnknownFault as error:
            raise HttpError(400, str(error)) from error
        return {"faults": faults.names()}

    @router.route("GET", "/_dev/tunnels")
    def get_tunnels(_request):
        return {"tunnels": bore.describe()}
