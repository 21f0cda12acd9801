#!/usr/bin/python3
"""Draws Parcelwing's images into static/: the page logo, the favicon and the window icon.

The mark is a parcel (a box seen from slightly above, with its tape) carrying a wing, on a
rounded tile that runs from teal to indigo. Everything is drawn at four times the target size
and scaled down, which gives smooth edges without an anti-aliasing renderer. The output is
deterministic, so running the script again leaves the committed files unchanged.

Run from anywhere: /usr/bin/python3 tools/make_images.py [output-directory]
"""

import math
import sys
from pathlib import Path

from PIL import Image, ImageDraw

SUPERSAMPLE = 4
TEAL = (20, 184, 166)
INDIGO = (79, 70, 229)
BOX_TOP = (255, 236, 204)
BOX_LEFT = (246, 196, 128)
BOX_RIGHT = (226, 160, 92)
TAPE = (196, 120, 56)
WING = (255, 255, 255)
WING_SHADE = (214, 226, 255)


def lerp(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def gradientTile(size, radius):
    """A rounded square whose colour runs diagonally from teal to indigo."""
    gradient = Image.new("RGBA", (size, size))
    pixels = gradient.load()
    for y in range(size):
        for x in range(size):
            pixels[x, y] = lerp(TEAL, INDIGO, (x + y) / (2 * (size - 1))) + (255,)
    mask = Image.new("L", (size, size), 0)
    ImageDraw.Draw(mask).rounded_rectangle((0, 0, size - 1, size - 1), radius, fill=255)
    tile = Image.new("RGBA", (size, size), (0, 0, 0, 0))
    tile.paste(gradient, (0, 0), mask)
    return tile


def drawMark(draw, size, outline):
    """The parcel with its wing, fitted into a square of `size` pixels."""

    def p(x, y):
        return (x * size, y * size)

    # Wing behind the parcel's left side: a fan of rounded feathers, longest at the top,
    # each an ellipse swept out from a pivot at the parcel's upper left edge.
    pivotX, pivotY = 0.40, 0.50
    feathers = [(226.0, 0.42), (210.0, 0.38), (194.0, 0.33), (178.0, 0.27)]
    for index, (angle, length) in enumerate(feathers):
        theta = math.radians(angle)
        half, thickness = length / 2, 0.055
        outlinePoints = []
        for step in range(48):
            t = 2 * math.pi * step / 48
            along = half + half * math.cos(t)
            across = thickness * math.sin(t)
            x = pivotX + along * math.cos(theta) - across * math.sin(theta)
            y = pivotY + along * math.sin(theta) + across * math.cos(theta)
            outlinePoints.append(p(x, y))
        colour = WING if index % 2 == 0 else WING_SHADE
        draw.polygon(outlinePoints, fill=colour, outline=outline, width=max(1, size // 90))

    # The parcel: top, left and right faces of a box.
    top = [(0.60, 0.20), (0.88, 0.33), (0.60, 0.46), (0.32, 0.33)]
    left = [(0.32, 0.33), (0.60, 0.46), (0.60, 0.82), (0.32, 0.68)]
    right = [(0.60, 0.46), (0.88, 0.33), (0.88, 0.68), (0.60, 0.82)]
    width = max(1, size // 60)
    for face, colour in ((left, BOX_LEFT), (right, BOX_RIGHT), (top, BOX_TOP)):
        draw.polygon([p(*pt) for pt in face], fill=colour, outline=outline, width=width)

    # Tape across the top and down the front edge.
    draw.line([p(0.46, 0.265), p(0.74, 0.395)], fill=TAPE, width=max(2, size // 22))
    draw.line([p(0.74, 0.395), p(0.74, 0.75)], fill=TAPE, width=max(2, size // 22))


def renderIcon(size, withTile=True):
    big = size * SUPERSAMPLE
    if withTile:
        canvas = gradientTile(big, radius=big // 5)
        # Favicon sizes need every pixel for the mark.
        inset = big // 8 if size > 32 else big // 20
    else:
        canvas = Image.new("RGBA", (big, big), (0, 0, 0, 0))
        inset = 0
    mark = Image.new("RGBA", (big - 2 * inset, big - 2 * inset), (0, 0, 0, 0))
    drawMark(ImageDraw.Draw(mark), mark.width, outline=(40, 40, 90))
    canvas.alpha_composite(mark, (inset, inset))
    return canvas.resize((size, size), Image.LANCZOS)


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent / "static"
    out.mkdir(parents=True, exist_ok=True)
    renderIcon(256).save(out / "Logo.png", optimize=True)
    renderIcon(512).save(out / "program_icon.png", optimize=True)
    # The favicon carries the usual sizes, each drawn from scratch rather than shrunk from one.
    sizes = [16, 24, 32, 48, 64, 128, 256]
    largest = renderIcon(256)
    largest.save(out / "Logo.ico", format="ICO", sizes=[(s, s) for s in sizes],
                 append_images=[renderIcon(s) for s in sizes[:-1]])


if __name__ == "__main__":
    main()
