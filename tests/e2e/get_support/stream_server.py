"""A stand-in for a share's link, for `pwg get`: it serves given bytes at `/<uid>` with single
byte ranges (and `/<uid>/info`), and can misbehave on purpose: flip a byte, stall, answer a
chosen status, ask for a password. It keeps the requests it saw. Loopback only.
"""

import base64
import json
import re
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import quote

RANGE = re.compile(r"bytes=(\d+)-(\d+)?$")
UID = "Ab3dE6gH"


class StreamServer:
    def __init__(self, body, *, name="file.bin", info=None, auth=None, flip_at=None,
                 stall_after=None, status=None):
        self.body = body
        self.name = name
        # The JSON of /<uid>/info, or None for a 404 there (an upload's link).
        self.info = info
        # (user, password) the link is protected with.
        self.auth = auth
        # A byte offset served wrong, as a meddling relay would.
        self.flip_at = flip_at
        # Bytes a GET sends before it waits until `release()`.
        self.stall_after = stall_after
        self.status = status
        self.requests = []
        self._released = threading.Event()
        self._lock = threading.Lock()
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self._httpd.daemon_threads = True
        threading.Thread(target=self._httpd.serve_forever, daemon=True).start()

    @property
    def link(self):
        return f"http://127.0.0.1:{self._httpd.server_address[1]}/{UID}"

    def release(self):
        self.stall_after = None
        self._released.set()

    def ranges(self):
        """The Range headers of the file's GETs, in order."""
        with self._lock:
            return [r for method, path, r in self.requests if method == "GET"
                    and not path.endswith("/info")]

    def close(self):
        self._released.set()
        self._httpd.shutdown()
        self._httpd.server_close()

    def _handler(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _send(self, status, body=b"", headers=()):
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                if self.command != "HEAD":
                    self.wfile.write(body)

            def _authorized(self):
                if not server.auth:
                    return True
                expected = base64.b64encode(":".join(server.auth).encode()).decode()
                if self.headers.get("Authorization") == f"Basic {expected}":
                    return True
                self._send(401, b"", [("WWW-Authenticate", 'Basic realm="share"')])
                return False

            def do_HEAD(self):
                self.do_GET()

            def do_GET(self):
                with server._lock:
                    server.requests.append((self.command, self.path, self.headers.get("Range")))
                if not self._authorized():
                    return
                if server.status:
                    self._send(server.status)
                    return
                if self.path == f"/{UID}/info":
                    if server.info is None:
                        self._send(404)
                    else:
                        self._send(200, json.dumps(server.info).encode(),
                                   [("Content-Type", "application/json")])
                    return
                if self.path not in (f"/{UID}", f"/{UID}/download"):
                    self._send(404)
                    return
                self._file()

            def _file(self):
                size = len(server.body)
                start, end, status = 0, size - 1, 200
                match = RANGE.search(self.headers.get("Range") or "")
                if self.headers.get("Range"):
                    if not match or int(match.group(1)) >= size:
                        self._send(416, b"", [("Content-Range", f"bytes */{size}")])
                        return
                    start = int(match.group(1))
                    end = min(int(match.group(2)), size - 1) if match.group(2) else size - 1
                    status = 206
                self.send_response(status)
                self.send_header("Content-Length", str(end - start + 1))
                if status == 206:
                    self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
                self.send_header("Accept-Ranges", "bytes")
                self.send_header("ETag", '"stand-in"')
                self.send_header("Content-Disposition",
                                 "attachment; filename=" + quote(server.name, safe=""))
                self.end_headers()
                if self.command == "HEAD":
                    return
                data = bytearray(server.body[start:end + 1])
                if server.flip_at is not None and start <= server.flip_at <= end:
                    data[server.flip_at - start] ^= 0x01
                try:
                    if server.stall_after is not None and start <= server.stall_after <= end:
                        cut = max(0, min(len(data), server.stall_after - start))
                        self.wfile.write(data[:cut])
                        self.wfile.flush()
                        server._released.wait(60)
                        data = data[cut:]
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass

        return Handler
