"""Ctrl+C while pwg waits on a name server that never answers.

Run as a program inside a private network and mount namespace (test_tunnel_slow_lookup.py starts
it under `unshare`): it points /etc/resolv.conf at a name server on the namespace's own loopback
that reads every query and answers none, starts the development service, starts `pwg share`,
presses Ctrl+C the moment the lookup of the watched name arrives, and prints one JSON line: the
exit status, the seconds from Ctrl+C to the end and the share's output.

    slow_lookup.py PWG_BINARY WORK_DIR FILE {probe|tunnel}

"probe": nothing maps the tunnel host, so the reachability probe looks it up;
"tunnel": the probe reaches the service's front, and the bore client looks up "0.<host>".
"""
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))

from conftest import clean_env  # noqa: E402
from devservice_fixture import start_devservice  # noqa: E402

HOST = "tunnel.pwg.test"


def silent_name_server(watched, asked):
    """Reads queries on 127.0.0.1:53, notes when one names `watched`, answers nothing."""
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 53))

    def serve():
        while True:
            query, _ = server.recvfrom(4096)
            labels = []
            position = 12
            while position < len(query) and query[position]:
                length = query[position]
                labels.append(query[position + 1:position + 1 + length].decode(errors="replace"))
                position += 1 + length
            if ".".join(labels).lower() == watched:
                asked.set()

    threading.Thread(target=serve, daemon=True).start()
    return server


def main(binary, work_dir, file_name, case):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    resolv = Path(tempfile.mkdtemp()) / "resolv.conf"
    resolv.write_text("nameserver 127.0.0.1\noptions timeout:30 attempts:1\n")
    subprocess.run(["mount", "--bind", str(resolv), "/etc/resolv.conf"], check=True)

    watched = HOST if case == "probe" else f"0.{HOST}"
    asked = threading.Event()
    silent_name_server(watched, asked)
    service = start_devservice(Path(work_dir).parent / "devservice.log")
    try:
        env = service.env
        env["PWG_CONNECT_TO"] = "" if case == "probe" else f"{HOST}:443:127.0.0.1:{service.front_port}"
        process = subprocess.Popen(
            [binary, "--cli", "share", file_name], cwd=work_dir,
            env=clean_env(Path(work_dir).parent / "home", env),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if not asked.wait(30):
            process.kill()
            result = {"error": f"no lookup of {watched}", "output": process.communicate()[0]}
        else:
            time.sleep(0.3)  # the lookup is under way
            pressed = time.monotonic()
            process.send_signal(signal.SIGINT)
            try:
                status = process.wait(30)
            except subprocess.TimeoutExpired:
                process.kill()
                status = process.wait()
            result = {"status": status, "seconds": time.monotonic() - pressed,
                      "output": process.communicate()[0]}
    finally:
        service.stop()
    print(json.dumps(result))


if __name__ == "__main__":
    main(*sys.argv[1:])
