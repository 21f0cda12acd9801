#!/usr/bin/python3
"""The delay relay's own limits: rate, added delay and loss, both ways at once.

    /usr/bin/python3 bench/delay_relay_check.py --build-dir build/dev [--count 100000]
                                                [--rate 50000] [--size 1200] [--delay-ms 10]

Starts build/bench/pwg-delay-relay on 10.231.0.2 inside tests/support/netns-run (the veth
pair the WebRTC benchmark uses), asks it for a relay port to a "target" socket, and sends
--count datagrams of --size bytes each way at --rate per second per direction, in 1 ms
bursts: a "client" socket to the relay port (forward) and the target to the relay's back
socket (backward). Every datagram carries its send time; the receiving socket's kernel time
stamp (SO_TIMESTAMPNS) marks its arrival, so the figures do not depend on how soon this
script reads. It prints, per direction, the rate reached, the loss, and the delay the relay
added over --delay-ms (median, 99th and 99.9th percentile, largest), then the relay's counters
and its CPU seconds. Exit status 1 when a datagram was lost or the relay did not start.
"""

import argparse
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
NETNS_RUN = REPO / "tests" / "support" / "netns-run"
RELAY_HOST = "10.231.0.2"
PEER_HOST = "10.231.0.1"
HEADER = struct.Struct("!BIq")  # direction, sequence number, send time (CLOCK_REALTIME ns)
SO_RCVBUFFORCE = getattr(socket, "SO_RCVBUFFORCE", 33)
SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
TIMESPEC = struct.Struct("qq")


def start_relay(build_dir, delay_ms):
    binary = build_dir / "bench" / "pwg-delay-relay"
    if not binary.exists():
        sys.exit(f"{binary} is not built (target pwg-delay-relay)")
    relay = subprocess.Popen([str(binary), "--listen", RELAY_HOST, "--delay-ms", str(delay_ms)],
                             stdout=subprocess.PIPE, text=True)
    line = relay.stdout.readline()
    if not line.startswith("CONTROL "):
        relay.kill()
        sys.exit(f"the delay relay did not start (status {relay.wait()}, printed {line!r})")
    return relay, f"http://{RELAY_HOST}:{int(line.split()[1])}"


def get_json(url):
    # Straight to the relay, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=10) as reply:
        return json.load(reply)


def udp_socket():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((PEER_HOST, 0))
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 256 << 20)
    sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    sock.setblocking(False)
    return sock


def drain(sock, delays):
    """Reads what is waiting; appends each datagram's transit time (ns) by direction."""
    while True:
        try:
            data, ancillary, _, _ = sock.recvmsg(65536, 64)
        except BlockingIOError:
            return
        arrived = None
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                seconds, nanoseconds = TIMESPEC.unpack(value[:TIMESPEC.size])
                arrived = seconds * 1_000_000_000 + nanoseconds
        direction, _, sent = HEADER.unpack_from(data)
        delays[direction].append((arrived if arrived is not None else time.time_ns()) - sent)


def percentile(ordered, fraction):
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build-dir", type=Path, default=REPO / "build" / "dev")
    parser.add_argument("--count", type=int, default=100_000, help="datagrams per direction")
    parser.add_argument("--rate", type=int, default=50_000, help="datagrams/s per direction")
    parser.add_argument("--size", type=int, default=1200)
    parser.add_argument("--delay-ms", type=float, default=10.0)
    args = parser.parse_args()
    if os.environ.get("PWG_IN_NETNS") != "1":
        os.execv(str(NETNS_RUN), [str(NETNS_RUN), sys.executable, *sys.argv])

    relay, control = start_relay(args.build_dir.resolve(), args.delay_ms)
    try:
        client, target = udp_socket(), udp_socket()
        port = get_json(f"{control}/relay?host={PEER_HOST}&port={target.getsockname()[1]}")["port"]
        front = (RELAY_HOST, port)
        # The first datagram tells the target where the relay's back socket is.
        client.sendto(HEADER.pack(2, 0, time.time_ns()), front)
        select.select([target], [], [], 5)
        _, back = target.recvfrom(65536)

        padding = bytes(args.size - HEADER.size)
        per_burst = max(1, args.rate // 1000)
        delays = {0: [], 1: []}
        cpu_before = cpu_seconds(relay.pid)
        started = time.monotonic()
        sent = 0
        while sent < args.count:
            burst = min(per_burst, args.count - sent)
            for index in range(sent, sent + burst):
                client.sendto(HEADER.pack(0, index, time.time_ns()) + padding, front)
                target.sendto(HEADER.pack(1, index, time.time_ns()) + padding, back)
            sent += burst
            drain(target, delays)
            drain(client, delays)
            # Keep to the rate: the next burst leaves on its 1 ms mark.
            pause = started + sent / args.rate - time.monotonic()
            if pause > 0:
                time.sleep(pause)
        sending_s = time.monotonic() - started
        quiet_until = time.monotonic() + 2 * args.delay_ms / 1000 + 1.0
        while time.monotonic() < quiet_until:
            select.select([client, target], [], [], 0.05)
            drain(target, delays)
            drain(client, delays)
        relay_cpu = cpu_seconds(relay.pid) - cpu_before
        stats = get_json(f"{control}/stats")
    finally:
        relay.kill()
        relay.wait()

    delay_ns = args.delay_ms * 1e6
    print(f"{args.count} datagrams of {args.size} bytes each way, {args.delay_ms:g} ms delay, "
          f"asked {args.rate}/s per direction; load {os.getloadavg()[0]:.2f}")
    print(f"{'direction':<10} {'rate/s':>8} {'lost':>6}   added delay (ms): "
          f"{'median':>7} {'p99':>7} {'p99.9':>7} {'max':>7}")
    lost_any = False
    for direction, name in ((0, "forward"), (1, "backward")):
        added = sorted((d - delay_ns) / 1e6 for d in delays[direction])
        lost = args.count - len(added)
        lost_any = lost_any or lost != 0
        if not added:
            print(f"{name:<10} {args.count / sending_s:>8.0f} {lost:>6}   nothing arrived")
            continue
        print(f"{name:<10} {args.count / sending_s:>8.0f} {lost:>6}   {'':>17}"
              f"{percentile(added, 0.5):>7.3f} {percentile(added, 0.99):>7.3f} "
              f"{percentile(added, 0.999):>7.3f} {added[-1]:>7.3f}")
    print(f"relay counters: {json.dumps(stats, sort_keys=True)}; "
          f"relay CPU {relay_cpu:.2f} s over {sending_s:.2f} s of sending")
    return 1 if lost_any else 0


if __name__ == "__main__":
    sys.exit(main())
