"""CRC-32C (Castagnoli, the checksum of iSCSI), the checksum of upload chunks.

Debian's crcmod computes it in C (a few hundred MB/s), fast enough for the service to check
every chunk as it streams in.
"""
import crcmod.predefined

_crc = crcmod.predefined.mkCrcFun("crc-32c")


def crc32c(data, value=0) -> int:
    """The CRC-32C of `data` as an unsigned 32-bit integer; `value`, the CRC of the bytes
    before `data`, continues a checksum over several pieces."""
    return _crc(data, value)
