"""The bore protocol's framing: JSON messages, each followed by one zero byte.

Messages are either a one-member JSON object (name → payload) or a bare JSON string (a message
without payload, such as "Heartbeat"). Frames longer than MAX_FRAME_LENGTH bytes are refused,
and the reader gives up as soon as that many bytes are buffered without a delimiter rather than
buffering an unbounded amount from a misbehaving peer.
"""
import hashlib
import hmac
import json
import uuid

MAX_FRAME_LENGTH = 256
READ_SIZE = 1024
DELIMITER = b"\0"


class FrameError(Exception):
    """The peer sent something that is not a valid frame."""


def encode(message) -> bytes:
    """One frame, written the way the program writes its own (`{"Hello": 0}`, ASCII only)."""
    return json.dumps(message, ensure_ascii=True).encode("ascii") + DELIMITER


def challenge_answer(secret: str, challenge: uuid.UUID) -> str:
    """HMAC-SHA256 under SHA-256(secret) of the challenge's 16 bytes, as 64 lowercase hex."""
    key = hashlib.sha256(secret.encode("utf-8")).digest()
    return hmac.new(key, challenge.bytes, hashlib.sha256).hexdigest()


def split_message(message):
    """(name, payload) of a received message; payload is None for a bare string."""
    if isinstance(message, str):
        return message, None
    if isinstance(message, dict) and len(message) == 1:
        ((name, payload),) = message.items()
        return name, payload
    raise FrameError(f"not a protocol message: {message!r}")


class FrameStream:
    """Frames over an asyncio reader/writer pair, keeping what follows the last frame."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.buffer = bytearray()

    async def recv_raw(self):
        """The next frame's bytes, or None at the end of the stream."""
        while True:
            end = self.buffer.find(DELIMITER)
            if end >= 0:
                if end > MAX_FRAME_LENGTH:
                    raise FrameError(f"frame of {end} bytes exceeds {MAX_FRAME_LENGTH}")
                frame = bytes(self.buffer[:end])
                del self.buffer[: end + 1]
                return frame
            if len(self.buffer) > MAX_FRAME_LENGTH:
                raise FrameError(f"more than {MAX_FRAME_LENGTH} bytes without a delimiter")
            chunk = await self.reader.read(READ_SIZE)
            if not chunk:
                return None
            self.buffer += chunk

    async def recv(self):
        """The next message as (name, payload), or None at the end of the stream."""
        frame = await self.recv_raw()
        if frame is None:
            return None
        try:
            return split_message(json.loads(frame.decode("utf-8")))
        except (UnicodeDecodeError, json.JSONDecodeError) as error:
            raise FrameError(f"frame is not JSON: {error}") from error

    def take_buffer(self) -> bytes:
        """Bytes received after the last frame; the stream carries raw data from here on."""
        data = bytes(self.buffer)
        self.buffer.clear()
        return data

    async def send_raw(self, data: bytes):
        self.writer.write(data)
        await self.writer.drain()

    async def send(self, message):
        await self.send_raw(encode(message))
