"""Reading back a QR code that pwg printed with Unicode half blocks: each
character is two modules, one above the other. The printed picture becomes a
bitmap that zbar, a real decoder, reads."""
import re

import zbar

SGR = re.compile(r"\x1b\[[0-9;]*m")
HALVES = {" ": (0, 0), "\u2580": (1, 0), "\u2584": (0, 1), "\u2588": (1, 1)}
BLOCK_CHARS = set(HALVES)


def strip_colours(line: str) -> str:
    return SGR.sub("", line)


def qr_lines(lines, after):
    """The block lines printed right after the line `after` and its empty line."""
    start = lines.index(after) + 2
    block = []
    for line in lines[start:]:
        plain = strip_colours(line)
        if not plain or not set(plain) <= BLOCK_CHARS:
            break
        block.append(line)
    return block


def decode(lines, scale=4):
    """The texts zbar finds in the half-block picture; no margin is added, so
    the picture's own quiet zone is what the decoder gets."""
    rows = []
    for line in lines:
        plain = strip_colours(line)
        top = [HALVES[c][0] for c in plain]
        bottom = [HALVES[c][1] for c in plain]
        rows.extend([top, bottom])
    width = max(len(r) for r in rows)
    pixels = bytearray()
    for row in rows:
        padded = row + [0] * (width - len(row))
        line = bytes(0 if dark else 255 for dark in padded for _ in range(scale))
        for _ in range(scale):
            pixels += line
    scanner = zbar.ImageScanner()
    scanner.parse_config("enable")
    image = zbar.Image(width * scale, len(rows) * scale, "Y800", bytes(pixels))
    scanner.scan(image)
    return [symbol.data for symbol in image]
