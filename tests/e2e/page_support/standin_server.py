"""A small stand-in for pwg's download server, for exercising the download page's script.

It fills the page template the way the program does (the share id, the file's name and size,
the three script switches from the query) and serves the file with single byte ranges, the
share's facts with the file's SHA-256, the static folder and the signalling paths. Its signalling side can be told to fail in chosen
ways, and it can cut the first file transfer short, so the page's fall-backs can be watched.
It keeps a list of the requests it saw. It listens on 127.0.0.1 only.
"""

import hashlib
import json
import re
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

RANGE = re.compile(r"bytes=(\d+)-(\d+)?$")
TRUE_WORDS = ("yes", "1", "true", "on")
FALSE_WORDS = ("no", "0", "false", "off")


class StandInServer:
    """Runs the stand-in on a free loopback port until `close`."""

    def __init__(self, file_path, static_dir, uid="Ab3dE6gH", *, enable_webrtc=True,
                 offer_mode="error", drop_first_download_after=None, corrupt_byte_at=None,
                 encrypted=False):
        self.file_path = Path(file_path)
        self.static_dir = Path(static_dir)
        self.uid = uid
        self.enable_webrtc = enable_webrtc
        # "error": 500 with a message; "not-json": 200 with text; "bad-sdp": an offer whose
        # description no browser accepts; "relay": the description in `offer_sdp`, made by a
        # peer connection the test runs itself, with the page's answer and candidates kept
        # for that peer (all of the peer's own candidates are in its description).
        self.offer_mode = offer_mode
        self.offer_sdp = None
        self.peer_id = "0123456789abcdef0123456789abcdef"
        self.posted = {"answer": [], "candidate": [], "complete": []}
        self.drop_first_download_after = drop_first_download_after
        # A file offset whose byte the downloads serve wrong, as a faulty disk or proxy would.
        self.corrupt_byte_at = corrupt_byte_at
        # The file is an end-to-end encrypted stream: the facts say so and carry no digest.
        self.encrypted = encrypted
        self.sha256 = hashlib.sha256(self.file_path.read_bytes()).hexdigest()
        self.requests = []
        # Requests for anything but the static folder that lacked the share id in front.
        self.unprefixed = []
        self.debug_records = []
        self._lock = threading.Lock()
        self._dropped = False
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), self._handler_class())
        self._httpd.daemon_threads = True
        self._thread = threading.Thread(target=self._httpd.serve_forever, daemon=True)
        self._thread.start()

    @property
    def port(self):
        return self._httpd.server_address[1]

    @property
    def link(self):
        return f"http://127.0.0.1:{self.port}/{self.uid}"

    def paths(self, method=None):
        with self._lock:
            return [p for m, p, _ in self.requests if method is None or m == method]

    def download_ranges(self):
        with self._lock:
            return [r for m, p, r in self.requests if p == "/download" and m == "GET"]

    def close(self):
        self._httpd.shutdown()
        self._httpd.server_close()

    def _record(self, method, path, range_header):
        with self._lock:
            self.requests.append((method, path, range_header))

    def _take_drop(self):
        with self._lock:
            if self.drop_first_download_after is None or self._dropped:
                return None
            self._dropped = True
            return self.drop_first_download_after

    def _handler_class(self):
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _path(self):
                parts = urlsplit(self.path)
                path = parts.path
                prefix = "/" + server.uid
                if path.startswith(prefix):
                    path = path[len(prefix):]
                elif not path.startswith("/static/"):
                    with server._lock:
                        server.unprefixed.append(parts.path)
                return path, parse_qs(parts.query)

            def _send(self, status, body=b"", content_type="text/plain; charset=utf-8",
                      extra=()):
                self.send_response(status)
                for name, value in extra:
                    self.send_header(name, value)
                if status != 204:
                    self.send_header("Content-Type", content_type)
                    self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                if body and self.command != "HEAD":
                    self.wfile.write(body)
                self.close_connection = True

            def do_GET(self):
                path, query = self._path()
                server._record("GET", path, self.headers.get("Range"))
                if path in ("", "/"):
                    if "Mozilla" in self.headers.get("User-Agent", ""):
                        return self._page(query)
                    return self._file()
                if path == "/static/index.html":
                    return self._page(query)
                if path == "/download":
                    return self._file()
                if path == "/info":
                    info = {"sha256": server.sha256, "downloadsLeft": None, "endsAt": None,
                            "ending": False, "authUser": None}
                    if server.encrypted:
                        del info["sha256"]
                        info.update(kind="encrypted", size=server.file_path.stat().st_size)
                    return self._send(200, json.dumps(info).encode(),
                                      "application/json; charset=utf-8")
                if path == "/offer":
                    return self._offer()
                if path == "/candidate":
                    if server.offer_mode == "relay" and query.get("peer") == [server.peer_id]:
                        return self._send(200, b'{"candidate": "end-of-candidates"}',
                                          "application/json; charset=utf-8")
                    return self._send(204)
                if path.startswith("/static/"):
                    target = (server.static_dir / path[len("/static/"):]).resolve()
                    if target.is_file() and server.static_dir.resolve() in target.parents:
                        kind = {".png": "image/png", ".ico": "image/x-icon",
                                ".js": "text/javascript"}.get(target.suffix,
                                                              "application/octet-stream")
                        return self._send(200, target.read_bytes(), kind)
                self._send(404, b"Not Found")

            def do_POST(self):
                path, _ = self._path()
                server._record("POST", path, None)
                length = int(self.headers.get("Content-Length") or 0)
                body = json.loads(self.rfile.read(length)) if length else {}
                if path == "/debug/log":
                    with server._lock:
                        server.debug_records.append(body)
                    return self._send(200, b'{"status": "success"}',
                                      "application/json; charset=utf-8")
                if path in ("/answer", "/candidate", "/complete"):
                    known = server.offer_mode == "relay" and body.get("peerId") == server.peer_id
                    with server._lock:
                        server.posted[path[1:]].append(body)
                    if path == "/answer" and known:
                        # Answering slowly gives the browser time to find candidates; any it
                        # posts before this reply would be dropped by the real server.
                        time.sleep(0.5)
                        server._record("POST", "/answer-replied", None)
                    return self._send(200, b"OK" if known else b"skip")
                self._send(404, b"Not Found")

            def _page(self, query):
                debug = False
                server_debug = False
                webrtc_off = False
                value = (query.get("debug") or [""])[0].lower()
                if value in TRUE_WORDS:
                    debug = True
                elif value == "server":
                    server_debug = True
                value = (query.get("webrtc") or [""])[0].lower()
                if value in FALSE_WORDS:
                    webrtc_off = True
                elif value not in TRUE_WORDS and not server.enable_webrtc:
                    webrtc_off = True
                page = (server.static_dir / "index.html").read_bytes()
                page = page.replace(b"uid=****", server.uid.encode())
                page = page.replace(b"{{file_name}}", server.file_path.name.encode("utf-8"))
                page = page.replace(b"{{file_size}}",
                                    str(server.file_path.stat().st_size).encode())
                if debug:
                    page = page.replace(b"const DEBUG = false;", b"const DEBUG = true;")
                if webrtc_off:
                    page = page.replace(b"const DISABLE_WEBRTC = false;",
                                        b"const DISABLE_WEBRTC = true;")
                if server_debug:
                    page = page.replace(b"const SERVER_DEBUG = false;",
                                        b"const SERVER_DEBUG = true;")
                self._send(200, page, "text/html")

            def _offer(self):
                if server.offer_mode == "error":
                    return self._send(500, b"offer failed")
                if server.offer_mode == "not-json":
                    return self._send(200, b"<html>tunnel error page</html>", "text/html")
                sdp = server.offer_sdp if server.offer_mode == "relay" else "v=0\r\nno session\r\n"
                offer = {"type": "offer", "sdp": sdp, "peerId": server.peer_id}
                self._send(200, json.dumps(offer).encode(), "application/json; charset=utf-8")

            def _file(self):
                size = server.file_path.stat().st_size
                header = self.headers.get("Range")
                start, end = 0, size - 1
                status = 200
                if header is not None:
                    match = RANGE.search(header)
                    if not match or int(match.group(1)) >= size:
                        return self._send(416)
                    start = int(match.group(1))
                    if match.group(2) is not None:
                        end = min(int(match.group(2)), size - 1)
                    status = 206
                self.send_response(status)
                self.send_header("Content-Length", str(max(0, end - start + 1)))
                self.send_header("Content-Range", f"bytes {start}-{end}/{size}")
                self.send_header("Content-Type", "application/octet-stream")
                self.send_header("Content-Disposition", "attachment; filename=download")
                self.send_header("Connection", "close")
                self.end_headers()
                # Only a transfer that reaches the cut is cut (not a short range before it).
                cut = server._take_drop() if (
                    server.drop_first_download_after is not None
                    and end - start + 1 > server.drop_first_download_after) else None
                with open(server.file_path, "rb") as source:
                    source.seek(start)
                    remaining = end - start + 1
                    while remaining > 0:
                        at = source.tell()
                        chunk = source.read(min(65535, remaining))
                        if not chunk:
                            break
                        wrong = server.corrupt_byte_at
                        if wrong is not None and at <= wrong < at + len(chunk):
                            chunk = bytearray(chunk)
                            chunk[wrong - at] ^= 0xFF
                            chunk = bytes(chunk)
                        if cut is not None and len(chunk) >= cut:
                            # Half a transfer, then the connection goes away mid-body.
                            self.wfile.write(chunk[:cut])
                            self.wfile.flush()
                            self.connection.shutdown(2)
                            self.close_connection = True
                            return
                        if cut is not None:
                            cut -= len(chunk)
                        self.wfile.write(chunk)
                        remaining -= len(chunk)
                self.close_connection = True

        return Handler
