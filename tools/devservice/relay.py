"""Joining two asyncio stream pairs byte for byte."""
import asyncio
import logging

READ_SIZE = 256 * 1024

log = logging.getLogger("devservice.relay")


CLOSE_TIMEOUT = 5.0


async def close_writer(writer):
    """Closes a connection; one whose peer never completes the TLS close is aborted."""
    try:
        writer.close()
        await asyncio.wait_for(writer.wait_closed(), CLOSE_TIMEOUT)
    except asyncio.TimeoutError:
        writer.transport.abort()
    except Exception:
        pass


class ConnectionSet:
    """The connections a server holds open, so that stopping it can cut them all at once."""

    def __init__(self):
        self._writers = set()

    def add(self, writer):
        self._writers.add(writer)

    def discard(self, writer):
        self._writers.discard(writer)

    def abort_all(self):
        for writer in list(self._writers):
            writer.transport.abort()


async def _pipe(name, reader, writer, first=b""):
    total = 0
    try:
        if first:
            writer.write(first)
            await writer.drain()
            total += len(first)
        while True:
            data = await reader.read(READ_SIZE)
            if not data:
                break
            writer.write(data)
            await writer.drain()
            total += len(data)
    except (ConnectionError, OSError, asyncio.IncompleteReadError) as error:
        log.debug("%s: %s", name, error)
    finally:
        # The end of either side ends both: closing this destination makes the other pipe's
        # read see the end of its source.
        await close_writer(writer)
        log.debug("%s: %d bytes", name, total)


async def relay(name, a, b, a_to_b=b"", b_to_a=b""):
    """Copies a → b and b → a until either side ends; `a_to_b`/`b_to_a` are sent first."""
    (a_reader, a_writer), (b_reader, b_writer) = a, b
    await asyncio.gather(
        _pipe(f"{name} >", a_reader, b_writer, a_to_b),
        _pipe(f"{name} <", b_reader, a_writer, b_to_a),
    )


class LoopbackServer:
    """A server listening on 127.0.0.1: subclasses provide `_handle`."""

    server = None

    async def _listen(self, port=0, **options):
        self.server = await asyncio.start_server(self._handle, "127.0.0.1", port, **options)
        return self.port

    @property
    def port(self):
        return self.server.sockets[0].getsockname()[1]
