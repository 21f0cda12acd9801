"""The development service's upload side on its own: announcements, chunks in both forms,
commits, conclusions, readiness, the stored file behind the link (ranges, expiry), the
service's fetch of a pull upload through the tunnel, and the fault switches.

The client here is written from the wire description in tools/devservice/UPLOAD_PROTOCOL.md
with Python's standard library and a CRC-32C of its own (bit by bit), apart from both the
program and the service; pwg itself meets the service in its own upload tests.
"""
import calendar
import hashlib
import json
import math
import os
import secrets
import socket
import string
import sys
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import quote, urlencode, urlsplit

import pytest

from devservice_fixture import REPO, devservice, devservice_factory  # noqa: F401
from test_devservice import TunnelClient, accept, curl, pipe, status_of, wait_for
from test_devservice_accounts import bound_device, signed_headers

sys.path.insert(0, str(REPO / "tools"))
from devservice.checksum import crc32c  # noqa: E402

MIB = 1024 * 1024
WAIT = 10


def slow_crc32c(data: bytes) -> int:
    """CRC-32C bit by bit (reflected polynomial 0x82F63B78): the reference the service's
    table-driven one is checked against."""
    crc = 0xFFFFFFFF
    for byte in data:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
    return crc ^ 0xFFFFFFFF


def new_uid() -> str:
    return "".join(secrets.choice(string.ascii_letters + string.digits) for _ in range(8))


def request(url, data=None, headers=None, method=None):
    """(status, JSON body) of one call; error statuses answer too."""
    call = urllib.request.Request(url, data=data, headers=headers or {}, method=method)
    try:
        with urllib.request.urlopen(call, timeout=WAIT) as reply:
            return reply.status, json.loads(reply.read())
    except urllib.error.HTTPError as error:
        return error.code, json.loads(error.read() or b"null")


def multipart(fields: dict, index: int, data: bytes):
    boundary = "pwg-" + secrets.token_hex(12)
    body = b"".join(
        f'--{boundary}\r\nContent-Disposition: form-data; name="{name}"\r\n\r\n{value}\r\n'
        .encode() for name, value in fields.items())
    body += (f'--{boundary}\r\nContent-Disposition: form-data; name="file"; '
             f'filename="{index}"\r\nContent-Type: application/octet-stream\r\n\r\n').encode()
    body += data + f"\r\n--{boundary}--\r\n".encode()
    return body, {"Content-Type": f"multipart/form-data; boundary={boundary}"}


class Client:
    """One account's device, talking the upload protocol."""

    def __init__(self, service, email="uploader@example.test"):
        self.service = service
        self.key, self.token, claims = bound_device(service, email)
        self.serial = claims["serialNumber"]

    def signed(self, path, query, serial=None):
        query = {**query, "serialNumber": serial or self.serial}
        url = f"{self.service.api_url}{path}?{urlencode(query)}"
        return request(url, headers=signed_headers(self.key, self.token, "GET", path))

    def announce(self, uid, filename, size, t="6 hours", **extra):
        query = {"t": t, "uid": uid, "size": size, "filename": filename, **extra}
        return self.signed("/api/upload", query)


class Upload:
    """One push upload as the program makes it, step by step."""

    def __init__(self, client, data: bytes, filename="report ü.pdf", t="6 hours"):
        self.client, self.data, self.filename, self.t = client, data, filename, t
        self.uid = new_uid()
        status, self.reply = client.announce(self.uid, filename, len(data), t, mode="push")
        assert status == 200 and self.reply["success"], self.reply
        self.context = self.reply["context"]
        # The program's reading: an announced size is clamped to 1 MiB … 256 MiB.
        self.chunk_size = min(max(self.reply.get("chunkSize") or MIB, MIB), 256 * MIB)
        self.total = max(1, math.ceil(len(data) / self.chunk_size))
        self.receipts = []

    def keep(self, reply):
        self.context = reply.get("context", self.context)
        return reply

    def fields(self, index, data, **changes):
        value = {"uid": self.uid, "t": self.t, "filename": self.filename,
                 "size": len(self.data), "serialNumber": self.client.serial,
                 "chunkIndex": index, "totalChunks": self.total,
                 "checksum": slow_crc32c(data) if len(data) < 4096 else crc32c(data),
                 "context": self.context}
        value.update(changes)
        return {k: v for k, v in value.items() if v is not None}

    def url(self, index):
        endpoints = self.reply.get("endpoints")
        return endpoints[index - 1] if endpoints else self.reply["endpoint"]

    def send(self, index, data=None, url=None, **changes):
        """(status, reply) of one chunk in the announced form."""
        if data is None:
            data = self.data[(index - 1) * self.chunk_size:index * self.chunk_size]
        fields = self.fields(index, data, **changes)
        if str(self.reply.get("method", "POST")).upper() == "PUT":
            headers = {"Content-Type": "application/octet-stream"}
            for name, header in (("uid", "UID"), ("t", "T"), ("size", "Size"),
                                 ("serialNumber", "Serial"), ("chunkIndex", "Chunk-Index"),
                                 ("totalChunks", "Total-Chunks"), ("checksum", "Checksum"),
                                 ("context", "Context")):
                if name in fields:
                    headers[f"X-Upload-{header}"] = str(fields[name])
            headers["X-Upload-Filename"] = quote(fields["filename"], safe="")
            status, reply = request(url or self.url(index), data, headers, "PUT")
        else:
            body, headers = multipart(fields, index, data)
            status, reply = request(url or self.url(index), body, headers, "POST")
        if status == 200 and reply.get("success"):
            self.receipts.append(reply)
        return status, self.keep(reply)

    def commit(self, receipts=None):
        body = {"t": self.t, "uid": self.uid, "size": len(self.data),
                "serialNumber": self.client.serial, "filename": self.filename,
                "uploadResponses": self.receipts if receipts is None else receipts,
                "context": self.context}
        status, reply = request(self.reply["commit"], json.dumps(body).encode(),
                                {"Content-Type": "application/json"}, "POST")
        return status, self.keep(reply)

    def end(self, total=None):
        status, reply = self.client.signed("/api/upload/end", {
            "t": self.t, "uid": self.uid, "size": len(self.data), "filename": self.filename,
            "context": self.context, "mode": "push",
            "totalChunks": self.total if total is None else total})
        return status, self.keep(reply)

    def valid(self):
        query = {"uid": self.uid, "serialNumber": self.client.serial,
                 "filename": self.filename, "size": len(self.data), "context": self.context}
        status, reply = request(
            f"{self.client.service.api_url}/api/upload/valid?{urlencode(query)}")
        assert status == 200
        return self.keep(reply)

    def push(self):
        """Every chunk, the commit when asked for, the end: the link."""
        for index in range(1, self.total + 1):
            status, reply = self.send(index)
            assert status == 200 and reply["success"], reply
        if "commit" in self.reply:
            status, reply = self.commit()
            assert status == 200 and reply["success"], reply
        status, reply = self.end()
        assert status == 200 and reply["success"], reply
        return reply["link"]


def record(service, uid):
    return next(u for u in service.api("GET", "/_dev/uploads")[1]["uploads"] if u["uid"] == uid)


def settings(service, **values):
    status, body = service.api("PUT", "/_dev/upload-settings", values)
    assert status == 200, body


def fetch_link(service, link, *extra):
    """(status, headers, body) of the link fetched through the HTTPS front with curl."""
    result = curl(service, link, "-o", "-", *extra)
    assert result.returncode == 0, result.stderr
    head, _, body = result.stdout.partition(b"\r\n\r\n")
    return status_of(result), head.decode("latin-1"), body


@pytest.fixture
def client(devservice):
    return Client(devservice)


# --- CRC-32C --------------------------------------------------------------------------------


def test_crc32c_matches_the_standard_vectors_and_continues_across_pieces():
    vectors = [  # the check value of the catalogue, then the iSCSI test patterns
        (b"", 0),
        (b"123456789", 0xE3069283),
        (bytes(32), 0x8A9136AA),
        (b"\xff" * 32, 0x62A8AB43),
        (bytes(range(32)), 0x46DD794E),
        (bytes(range(31, -1, -1)), 0x113FDB5C),
    ]
    for data, expected in vectors:
        assert crc32c(data) == slow_crc32c(data) == expected, data
    data = os.urandom(100_003)
    whole = crc32c(data)
    assert crc32c(data[40_000:], crc32c(data[:40_000])) == whole
    assert whole == slow_crc32c(data)


# --- push -----------------------------------------------------------------------------------


@pytest.mark.parametrize("form", [
    {"method": "POST", "endpoints": "single", "commit": True},
    {"method": "put", "endpoints": "list", "commit": True, "chunkSize": MIB},
    {"method": None, "endpoints": "single", "commit": False, "chunkSize": 100},
    {"method": "PUT", "endpoints": "list", "commit": False},
])
def test_push_stores_the_exact_bytes_behind_the_link(devservice, client, form):
    settings(devservice, **form)
    data = os.urandom(2 * MIB + 12345)
    upload = Upload(client, data)
    reply = upload.reply
    assert (reply["uid"], reply["retentionPeriod"], reply["fileName"], reply["fileSize"]) == \
        (upload.uid, "6 hours", "report ü.pdf", len(data))
    assert reply.get("method") == form["method"]
    assert ("commit" in reply) == form["commit"]
    if form["endpoints"] == "list":
        # One URL per chunk at the size the program will use.
        assert len(reply["endpoints"]) == upload.total
    announced = upload.context

    # Chunks may arrive in any order; each reply gives the service's own checksum as text.
    for index in reversed(range(1, upload.total + 1)):
        status, chunk = upload.send(index)
        assert status == 200, chunk
        part = data[(index - 1) * upload.chunk_size:index * upload.chunk_size]
        assert chunk == {"success": True, "chunkIndex": index, "size": len(part),
                         "checksum": str(crc32c(part)), "context": announced}
    if form["commit"]:
        status, committed = upload.commit()
        assert status == 200 and committed["success"], committed
        assert committed["context"] != announced
    # Readiness waits for the end; an end that miscounts the chunks changes nothing.
    assert upload.valid()["status"] == "pending"
    assert upload.end(total=upload.total + 1)[1]["success"] is False
    status, ended = upload.end()
    assert status == 200 and ended["success"], ended
    assert len({announced, ended["context"]}) == 2
    link = ended["link"]
    assert link.startswith(f"https://{devservice.host}/d/{upload.uid}?until=")
    until = time.strptime(urlsplit(link).query.split("=")[1], "%Y_%m_%d-%H_%M")
    assert abs(calendar.timegm(until) - time.time() - 6 * 3600) < 120
    assert upload.valid() == {"success": True, "status": "ok", "message": "The file is ready",
                              "context": ended["context"]}

    status, head, body = fetch_link(devservice, link)
    assert status == 200 and hashlib.sha256(body).digest() == hashlib.sha256(data).digest()
    assert "filename*=UTF-8''report%20%C3%BC.pdf" in head
    stored = record(devservice, upload.uid)
    assert stored["state"] == "ended" and stored["staleContexts"] == 0
    # Only the joined file is left on disk.
    files = sorted(p.name for p in (Path(devservice.info["stateDir"]) / "uploads" /
                                    upload.uid).iterdir())
    assert files == ["file", "upload.json"]


def test_empty_file_with_no_chunk_or_one_empty_chunk(devservice, client):
    for chunks in (0, 1):
        upload = Upload(client, b"")
        if chunks:
            assert upload.send(1)[0] == 200
        assert upload.commit()[1]["success"]
        status, ended = upload.end(total=chunks)
        assert ended["success"], ended
        assert upload.valid()["status"] == "ok"
        status, _, body = fetch_link(devservice, ended["link"])
        assert (status, body) == (200, b"")


def test_chunks_are_checked_before_they_are_kept(devservice, client):
    settings(devservice, endpoints="list", chunkSize=MIB)
    data = os.urandom(2 * MIB + 10)
    upload = Upload(client, data)
    first = data[:MIB]
    rows = [
        ({"checksum": crc32c(first) ^ 1}, None, 400, "Checksum mismatch for chunk 1"),
        ({"context": "forged"}, None, 403, "Context token"),
        ({"serialNumber": "0" * 32}, None, 403, "serialNumber"),
        ({"chunkIndex": 4}, upload.url(1), 400, "beyond totalChunks"),
        ({}, upload.url(2), 400, "sent to the URL of chunk 2"),
        ({"size": len(data) + 1}, None, 400, "size differs"),
        ({"filename": "other.pdf"}, None, 400, "filename or t differs"),
        ({"checksum": None}, None, 400, "Missing chunk fields: checksum"),
    ]
    for changes, url, status, message in rows:
        got, reply = upload.send(1, url=url, **changes)
        assert (got, reply["success"]) == (status, False), changes
        assert message in reply["message"], reply
    # A chunk larger than the whole upload is not stored at all.
    got, reply = upload.send(3, data=os.urandom(3 * MIB))
    assert got == 413, reply
    assert upload.send(1)[0] == 200
    got, reply = upload.send(2, totalChunks=5)
    assert got == 400 and "totalChunks changed" in reply["message"]
    assert record(devservice, upload.uid)["chunks"] == {
        "1": {"size": MIB, "checksum": str(crc32c(first))}}
    assert request(upload.url(1).replace(upload.uid, new_uid()), b"", {}, "PUT")[0] == 404


def test_commit_and_end_refuse_incomplete_or_foreign_uploads(devservice, client):
    data = os.urandom(MIB + 1)
    upload = Upload(client, data)
    upload.total = 2
    upload.send(1)
    status, reply = upload.commit()
    assert (status, reply["success"]) == (200, False) and "Chunks missing: 2" in reply["message"]
    status, reply = upload.end()
    assert not reply["success"] and "never committed" in reply["message"]
    upload.send(2)
    forged = [dict(upload.receipts[0], checksum="1"), upload.receipts[1]]
    status, reply = upload.commit(forged)
    assert not reply["success"] and "not one this service gave" in reply["message"]
    status, reply = upload.commit(upload.receipts[:1])
    assert not reply["success"] and "Receipts missing for chunks [2]" in reply["message"]
    assert upload.commit()[1]["success"]
    # Committed: no more chunks, and a repeated commit is answered alike.
    assert upload.send(1)[0] == 409
    assert upload.commit()[1]["success"]
    status, reply = upload.end(total=3)
    assert not reply["success"] and "totalChunks 3" in reply["message"]
    # Another account may neither conclude nor reuse this upload.
    other = Client(devservice, "other@example.test")
    query = {"t": "6 hours", "uid": upload.uid, "size": len(data), "filename": upload.filename,
             "context": upload.context, "mode": "push", "totalChunks": 2}
    assert other.signed("/api/upload/end", query)[1]["success"] is False
    status, reply = other.announce(upload.uid, "x.bin", 5)
    assert not reply["success"] and "already in use" in reply["message"]
    assert upload.end()[1]["success"]


def test_announcements_are_signed_and_checked(devservice, client):
    uid = new_uid()
    base = {"t": "6 hours", "uid": uid, "size": 10, "filename": "a.txt"}
    url = f"{devservice.api_url}/api/upload?{urlencode({**base, 'serialNumber': client.serial})}"
    good = signed_headers(client.key, client.token, "GET", "/api/upload")
    rows = [
        ({}, 400),
        ({k: v for k, v in good.items() if k != "X-PWG-Signature"}, 400),
        (signed_headers(client.key, client.token, "GET", "/api/upload/end"), 401),
        (signed_headers(client.key, client.token, "GET", "/api/upload", b"",
                        time.time() - 3600), 401),
    ]
    for headers, status in rows:
        assert request(url, headers=headers)[0] == status, headers
    assert client.signed("/api/upload", base, serial="f" * 32)[0] == 403
    for changes, message in [
        ({"t": "5 hours"}, "Unknown retention time"),
        ({"uid": "short"}, "uid must be"),
        ({"size": "-1"}, "size must be"),
        ({"filename": "../etc/passwd"}, "plain file name"),
        ({"mode": "pull"}, "needs its link"),
    ]:
        status, reply = client.signed("/api/upload", {**base, **changes})
        assert (status, reply["success"]) == (400, False) and message in reply["message"]
    status, reply = client.signed("/api/upload", {**base, "mode": "pull",
                                                  "link": "https://example.com/x"})
    assert reply == {"success": False, "message": "The service cannot reach this link"}
    status, reply = client.signed("/api/upload", base)
    assert status == 200 and reply["success"] and "context" in reply


# --- fault switches -------------------------------------------------------------------------


def test_chunk_and_commit_faults_count_per_upload(devservice, client):
    devservice.set_faults("chunk-fail=2", "chunk-bad-checksum", "commit-500=1")
    data = os.urandom(1000)
    for _ in range(2):  # the counts start again for every upload
        upload = Upload(client, data)
        assert [upload.send(1)[0] for _ in range(2)] == [500, 500]
        status, reply = upload.send(1)
        assert status == 200 and reply["success"]
        assert reply["checksum"] != str(crc32c(data))
        upload.receipts.clear()
        status, reply = upload.send(1)
        assert reply["checksum"] == str(crc32c(data))
        assert upload.commit()[0] == 500
        assert upload.commit()[1]["success"]
        assert upload.end()[1]["success"]
        assert record(devservice, upload.uid)["attempts"] == {"1": 4}


def test_announcement_and_readiness_faults(devservice, client):
    devservice.set_faults("announce-quota")
    reply = client.announce(new_uid(), "a.bin", 5)[1]
    assert reply["success"] is False and "quota" in reply["message"]
    devservice.set_faults("announce-not-logged-in")
    assert client.announce(new_uid(), "a.bin", 5) == (401, {"success": False,
                                                           "message": "Not logged in"})
    devservice.set_faults("push-refused")
    assert client.announce(new_uid(), "a.bin", 5, mode="push")[1]["success"] is False
    assert client.announce(new_uid(), "a.bin", 5, mode="pull",
                           link=f"https://1.{devservice.host}/x")[1]["success"] is True
    devservice.set_faults()
    upload = Upload(client, b"abc")
    upload.push()
    for fault, status in (("ready-never", "pending"), ("ready-fail", "fail"), (None, "ok")):
        devservice.set_faults(*([fault] if fault else []))
        assert upload.valid()["status"] == status


def test_fault_switch_counts_are_checked(devservice):
    for names in (["chunk-fail=0"], ["chunk-fail=x"], ["ready-never=2"]):
        status, body = devservice.api("PUT", "/_dev/faults", {"faults": names})
        assert status == 400, names
    devservice.set_faults("chunk-fail=3", "ready-never")
    assert devservice.api("GET", "/_dev/faults")[1]["faults"] == ["chunk-fail=3", "ready-never"]


# --- the link -------------------------------------------------------------------------------


def test_link_serves_ranges_and_ends_with_the_retention(devservice_factory):
    service = devservice_factory("--upload-retention", "3")
    data = os.urandom(5000)
    upload = Upload(Client(service), data)
    link = upload.push()
    rows = [
        ("0-9", 206, "bytes 0-9/5000", data[:10]),
        ("4990-", 206, "bytes 4990-4999/5000", data[4990:]),
        ("-7", 206, "bytes 4993-4999/5000", data[-7:]),
        ("100-99999", 206, "bytes 100-4999/5000", data[100:]),
        ("0-1,5-6", 200, None, data),
        ("5000-", 416, "bytes */5000", b""),
    ]
    for span, status, content_range, body in rows:
        got, head, got_body = fetch_link(service, link, "-H", f"Range: bytes={span}")
        assert (got, got_body) == (status, body), span
        if content_range:
            assert f"Content-Range: {content_range}" in head, head
    for path in (f"/d/{new_uid()}", f"/d/{upload.uid}/settings"):
        assert fetch_link(service, f"https://{service.host}{path}")[0] == \
            (404 if "settings" not in path else 200)
    wait_for_expiry = time.monotonic() + 3 + WAIT
    while fetch_link(service, link)[0] != 404:
        assert time.monotonic() < wait_for_expiry, "the link outlived its retention"
        time.sleep(0.5)
    wait_for(lambda: not (Path(service.info["stateDir"]) / "uploads" / upload.uid).exists(),
             "the expired upload to be removed from disk")
    assert upload.valid()["success"] is False


def test_finished_uploads_survive_a_restart_with_the_state_dir(devservice_factory, tmp_path):
    state = tmp_path / "state"
    service = devservice_factory("--state-dir", str(state))
    client = Client(service)
    data = os.urandom(3000)
    link = Upload(client, data).push()
    unfinished = Upload(client, data)
    unfinished.send(1)
    service.stop()
    service = devservice_factory("--state-dir", str(state))
    assert fetch_link(service, link)[2] == data
    assert [u["uid"] for u in service.api("GET", "/_dev/uploads")[1]["uploads"]] == \
        [urlsplit(link).path.split("/")[2]]
    assert not (state / "uploads" / unfinished.uid).exists()


# --- pull -----------------------------------------------------------------------------------


class SharedFile(BaseHTTPRequestHandler):
    """The program's side of a pull upload: the file at /<uid>, the shutdown notice."""
    protocol_version = "HTTP/1.1"
    data = b""
    short = False
    seen = []

    def do_GET(self):
        type(self).seen.append(("GET", self.path, self.headers.get("User-Agent")))
        body = self.data[:-1] if self.short else self.data
        self.send_response(200)
        self.send_header("Content-Length", str(len(self.data)))
        self.end_headers()
        self.wfile.write(body)
        if self.short:
            self.close_connection = True

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        type(self).seen.append(("POST", self.path, json.loads(body)))
        answer = b'{"success": true}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


@pytest.fixture
def shared_file():
    """Starts the program's side on a port (0: any) and answers that port."""
    SharedFile.seen = []
    SharedFile.short = False
    servers = []

    def start(port=0):
        server = ThreadingHTTPServer(("127.0.0.1", port), SharedFile)
        server.daemon_threads = True
        threading.Thread(target=server.serve_forever, daemon=True).start()
        servers.append(server)
        return server.server_address[1]

    yield start
    for server in servers:
        server.shutdown()
        server.server_close()


def pull(client, tunnel, uid, data):
    link = f"https://{tunnel.port}.{client.service.host}/{uid}"
    status, reply = client.announce(uid, "pulled.bin", len(data), "24 hours", link=link,
                                    mode="pull")
    assert status == 200 and reply["success"], reply
    assert not {"method", "endpoint", "endpoints", "commit", "chunkSize"} & set(reply)
    return reply


def wait_for_status(upload, expected):
    deadline = time.monotonic() + WAIT
    while (status := upload.valid()["status"]) == "pending" and time.monotonic() < deadline:
        time.sleep(0.1)
    assert status == expected


class LateTunnel(TunnelClient):
    """A tunnel client that closes a visitor's connection while nothing listens locally, as
    a tunnel client does before the program's server has started."""

    def _join(self, visitor_id):
        data = accept(self.service, visitor_id)
        try:
            local = socket.create_connection(("127.0.0.1", self.local_port))
        except ConnectionRefusedError:
            data.close()
            return
        data.settimeout(None)
        threading.Thread(target=pipe, args=(data, local), daemon=True).start()
        pipe(local, data)


class PullUpload(Upload):
    def __init__(self, client, data, reply):
        self.client, self.data, self.filename, self.t = client, data, "pulled.bin", "24 hours"
        self.uid, self.reply, self.context = reply["uid"], reply, reply["context"]

    def end(self, total=None):
        status, reply = self.client.signed("/api/upload/end", {
            "t": self.t, "uid": self.uid, "size": len(self.data), "filename": self.filename,
            "context": self.context, "mode": "pull"})
        return status, self.keep(reply)


def test_pull_fetches_the_link_through_the_tunnel_once_it_answers(devservice, client,
                                                                  shared_file):
    SharedFile.data = data = os.urandom(3 * MIB + 7)
    with socket.socket() as probe:  # a port nobody listens on, for now
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    tunnel = LateTunnel(devservice, port)
    try:
        # The local server starts after the announcement, as the program's does.
        uid = new_uid()
        upload = PullUpload(client, data, pull(client, tunnel, uid, data))
        time.sleep(1.5)
        shared_file(port)
        status, ended = upload.end()
        assert ended["success"], ended
        wait_for_status(upload, "ok")
    finally:
        tunnel.close()
    assert SharedFile.seen[-1] == ("GET", f"/{uid}", "ParcelwingService/1.0")
    assert fetch_link(devservice, ended["link"])[2] == data
    stored = record(devservice, uid)
    assert stored["fetch"]["state"] == "done" and stored["fetch"]["attempts"] > 1


@pytest.mark.parametrize("fault, short, notice", [
    ("pull-notice", False, {}),
    ("pull-notice-error", False, {"message": "The service could not process the file"}),
    (None, True, None),
])
def test_pull_outcomes_and_shutdown_notices(devservice, client, shared_file, fault, short,
                                            notice):
    devservice.set_faults(*([fault] if fault else []))
    SharedFile.data = data = os.urandom(200_000)
    SharedFile.short = short
    tunnel = TunnelClient(devservice, shared_file())
    try:
        uid = new_uid()
        upload = PullUpload(client, data, pull(client, tunnel, uid, data))
        wait_for(lambda: record(devservice, uid)["fetch"]["state"] in ("done", "failed"),
                 "the fetch to finish")
        status, ended = upload.end()
    finally:
        tunnel.close()
    posts = [entry for entry in SharedFile.seen if entry[0] == "POST"]
    assert posts == ([] if notice is None else [("POST", f"/{uid}/shutdown", notice)])
    if fault == "pull-notice":
        assert ended["success"]
        wait_for_status(upload, "ok")
    else:
        assert ended["success"] is False
        assert upload.valid()["status"] == "fail"
        assert fetch_link(devservice, f"https://{devservice.host}/d/{uid}")[0] == 404
