"""Just enough HTTP/1.1 for the HTTPS front and the REST endpoint."""
from dataclasses import dataclass, field
from http import HTTPStatus

MAX_HEAD = 32 * 1024


class BadRequest(Exception):
    pass


@dataclass
class RequestHead:
    method: str
    target: str
    version: str
    headers: dict = field(default_factory=dict)  # lower-case names

    @property
    def host(self):
        """The Host header's name without port, lower case; None when missing."""
        value = self.headers.get("host")
        if not value:
            return None
        value = value.strip().lower()
        if value.startswith("["):
            return value.split("]")[0] + "]"
        return value.rsplit(":", 1)[0] if ":" in value else value


async def read_head(reader):
    """(raw head bytes, bytes read past it, parsed head), or None when the peer sent nothing."""
    data = bytearray()
    while True:
        end = data.find(b"\r\n\r\n")
        if end >= 0:
            raw, rest = bytes(data[: end + 4]), bytes(data[end + 4 :])
            return raw, rest, parse_head(raw)
        if len(data) > MAX_HEAD:
            raise BadRequest("request head too large")
        chunk = await reader.read(16 * 1024)
        if not chunk:
            if data:
                raise BadRequest("request head cut short")
            return None
        data += chunk


def parse_head(raw: bytes) -> RequestHead:
    try:
        lines = raw.decode("latin-1").split("\r\n")
        method, target, version = lines[0].split(" ")
    except ValueError as error:
        raise BadRequest("malformed request line") from error
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, sep, value = line.partition(":")
        if not sep:
            raise BadRequest("malformed header line")
        headers[name.strip().lower()] = value.strip()
    return RequestHead(method, target, version, headers)


async def read_body(reader, head: RequestHead, rest: bytes, limit=1024 * 1024) -> bytes:
    try:
        length = int(head.headers.get("content-length", "0"))
    except ValueError as error:
        raise BadRequest("bad Content-Length") from error
    if length < 0 or length > limit:
        raise BadRequest("body too large")
    body = rest[:length]
    if len(body) < length:
        body += await reader.readexactly(length - len(body))
    return body


def response(status: int, body: bytes = b"", content_type="text/plain; charset=utf-8",
             headers=(), length=None) -> bytes:
    """A whole response; with `length`, only its head, for a body of that length sent after."""
    lines = [f"HTTP/1.1 {status} {HTTPStatus(status).phrase}"]
    lines += [f"Content-Type: {content_type}",
              f"Content-Length: {len(body) if length is None else length}"]
    lines += [f"{name}: {value}" for name, value in headers]
    lines += ["Connection: close", "", ""]
    return "\r\n".join(lines).encode("latin-1") + body


async def send_and_close(writer, data: bytes):
    try:
        writer.write(data)
        await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()
        try:
            await writer.wait_closed()
        except Exception:
            pass
