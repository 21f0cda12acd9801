#!/usr/bin/python3
"""A UDP relay that delays every datagram, for WebRTC benchmarks on a path with round-trip delay.

    /usr/bin/python3 bench/udp_delay_relay.py --listen 10.231.0.2 --delay-ms 10

The kernel here has no netem, so the delay is made in user space. A page asks
GET http://<listen>:<control port>/relay?host=H&port=P and gets back a port R on the listen
address; whatever reaches R is sent on to H:P after the delay, from a socket of the relay's own,
and whatever H:P answers to that socket goes back, after the delay, to the last sender seen at R.
A page that rewrites each ICE candidate H P as <listen> R (in both directions) makes the
connection go through the relay: one delay each way, two per round trip.

It prints "CONTROL <port>" once ready. Counters (datagrams each way, the deepest queue) are
answered at GET /stats.
"""

import argparse
import asyncio
import json
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlparse


class Pair:
    """One relayed target: `front` faces the side that was told the rewritten candidate,
    `back` talks to the target."""

    def __init__(self, relay, target):
        self.relay = relay
        self.target = target
        self.client = None
        self.front = self.back = None


class Side(asyncio.DatagramProtocol):
    def __init__(self, pair, towards_target):
        self.pair = pair
        self.towards_target = towards_target

    def datagram_received(self, data, addr):
        pair, relay = self.pair, self.pair.relay
        if self.towards_target:
            pair.client = addr
            relay.schedule(pair.back, data, pair.target, "forward")
        elif pair.client is not None:
            relay.schedule(pair.front, data, pair.client, "backward")


class Relay:
    def __init__(self, listen, delay_s):
        self.listen = listen
        self.delay = delay_s
        self.loop = asyncio.new_event_loop()
        self.pairs = {}
        self.lock = threading.Lock()
        self.stats = {"forward": 0, "backward": 0, "deepest": 0, "pending": 0}

    def schedule(self, transport, data, addr, direction):
        self.stats[direction] += 1
        self.stats["pending"] += 1
        self.stats["deepest"] = max(self.stats["deepest"], self.stats["pending"])
        self.loop.call_later(self.delay, self.send, transport, data, addr)

    def send(self, transport, data, addr):
        self.stats["pending"] -= 1
        transport.sendto(data, addr)

    async def open_pair(self, target):
        pair = Pair(self, target)
        pair.front, _ = await self.loop.create_datagram_endpoint(
            lambda: Side(pair, True), local_addr=(self.listen, 0))
        pair.back, _ = await self.loop.create_datagram_endpoint(
            lambda: Side(pair, False), local_addr=(self.listen, 0))
        for transport in (pair.front, pair.back):
            sock = transport.get_extra_info("socket")
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
        return pair

    def relay_port(self, host, port):
        """The relay port for host:port, opened on first request."""
        target = (host, port)
        with self.lock:
            pair = self.pairs.get(target)
            if pair is None:
                pair = asyncio.run_coroutine_threadsafe(self.open_pair(target), self.loop).result()
                self.pairs[target] = pair
        return pair.front.get_extra_info("sockname")[1]


def serve_control(relay):
    class Handler(BaseHTTPRequestHandler):
        def do_GET(self):
            url = urlparse(self.path)
            if url.path == "/relay":
                query = parse_qs(url.query)
                body = {"port": relay.relay_port(query["host"][0], int(query["port"][0]))}
            elif url.path == "/stats":
                body = dict(relay.stats)
            else:
                self.send_error(404)
                return
            data = json.dumps(body).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Access-Control-Allow-Origin", "*")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    server = ThreadingHTTPServer((relay.listen, 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--listen", default="10.231.0.2")
    parser.add_argument("--delay-ms", type=float, default=10.0)
    args = parser.parse_args()
    relay = Relay(args.listen, args.delay_ms / 1000)
    server = serve_control(relay)
    print(f"CONTROL {server.server_address[1]}", flush=True)
    try:
        relay.loop.run_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
