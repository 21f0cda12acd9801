"""Parcelwing's local development service.

A stand-in for the remote side of Parcelwing that runs entirely on this machine, on loopback:

- a bore-protocol tunnel server reached over TLS (what `pwg` knows as port 443 of "0.<host>"),
  which hands out public ports on 127.0.0.1;
- an HTTPS front for "<host>" and "<port>.<host>" that answers the reachability probe and relays
  each visitor byte for byte to the public port named by the first label of its Host header;
- a plain-HTTP endpoint (aiohttp) for the service's REST calls; today it carries only the developer
  routes under /_dev/ (fault switches, tunnel list).

Start it with `python3 tools/devservice` (or `python3 -m devservice` with tools/ on the path).
It prints one JSON line saying where everything listens and which environment points `pwg` at
it, then runs until SIGTERM or SIGINT.
"""
