"""Which tunnel server pwg chooses when the servers are really near or far.

Run as a program inside a private network and mount namespace (test_tunnel_server_choice.py
starts it under `unshare`). The kernel here has no netem, so distance is made where the latency
probe also counts it, in name resolution: /etc/resolv.conf points at a name server on the
namespace's own loopback that answers "<N>ms.delay.test" with 127.0.0.1 after N milliseconds.
The development service runs its own tunnel servers; PWG_CONNECT_TO sends each one's port 443
to a delayed name. pwg shares a file, a client downloads it through the printed link, and one
JSON line reports the link, the body's digest and pwg's log.

    tunnel_choice.py PWG_BINARY WORK_DIR FILE HOST=MS[,HOST=MS...] [FAULT...]
"""
import hashlib
import json
import re
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from conftest import clean_env  # noqa: E402
from devservice_fixture import start_devservice  # noqa: E402
from page_support.pwg_share import PwgShare  # noqa: E402

DELAYED = re.compile(r"(\d+)ms\.delay\.test")
LINK = re.compile(r"^https://(\d+)\.([a-z0-9.-]+)/([A-Za-z0-9]{8})$")


def answer(query, address=None, missing=False):
    """The reply to a one-question query: one A record, none, or NXDOMAIN."""
    header = bytearray(query[:12])
    header[2] = 0x81 | (query[2] & 0x01)  # a response; recursion desired copied
    header[3] = 0x83 if missing else 0x80  # recursion available; NXDOMAIN when missing
    header[6:12] = struct.pack(">HHH", 1 if address else 0, 0, 0)
    reply = bytes(header) + query[12:]
    if address:
        reply += b"\xc0\x0c" + struct.pack(">HHIH", 1, 1, 60, 4) + socket.inet_aton(address)
    return reply


def delaying_name_server():
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))

    def reply(query, client):
        labels, position = [], 12
        while position < len(query) and query[position]:
            labels.append(query[position + 1:position + 1 + query[position]].decode())
            position += 1 + query[position]
        qtype = struct.unpack(">H", query[position + 1:position + 3])[0]
        name = DELAYED.fullmatch(".".join(labels).lower())
        if name:
            threading.Event().wait(int(name.group(1)) / 1000)
        server.sendto(answer(query, "127.0.0.1" if name and qtype == 1 else None, not name),
                      client)

    def serve():
        while True:
            query, client = server.recvfrom(4096)
            threading.Thread(target=reply, args=(query, client), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()


def main(binary, work_dir, file_name, distances, *faults):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    resolv = Path(tempfile.mkdtemp()) / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:10 attempts:1\n")
    subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True)
    delaying_name_server()

    delays = dict(item.split("=") for item in distances.split(","))
    args = [arg for host in delays for arg in ("--tunnel-server", host)]
    args += [arg for fault in faults for arg in ("--fault", fault)]
    service = start_devservice(Path(work_dir).parent / "devservice.log", *args)
    log_file = Path(work_dir).parent / "pwg.log"
    try:
        env = service.env
        fronts = {server["host"]: server["front"]["port"] for server in service.info["tunnelServers"]}
        fronts[service.host] = service.front_port
        entries = []
        for entry in env["PWG_CONNECT_TO"].split(","):
            host, port, _, target_port = entry.split(":")
            if host in delays:
                entry = f"{host}:{port}:{delays[host]}ms.delay.test:{target_port}"
            entries.append(entry)
        env["PWG_CONNECT_TO"] = ",".join(entries)
        env.update({"PWG_LOG_FILE": str(log_file), "PWG_LOG_LEVEL": "DEBUG"})
        share = PwgShare(binary, work_dir, clean_env(Path(work_dir).parent / "home", env),
                         file_name)
        try:
            link = share.wait_for_line(lambda line: LINK.match(line) is not None)
            host = LINK.match(link).group(2)
            body = subprocess.run(
                ["curl", "-sS", "--fail-with-body", "--connect-to", f"::127.0.0.1:{fronts[host]}",
                 "--cacert", service.ca_file, link],
                capture_output=True, timeout=60).stdout
            share.process.send_signal(signal.SIGINT)
            status = share.finish()
        finally:
            share.kill()
        result = {"link": link, "host": host, "status": status,
                  "sha256": hashlib.sha256(body).hexdigest(),
                  "log": log_file.read_text(errors="replace") if log_file.exists() else ""}
    finally:
        service.stop()
    print(json.dumps(result))


if __name__ == "__main__":
    main(*sys.argv[1:])
