"""The service's upload side: announcements, chunks, commits, conclusions, readiness, the
service's own fetch of a pull upload, and the stored files behind the download links.

The wire forms are written down in UPLOAD_PROTOCOL.md beside this file. Files live on disk
under <state dir>/uploads/<uid>/: chunks stream in to "chunk-<i>" files as they arrive and
are joined into "file" by the commit (or the conclusion when no commit is asked for); no
upload is ever held whole in memory. "upload.json" keeps what is needed to serve a finished
upload after a restart with the same --state-dir.
"""
import asyncio
import json
import logging
import math
import os
import re
import secrets
import shutil
import socket
import ssl
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from urllib.parse import unquote, urlsplit

import aiohttp
from aiohttp import web
from aiohttp.abc import AbstractResolver

from .api import json_response, read_json
from .checksum import crc32c

log = logging.getLogger("devservice.uploads")

RETENTION_TIMES = {
    "3 hours": 3 * 3600, "6 hours": 6 * 3600, "12 hours": 12 * 3600, "24 hours": 24 * 3600,
    "72 hours": 72 * 3600, "1 week": 7 * 86400, "2 weeks": 14 * 86400,
}
UID = re.compile(r"[A-Za-z0-9]{8}")
MAX_CHUNK_SIZE = 256 * 1024 * 1024
MIN_CHUNK_SIZE = 1024 * 1024
DEFAULT_LIST_CHUNK_SIZE = 4 * 1024 * 1024  # sent with `endpoints` when no size is set
PIECE = 1024 * 1024  # bytes read from a request or a file at a time
MAX_FIELD = 4096  # bytes of one multipart form field
FREE_SPACE_MARGIN = 64 * 1024 * 1024  # room kept free on the state directory's disk
ABANDONED_AFTER = 6 * 3600  # seconds after which an unfinished upload is removed
SWEEP_INTERVAL = 2.0  # seconds between looks for expired uploads
PULL_USER_AGENT = "ParcelwingService/1.0"
PULL_CONNECT_WINDOW = 60.0  # seconds the service keeps trying to reach a pull link
PULL_RETRY_DELAY = 0.5

# The PUT form: header → the multipart form's field name.
PUT_HEADERS = {
    "X-Upload-UID": "uid", "X-Upload-T": "t", "X-Upload-Filename": "filename",
    "X-Upload-Size": "size", "X-Upload-Serial": "serialNumber",
    "X-Upload-Chunk-Index": "chunkIndex", "X-Upload-Total-Chunks": "totalChunks",
    "X-Upload-Checksum": "checksum", "X-Upload-Context": "context",
}
CHUNK_FIELDS = tuple(PUT_HEADERS.values())


class Refusal(Exception):
    """An answer `{"success": false, "message": ...}` with this status."""

    def __init__(self, status, message):
        super().__init__(message)
        self.status = status
        self.message = message


def refusal_response(error: Refusal, context=None):
    body = {"success": False, "message": error.message}
    if context:
        body["context"] = context
    return json_response(body, error.status)


def until_text(seconds) -> str:
    return time.strftime("%Y_%m_%d-%H_%M", time.gmtime(seconds))


def decimal(value, what, minimum=0) -> int:
    if not isinstance(value, str) or not value.isdigit() or len(value) > 20 \
            or int(value) < minimum:
        raise Refusal(400, f"{what} must be a whole number of at least {minimum}: {value!r}")
    return int(value)


@dataclass
class UploadSettings:
    """How announcements describe the push data plane, and time switches for tests."""
    method: object = "POST"  # None: the member is left out
    chunkSize: object = None  # None: left out (the program computes it)
    endpoints: str = "single"  # "single" (`endpoint`), "list" (`endpoints`), "none"
    commit: bool = True
    retentionSeconds: object = None  # every retention lasts this long instead
    readyDelay: float = 0.0  # seconds the readiness check says "pending" after the end

    def update(self, value):
        if not isinstance(value, dict) or set(value) - set(asdict(self)):
            raise ValueError(f"expected an object with members among {sorted(asdict(self))}")
        new = UploadSettings(**{**asdict(self), **value})
        if new.method is not None and not isinstance(new.method, str):
            raise ValueError("method must be text or null")
        for name in ("chunkSize", "retentionSeconds"):
            number = getattr(new, name)
            if number is not None and (isinstance(number, bool)
                                       or not isinstance(number, (int, float)) or number <= 0):
                raise ValueError(f"{name} must be a positive number or null")
        if new.endpoints not in ("single", "list", "none"):
            raise ValueError('endpoints must be "single", "list" or "none"')
        if not isinstance(new.commit, bool):
            raise ValueError("commit must be true or false")
        if isinstance(new.readyDelay, bool) or not isinstance(new.readyDelay, (int, float)) \
                or new.readyDelay < 0:
            raise ValueError("readyDelay must be a number of seconds")
        self.__dict__.update(asdict(new))


@dataclass
class Upload:
    uid: str
    serialNumber: str
    t: str
    fileName: str
    size: int
    mode: str  # "push" or "pull"
    directory: Path
    link: str = None  # the pull link the service fetches
    state: str = "receiving"  # → "joining" → "committed" (with a commit) → "ended"
    contexts: list = field(default_factory=list)
    chunkSize: int = None  # the size the announcement asked for, if any
    commitAsked: bool = False  # the announcement named a commit URL
    totalChunks: int = None
    chunks: dict = field(default_factory=dict)  # index → {"size", "checksum"}
    attempts: dict = field(default_factory=dict)  # index → chunk requests seen
    checksumFaults: int = 0
    commitCalls: int = 0
    staleContexts: int = 0
    fetch: dict = field(default_factory=dict)  # pull: state, received, message
    created: float = field(default_factory=time.time)
    touched: float = field(default_factory=time.time)
    endedAt: float = None
    expires: float = None
    readyAt: float = None
    downloadLink: str = None

    @property
    def file(self) -> Path:
        return self.directory / "file"

    def chunk_file(self, index) -> Path:
        return self.directory / f"chunk-{index}"

    def new_context(self) -> str:
        self.contexts.append(secrets.token_urlsafe(24))
        return self.contexts[-1]

    @property
    def context(self) -> str:
        return self.contexts[-1]

    def check_context(self, value, status=403):
        """Refuses a token this upload never gave out; counts an older one as stale."""
        if not value or value not in self.contexts:
            raise Refusal(status, "Context token does not belong to this upload")
        if value != self.context:
            self.staleContexts += 1

    def describe(self) -> dict:
        value = {k: v for k, v in asdict(self).items() if k not in ("directory", "contexts")}
        value["chunks"] = {str(i): c for i, c in sorted(self.chunks.items())}
        value["attempts"] = {str(i): n for i, n in sorted(self.attempts.items())}
        value["contexts"] = len(self.contexts)
        return value

    def save(self):
        record = asdict(self)
        del record["directory"]
        record["chunks"] = {str(i): c for i, c in self.chunks.items()}
        record["attempts"] = {str(i): n for i, n in self.attempts.items()}
        temporary = self.directory / "upload.json.tmp"
        temporary.write_text(json.dumps(record))
        os.replace(temporary, self.directory / "upload.json")

    @classmethod
    def load(cls, path: Path):
        record = json.loads(path.read_text())
        record["directory"] = path.parent
        record["chunks"] = {int(i): c for i, c in record["chunks"].items()}
        record["attempts"] = {int(i): n for i, n in record["attempts"].items()}
        return cls(**record)


def join_chunks(upload: Upload, count: int):
    """Joins chunk-1 … chunk-<count> into the upload's file (copied by the kernel, piece by
    piece) and removes the chunks."""
    temporary = upload.directory / "file.tmp"
    with open(temporary, "wb") as out:
        for index in range(1, count + 1):
            with open(upload.chunk_file(index), "rb") as source:
                remaining = os.fstat(source.fileno()).st_size
                while remaining:
                    sent = os.sendfile(out.fileno(), source.fileno(), None,
                                       min(remaining, 64 * PIECE))
                    if sent == 0:
                        raise OSError("chunk file shrank while being joined")
                    remaining -= sent
    os.replace(temporary, upload.file)
    for index in range(1, count + 1):
        upload.chunk_file(index).unlink(missing_ok=True)


class FrontResolver(AbstractResolver):
    """Sends the service's own host names to its HTTPS front on loopback, loopback names to
    loopback, and refuses every other name: the service never reaches out past this machine."""

    def __init__(self, host, front_port):
        self.host = host
        self.front_port = front_port

    def reachable(self, name) -> bool:
        name = (name or "").lower()
        return name in (self.host, "127.0.0.1", "localhost") or name.endswith("." + self.host)

    async def resolve(self, host, port=0, family=socket.AF_INET):
        if not self.reachable(host):
            raise OSError(f"{host} is not reachable from the development service")
        if host.lower() not in ("127.0.0.1", "localhost"):
            port = self.front_port()
        return [{"hostname": host, "host": "127.0.0.1", "port": port, "family": socket.AF_INET,
                 "proto": 0, "flags": socket.AI_NUMERICHOST}]

    async def close(self):
        pass


class UploadService:
    def __init__(self, state_dir: Path, faults, accounts, host, ca_file, settings=None):
        self.directory = state_dir / "uploads"
        self.directory.mkdir(parents=True, exist_ok=True)
        self.faults = faults
        self.accounts = accounts
        self.host = host.lower()
        self.ca_file = ca_file
        self.settings = settings or UploadSettings()
        self.uploads = {}  # uid → Upload
        self.locks = {}  # uid → asyncio.Lock for commit and end
        self.fetches = {}  # uid → the task fetching a pull upload
        self.tasks = set()
        self.front_port = None  # set once the front listens
        self.resolver = FrontResolver(self.host, lambda: self.front_port)
        self._load()

    # --- lifecycle ------------------------------------------------------------------------

    def _load(self):
        """Keeps the finished uploads of an earlier run that are still within retention."""
        for entry in sorted(self.directory.iterdir()):
            record = entry / "upload.json"
            try:
                upload = Upload.load(record)
            except (OSError, ValueError, TypeError, KeyError):
                upload = None
            if upload is None or upload.state != "ended" or not upload.file.exists() \
                    or upload.expires <= time.time():
                shutil.rmtree(entry, ignore_errors=True)
            else:
                self.uploads[upload.uid] = upload

    def start(self):
        self._spawn(self._sweep_forever())

    async def close(self):
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)

    def _spawn(self, coroutine):
        task = asyncio.get_running_loop().create_task(coroutine)
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)
        return task

    async def _sweep_forever(self):
        while True:
            self.sweep()
            await asyncio.sleep(SWEEP_INTERVAL)

    def sweep(self):
        now = time.time()
        for upload in list(self.uploads.values()):
            expired = upload.expires is not None and upload.expires <= now
            abandoned = upload.state != "ended" and now - upload.touched > ABANDONED_AFTER
            if expired or abandoned:
                self._remove(upload)
                log.info("upload %s %s and removed", upload.uid,
                         "expired" if expired else "abandoned")

    def _remove(self, upload):
        if self.uploads.get(upload.uid) is upload:
            del self.uploads[upload.uid]
            fetch = self.fetches.pop(upload.uid, None)
            if fetch is not None:
                fetch.cancel()
        shutil.rmtree(upload.directory, ignore_errors=True)

    def retention(self, t) -> float:
        return self.settings.retentionSeconds or RETENTION_TIMES[t]

    def _upload(self, uid, status=404) -> Upload:
        upload = self.uploads.get(uid)
        if upload is None or (upload.expires is not None and upload.expires <= time.time()):
            raise Refusal(status, "Unknown or expired upload")
        upload.touched = time.time()
        return upload

    def _lock(self, uid) -> asyncio.Lock:
        return self.locks.setdefault(uid, asyncio.Lock())

    # --- the download link ---------------------------------------------------------------

    def stored_file(self, uid):
        """(path, size, file name) of a finished upload within retention, else None."""
        upload = self.uploads.get(uid)
        if upload is None or upload.state != "ended" or not upload.file.exists():
            return None
        if upload.expires <= time.time():
            self._remove(upload)
            return None
        return upload.file, upload.size, upload.fileName

    def settings_page(self, uid):
        upload = self.uploads.get(uid)
        if upload is None or upload.state != "ended" or upload.expires <= time.time():
            return None
        until = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime(upload.expires))
        return (f"{upload.fileName}: {upload.size} bytes, kept until {until} "
                f"(retention {upload.t}).")

    # --- signed calls ---------------------------------------------------------------------

    async def _signed(self, request):
        """The signer's claims; the query's serialNumber must be the signer's account."""
        claims = await self.accounts.verify_signed(request)
        if request.query.get("serialNumber") != claims["serialNumber"]:
            raise web.HTTPForbidden(
                text='{"success": false, "message": "serialNumber is not this account\'s key"}',
                content_type="application/json")
        return claims

    async def announce(self, request):
        if self.faults.on("announce-not-logged-in"):
            return json_response({"success": False, "message": "Not logged in"}, 401)
        claims = await self._signed(request)
        try:
            upload = self._announce(request.query, claims["serialNumber"])
        except Refusal as error:
            return refusal_response(error)
        reply = {"success": True, "message": "Upload accepted", "context": upload.context,
                 "uid": upload.uid, "retentionPeriod": upload.t, "fileName": upload.fileName,
                 "fileSize": upload.size, "mode": upload.mode}
        if upload.mode == "push":
            reply.update(self._push_members(request, upload))
        else:
            upload.fetch = {"state": "waiting"}
            self.fetches[upload.uid] = self._spawn(self._fetch(upload))
        upload.save()
        log.info("upload %s announced: %s, %d bytes, %s", upload.uid, upload.mode, upload.size,
                 upload.t)
        return json_response(reply)

    def _announce(self, query, serial) -> Upload:
        t, uid, filename = query.get("t", ""), query.get("uid", ""), query.get("filename", "")
        mode = query.get("mode") or "push"
        if t not in RETENTION_TIMES:
            raise Refusal(400, f"Unknown retention time: {t!r}")
        if not UID.fullmatch(uid):
            raise Refusal(400, "uid must be 8 ASCII letters or digits")
        size = decimal(query.get("size"), "size")
        if not filename or "/" in filename or "\0" in filename or len(filename) > 1024:
            raise Refusal(400, "filename must be a plain file name")
        if mode not in ("push", "pull"):
            raise Refusal(400, 'mode must be "push" or "pull"')
        link = query.get("link")
        if mode == "pull" and not link:
            raise Refusal(400, "A pull upload needs its link")
        if self.faults.on("announce-quota"):
            raise Refusal(200, "Storage quota exceeded: this account has no room for the file")
        if mode == "push" and self.faults.on("push-refused"):
            raise Refusal(200, "Push upload is not available right now, please use pull")
        if mode == "pull":
            parts = urlsplit(link)
            if parts.scheme not in ("http", "https") or not self.resolver.reachable(
                    parts.hostname):
                raise Refusal(200, "The service cannot reach this link")
        if shutil.disk_usage(self.directory).free < size + FREE_SPACE_MARGIN:
            raise Refusal(200, "Not enough storage space for this file")
        earlier = self.uploads.get(uid)
        if earlier is not None:
            if earlier.serialNumber != serial:
                raise Refusal(200, "This upload id is already in use")
            self._remove(earlier)
        directory = self.directory / uid
        shutil.rmtree(directory, ignore_errors=True)
        directory.mkdir()
        upload = Upload(uid=uid, serialNumber=serial, t=t, fileName=filename, size=size,
                        mode=mode, directory=directory, link=link if mode == "pull" else None)
        upload.new_context()
        self.uploads[uid] = upload
        return upload

    def _push_members(self, request, upload) -> dict:
        settings = self.settings
        base = f"{request.scheme}://{request.host}/upload/{upload.uid}"
        members = {}
        if settings.method is not None:
            members["method"] = settings.method
        chunk_size = settings.chunkSize
        if settings.endpoints == "list" and chunk_size is None:
            chunk_size = DEFAULT_LIST_CHUNK_SIZE
        if chunk_size is not None:
            members["chunkSize"] = chunk_size
            # What the program will use: the size clamped to 1 MiB … 256 MiB.
            upload.chunkSize = min(max(int(chunk_size), MIN_CHUNK_SIZE), MAX_CHUNK_SIZE)
        if settings.endpoints == "list":
            count = max(1, math.ceil(upload.size / upload.chunkSize))
            members["endpoints"] = [f"{base}/chunk/{i}" for i in range(1, count + 1)]
        elif settings.endpoints == "single":
            members["endpoint"] = f"{base}/chunk"
        if settings.commit:
            members["commit"] = f"{base}/commit"
            upload.commitAsked = True
        return members

    # --- chunks ---------------------------------------------------------------------------

    async def chunk(self, request):
        uid = request.match_info["uid"]
        try:
            upload = self._upload(uid)
        except Refusal as error:
            return refusal_response(error)
        incoming = upload.directory / f"incoming-{secrets.token_hex(8)}"
        # Nobody may store more than the upload's size (or one chunk at most) here.
        limit = min(upload.size, MAX_CHUNK_SIZE)
        try:
            try:
                if request.method == "PUT":
                    fields = {name: request.headers.get(header)
                              for header, name in PUT_HEADERS.items()}
                    if fields["filename"] is not None:
                        fields["filename"] = unquote(fields["filename"], errors="strict")
                    received, checksum = await self._store(request.content.read, incoming,
                                                           limit)
                else:
                    fields, received, checksum = await self._store_multipart(request, incoming,
                                                                             limit)
            except UnicodeDecodeError as error:
                raise Refusal(400, "X-Upload-Filename is not percent-encoded UTF-8") from error
            index = self._check_chunk(upload, fields, request.match_info.get("index"))
            upload.attempts[index] = upload.attempts.get(index, 0) + 1
            if index == 1 and upload.attempts[index] <= self.faults.count("chunk-fail"):
                raise Refusal(500, f"Storage node failed while receiving chunk {index}")
            sent = fields["checksum"]
            if str(checksum) != sent:
                raise Refusal(400, f"Checksum mismatch for chunk {index}: received "
                              f"{checksum}, announced {sent}")
            os.replace(incoming, upload.chunk_file(index))
            upload.chunks[index] = {"size": received, "checksum": str(checksum)}
        except Refusal as error:
            return refusal_response(error, upload.context)
        finally:
            incoming.unlink(missing_ok=True)
        answer = checksum
        if index == 1 and upload.checksumFaults < self.faults.count("chunk-bad-checksum"):
            upload.checksumFaults += 1
            answer = (checksum + 1) % 2 ** 32
        return json_response({"success": True, "chunkIndex": index, "size": received,
                              "checksum": str(answer), "context": upload.context})

    def _check_chunk(self, upload, fields, path_index) -> int:
        missing = [name for name in CHUNK_FIELDS if fields.get(name) is None]
        if missing:
            raise Refusal(400, f"Missing chunk fields: {', '.join(missing)}")
        upload.check_context(fields["context"])
        if fields["serialNumber"] != upload.serialNumber:
            raise Refusal(403, "serialNumber is not the one of this upload")
        if upload.state != "receiving":
            raise Refusal(409, "This upload no longer takes chunks")
        if fields["uid"] != upload.uid:
            raise Refusal(400, "uid does not match the chunk URL")
        if fields["filename"] != upload.fileName or fields["t"] != upload.t:
            raise Refusal(400, "filename or t differs from the announcement")
        if decimal(fields["size"], "size") != upload.size:
            raise Refusal(400, "size differs from the announcement")
        total = decimal(fields["totalChunks"], "totalChunks", 1)
        index = decimal(fields["chunkIndex"], "chunkIndex", 1)
        decimal(fields["checksum"], "checksum")
        if index > total:
            raise Refusal(400, f"chunkIndex {index} is beyond totalChunks {total}")
        if path_index is not None and path_index != str(index):
            raise Refusal(400, f"chunk {index} was sent to the URL of chunk {path_index}")
        if upload.totalChunks is None:
            upload.totalChunks = total
        elif upload.totalChunks != total:
            raise Refusal(400, f"totalChunks changed from {upload.totalChunks} to {total}")
        return index

    async def _store(self, read, path: Path, limit):
        """Streams a body to `path`: (bytes, CRC-32C); 413 past `limit` bytes."""
        received, checksum = 0, 0
        with open(path, "wb") as out:
            while piece := await read(PIECE):
                received += len(piece)
                if received > limit:
                    raise Refusal(413, f"Chunk larger than this upload allows ({limit} bytes)")
                checksum = crc32c(piece, checksum)
                out.write(piece)
        return received, checksum

    async def _store_multipart(self, request, path: Path, limit):
        try:
            reader = await request.multipart()
        except (AssertionError, ValueError, KeyError) as error:
            raise Refusal(400, f"Expected a multipart form: {error}") from error
        fields, stored = {}, None
        while (part := await reader.next()) is not None:
            if part.name == "file":
                if stored is not None:
                    raise Refusal(400, "More than one file part")
                stored = await self._store(part.read_chunk, path, limit)
            elif part.name in CHUNK_FIELDS and part.name not in fields:
                value = b""
                while piece := await part.read_chunk(MAX_FIELD):
                    value += piece
                    if len(value) > MAX_FIELD:
                        raise Refusal(400, f"Form field {part.name} is too long")
                fields[part.name] = value.decode("utf-8")
            else:
                raise Refusal(400, f"Unexpected form part {part.name!r}")
        if stored is None:
            raise Refusal(400, "The form has no file part")
        return (fields, *stored)

    # --- commit and conclusion ------------------------------------------------------------

    def _complete_chunks(self, upload) -> int:
        """The number of chunks when 1 … n are all there and add up to the size."""
        count = upload.totalChunks or 0
        missing = [i for i in range(1, count + 1) if i not in upload.chunks]
        if missing:
            shown = ", ".join(map(str, missing[:10])) + (" …" if len(missing) > 10 else "")
            raise Refusal(200, f"Chunks missing: {shown}")
        total = sum(upload.chunks[i]["size"] for i in range(1, count + 1))
        if total != upload.size:
            raise Refusal(200, f"The chunks hold {total} bytes, the file has {upload.size}")
        return count

    async def _join(self, upload):
        count = self._complete_chunks(upload)
        # No chunk may be replaced while the kernel copies them (on a worker thread).
        upload.state = "joining"
        try:
            if count:
                await asyncio.to_thread(join_chunks, upload, count)
            else:
                upload.file.touch()
        except BaseException:
            upload.state = "receiving"
            raise

    async def commit(self, request):
        uid = request.match_info["uid"]
        upload = None
        try:
            upload = self._upload(uid)
            upload.commitCalls += 1
            value = await read_json(request)
            if not isinstance(value, dict):
                raise Refusal(400, "The commit body must be a JSON object")
            upload.check_context(value.get("context"))
            if value.get("serialNumber") != upload.serialNumber:
                raise Refusal(403, "serialNumber is not the one of this upload")
            if upload.commitCalls <= self.faults.count("commit-500"):
                raise Refusal(500, "Commit failed on the storage node")
            async with self._lock(uid):
                if upload.state == "receiving":
                    if value.get("uid") != uid or str(value.get("size")) != str(upload.size):
                        raise Refusal(400, "uid or size differs from the announcement")
                    self._check_receipts(upload, value.get("uploadResponses"))
                    await self._join(upload)
                    upload.state = "committed"
                    upload.new_context()
                    upload.save()
                elif upload.state != "committed":
                    raise Refusal(409, "This upload is already concluded")
        except Refusal as error:
            return refusal_response(error, upload.context if upload else None)
        return json_response({"success": True,
                              "message": f"Committed {len(upload.chunks)} chunks",
                              "context": upload.context})

    def _check_receipts(self, upload, receipts):
        if not isinstance(receipts, list) or not all(isinstance(r, dict) for r in receipts):
            raise Refusal(400, "uploadResponses must be a list of chunk replies")
        self._complete_chunks(upload)
        given = {}
        for receipt in receipts:
            index = receipt.get("chunkIndex")
            chunk = upload.chunks.get(index) if isinstance(index, int) else None
            if chunk is None or str(receipt.get("checksum")) != chunk["checksum"]:
                raise Refusal(200, f"Receipt for chunk {index} is not one this service gave")
            given[index] = receipt
        if len(given) != len(upload.chunks):
            missing = sorted(set(upload.chunks) - set(given))
            raise Refusal(200, f"Receipts missing for chunks {missing}")

    async def end(self, request):
        claims = await self._signed(request)
        query = request.query
        upload = None
        try:
            upload = self._upload(query.get("uid", ""), status=200)
            if upload.serialNumber != claims["serialNumber"]:
                raise Refusal(200, "Unknown or expired upload")
            upload.check_context(query.get("context"), status=200)
            async with self._lock(upload.uid):
                if upload.state != "ended":
                    await self._conclude(upload, query)
        except Refusal as error:
            return refusal_response(error, upload.context if upload else None)
        return json_response({"success": True, "link": upload.downloadLink,
                              "message": "Upload complete", "context": upload.context})

    async def _conclude(self, upload, query):
        if upload.mode == "push":
            sent, received = query.get("totalChunks"), upload.totalChunks or 0
            # An empty file may come as no chunk at all or as one empty chunk.
            if sent is not None and sent != str(received) and \
                    not (upload.size == 0 and sent in ("0", "1")):
                raise Refusal(200, f"totalChunks {sent} differs from the {received} chunks "
                              "received")
            if upload.state == "receiving":
                if upload.commitAsked:
                    raise Refusal(200, "The chunks were never committed")
                await self._join(upload)
        elif upload.fetch.get("state") == "failed":
            raise Refusal(200, f"The service could not fetch the file: "
                          f"{upload.fetch.get('message')}")
        now = time.time()
        upload.state = "ended"
        upload.endedAt = now
        upload.expires = now + self.retention(upload.t)
        upload.readyAt = now + self.settings.readyDelay
        upload.downloadLink = f"https://{self.host}/d/{upload.uid}?until=" \
            f"{until_text(upload.expires)}"
        upload.new_context()
        upload.save()
        log.info("upload %s concluded: %s", upload.uid, upload.downloadLink)

    # --- readiness ------------------------------------------------------------------------

    async def valid(self, request):
        query = request.query
        upload = None
        try:
            upload = self._upload(query.get("uid", ""), status=200)
            upload.check_context(query.get("context"), status=200)
            if query.get("serialNumber") != upload.serialNumber or \
                    query.get("filename") != upload.fileName or \
                    query.get("size") != str(upload.size):
                raise Refusal(200, "serialNumber, filename or size differs from the upload")
        except Refusal as error:
            return refusal_response(error, upload.context if upload else None)
        status, message = self._readiness(upload)
        return json_response({"success": True, "status": status, "message": message,
                              "context": upload.context})

    def _readiness(self, upload):
        if self.faults.on("ready-fail"):
            return "fail", "The file could not be processed"
        if self.faults.on("ready-never"):
            return "pending", "The file is being processed"
        if upload.mode == "pull" and upload.fetch.get("state") == "failed":
            return "fail", upload.fetch.get("message", "The fetch failed")
        if upload.state != "ended":
            return "pending", "The file is being processed"
        if upload.mode == "pull" and upload.fetch.get("state") != "done":
            return "pending", "The service is still fetching the file"
        if time.time() < upload.readyAt:
            return "pending", "The file is being processed"
        return "ok", "The file is ready"

    # --- pull -----------------------------------------------------------------------------

    def _client(self) -> aiohttp.ClientSession:
        context = ssl.create_default_context(cafile=str(self.ca_file))
        connector = aiohttp.TCPConnector(resolver=self.resolver, ssl=context,
                                         force_close=True)
        return aiohttp.ClientSession(connector=connector,
                                     headers={"User-Agent": PULL_USER_AGENT})

    async def _fetch(self, upload: Upload):
        """GETs the pull link into the upload's file and checks its size."""
        fetch = upload.fetch
        incoming = upload.directory / "file.tmp"
        deadline = time.monotonic() + PULL_CONNECT_WINDOW
        try:
            async with self._client() as client:
                fetch["state"] = "running"
                await self._fetch_into(client, upload, incoming, deadline)
                os.replace(incoming, upload.file)
                if self.faults.on("pull-notice") or self.faults.on("pull-notice-error"):
                    await self._notify(client, upload)
                if self.faults.on("pull-notice-error"):
                    raise Refusal(200, "Processing the fetched file failed")
            fetch["state"] = "done"
            log.info("pull upload %s fetched: %d bytes", upload.uid, fetch["received"])
        except asyncio.CancelledError:
            raise
        except Refusal as error:
            fetch.update(state="failed", message=error.message)
        except Exception as error:  # every other way a fetch can go wrong fails the upload
            fetch.update(state="failed", message=f"{type(error).__name__}: {error}")
        finally:
            incoming.unlink(missing_ok=True)
        if fetch["state"] == "failed":
            log.info("pull upload %s failed: %s", upload.uid, fetch["message"])
        if upload.state == "ended":
            upload.save()

    async def _fetch_into(self, client, upload, path, deadline):
        fetch = upload.fetch
        timeout = aiohttp.ClientTimeout(total=None, sock_connect=10, sock_read=60)
        while True:
            fetch["attempts"] = fetch.get("attempts", 0) + 1
            try:
                async with client.get(upload.link, timeout=timeout,
                                      allow_redirects=False) as reply:
                    if reply.status in (502, 503, 504) and time.monotonic() < deadline:
                        await asyncio.sleep(PULL_RETRY_DELAY)
                        continue
                    if reply.status != 200:
                        raise Refusal(200, f"The link answered HTTP {reply.status}")
                    fetch["received"] = 0
                    with open(path, "wb") as out:
                        async for piece in reply.content.iter_chunked(PIECE):
                            fetch["received"] += len(piece)
                            if fetch["received"] > upload.size:
                                raise Refusal(200, "The link gave more bytes than announced")
                            out.write(piece)
                    break
            except (aiohttp.ClientConnectionError, asyncio.TimeoutError) as error:
                # Nothing arrived yet: the local server may not be listening so far.
                if fetch.get("received") is not None or time.monotonic() >= deadline:
                    raise Refusal(200, f"Fetching the link failed: {error}") from error
                await asyncio.sleep(PULL_RETRY_DELAY)
        if fetch["received"] != upload.size:
            raise Refusal(200, f"The link gave {fetch['received']} bytes, the upload "
                          f"announced {upload.size}")

    async def _notify(self, client, upload):
        parts = urlsplit(upload.link)
        url = f"{parts.scheme}://{parts.netloc}/{upload.uid}/shutdown"
        body = {"message": "The service could not process the file"} \
            if self.faults.on("pull-notice-error") else {}
        try:
            async with client.post(url, json=body,
                                   timeout=aiohttp.ClientTimeout(total=10)) as reply:
                fetch_note = f"HTTP {reply.status}"
        except (aiohttp.ClientError, asyncio.TimeoutError, OSError) as error:
            fetch_note = str(error)
        upload.fetch["notice"] = fetch_note

    # --- developer routes -----------------------------------------------------------------

    async def list_uploads(self, _request):
        return json_response({"uploads": [u.describe() for u in self.uploads.values()]})

    async def get_settings(self, _request):
        return json_response(asdict(self.settings))

    async def put_settings(self, request):
        try:
            self.settings.update(await read_json(request))
        except (ValueError, TypeError) as error:
            return json_response({"message": str(error)}, 400)
        return json_response(asdict(self.settings))

    def add_routes(self, app: web.Application):
        app.add_routes([
            web.get("/api/upload", self.announce),
            web.get("/api/upload/end", self.end),
            web.get("/api/upload/valid", self.valid),
            web.post("/upload/{uid}/chunk", self.chunk),
            web.put("/upload/{uid}/chunk", self.chunk),
            web.post("/upload/{uid}/chunk/{index}", self.chunk),
            web.put("/upload/{uid}/chunk/{index}", self.chunk),
            web.post("/upload/{uid}/commit", self.commit),
            web.get("/_dev/uploads", self.list_uploads),
            web.get("/_dev/upload-settings", self.get_settings),
            web.put("/_dev/upload-settings", self.put_settings),
        ])


