"""CRC-32C (Castagnoli, the checksum of iSCSI), the checksum of upload chunks.

Debian's crc32c package computes it in C (slicing by 8, about 1 GB/s on one core), so the
service checks every chunk as it streams in without becoming the bottleneck of a push.
"""
import crc32c as _crc32c


def crc32c(data, value=0) -> int:
    """The CRC-32C of `data` as an unsigned 32-bit integer; `value`, the CRC of the bytes
    before `data`, continues a checksum over several pieces."""
    return _crc32c.crc32c(data, value)
