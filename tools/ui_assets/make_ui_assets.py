#!/usr/bin/python3
"""Makes the UI's fixed-content binary and vector assets from their sources.

    make_ui_assets.py [--ui DIR] [--fonts DIR]     write the assets into DIR (default: ui/)
    make_ui_assets.py --check [--ui DIR]           regenerate into a scratch folder and
                                                  fail if any committed file differs

What is made, and from what:
- the insignia (assets/insignia.svg) and the favicon (ormin-brand/favicon.svg), the
  same bytes, from the diamond table below;
- the raster icons (ormin-brand/icon-180/192/512.png, ormin-brand/favicon.ico),
  rasterised from that same table, so no bitmap can drift from the vector mark;
- the UI's sans family (assets/WorkSans-Regular.ttf, assets/WorkSans-Bold.ttf),
  copied unchanged from the pinned Work Sans npm release;
- the wordmark face (assets/vellumark-thin-wordmark.woff2): the thin Work Sans
  cut subset to the wordmark's letters, WOFF2;
- the wordmark drawing (assets/wordmark.svg): the same letters as vector paths.

Everything is deterministic: the same sources and tool versions give the same bytes,
which is what --check relies on. Needs Debian's python3-fonttools and python3-brotli.
"""

import argparse
import filecmp
import math
import os
import shutil
import struct
import sys
import tempfile
import zlib

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
DEFAULT_UI = os.path.join(REPO, "ui")
DEFAULT_FONTS = os.path.join(REPO, "node_modules", "@expo-google-fonts", "work-sans")

# ---------------------------------------------------------------------------------
# The insignia: four 24 x 24 squares with corners rounded by 3, each turned 45 degrees
# about its own centre, in a 100 x 100 box.
BOX = 100.0
HALF_SIDE = 12.0
CORNER = 3.0
DIAMONDS = (
    # (centre x, centre y, colour)
    (50.0, 31.0, "#FFFFFF"),  # top: white
    (69.0, 50.0, "#FF7600"),  # right: orange
    (31.0, 50.0, "#00A6A6"),  # left: teal
    (50.0, 69.0, "#F50C03"),  # bottom: red
)
INSIGNIA_LABEL = "Ormin four-diamond compass"
# Opaque icons stand on the navy of the window icon, so the touch and manifest icons
# look like the window they open.
ICON_NAVY = (7, 17, 31)


def _num(value):
    text = f"{value:.2f}".rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def insignia_svg():
    shapes = []
    for cx, cy, colour in DIAMONDS:
        shapes.append(
            f'<rect x="{_num(cx - HALF_SIDE)}" y="{_num(cy - HALF_SIDE)}" width="{_num(2 * HALF_SIDE)}" '
            f'height="{_num(2 * HALF_SIDE)}" rx="{_num(CORNER)}" fill="{colour}" '
            f'transform="rotate(45 {_num(cx)} {_num(cy)})"/>'
        )
    return (
        '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 100 100" role="img" '
        f'aria-label="{INSIGNIA_LABEL}" shape-rendering="geometricPrecision">\n'
        f"<title>{INSIGNIA_LABEL}</title>\n" + "\n".join(shapes) + "\n</svg>\n"
    ).encode("utf-8")


def _rgb(colour):
    return tuple(int(colour[i : i + 2], 16) for i in (1, 3, 5))


def _diamond_distance(cx, cy, x, y):
    """Signed distance (box units) from (x, y) to the diamond's edge; negative inside."""
    dx, dy = x - cx, y - cy
    u = abs(dx + dy) / math.sqrt(2.0)
    v = abs(dy - dx) / math.sqrt(2.0)
    qu, qv = u - (HALF_SIDE - CORNER), v - (HALF_SIDE - CORNER)
    outside = math.hypot(max(qu, 0.0), max(qv, 0.0))
    inside = min(max(qu, qv), 0.0)
    return outside + inside - CORNER


def rasterise_insignia(side, background):
    """RGBA rows of the insignia at side x side pixels over an RGB background or None.

    A pixel far from every edge is wholly in or out; one near an edge is the share of
    16 x 16 samples inside, so small icons keep smooth edges without a slow full pass.
    """
    pixel = BOX / side
    margin = pixel * 0.75
    samples = 16
    rows = []
    for row in range(side):
        line = bytearray()
        for column in range(side):
            if background is None:
                r, g, b, a = 0.0, 0.0, 0.0, 0.0
            else:
                r, g, b = (float(c) for c in background)
                a = 1.0
            x0, y0 = column * pixel, row * pixel
            for cx, cy, colour in DIAMONDS:
                centre = _diamond_distance(cx, cy, x0 + pixel / 2, y0 + pixel / 2)
                if centre > margin:
                    continue
                if centre < -margin:
                    coverage = 1.0
                else:
                    inside = 0
                    for sy in range(samples):
                        for sx in range(samples):
                            x = x0 + (sx + 0.5) * pixel / samples
                            y = y0 + (sy + 0.5) * pixel / samples
                            if _diamond_distance(cx, cy, x, y) <= 0.0:
                                inside += 1
                    coverage = inside / (samples * samples)
                if coverage == 0.0:
                    continue
                dr, dg, db = _rgb(colour)
                out_a = coverage + a * (1.0 - coverage)
                r = (dr * coverage + r * a * (1.0 - coverage)) / out_a
                g = (dg * coverage + g * a * (1.0 - coverage)) / out_a
                b = (db * coverage + b * a * (1.0 - coverage)) / out_a
                a = out_a
            line += bytes((round(r), round(g), round(b), round(a * 255)))
        rows.append(bytes(line))
    return rows


def png(rows, side):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 6, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(raw, 9))
        + chunk(b"IEND", b"")
    )


def ico(images):
    """An ICO file holding PNG-compressed 32-bit images: [(side, png bytes)]."""
    header = struct.pack("<HHH", 0, 1, len(images))
    offset = len(header) + 16 * len(images)
    entries, blobs = b"", b""
    for side, data in images:
        entries += struct.pack("<BBBBHHII", side % 256, side % 256, 0, 0, 1, 32, len(data), offset)
        blobs += data
        offset += len(data)
    return header + entries + blobs


# ---------------------------------------------------------------------------------
# Fonts and the wordmark.
WORDMARK_TEXT = "ORMIN.SELKA"
WORDMARK_GROUPS = (("ORMIN", "#ff7600"), (".", "#3d8fe0"), ("SELKA", "#ffffff"))
WORDMARK_BOX = (707, 66)
WORDMARK_TRACKING = 0.04  # em, as the style sheets track the text wordmark
SANS_FILES = {
    "WorkSans-Regular.ttf": os.path.join("400Regular", "WorkSans_400Regular.ttf"),
    "WorkSans-Bold.ttf": os.path.join("700Bold", "WorkSans_700Bold.ttf"),
}
THIN_SOURCE = os.path.join("200ExtraLight", "WorkSans_200ExtraLight.ttf")


def wordmark_face(fonts_dir):
    from fontTools import subset

    options = subset.Options()
    options.flavor = "woff2"
    # Keep every name record: the copyright and the licence travel inside the file.
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.hinting = False
    options.recalc_timestamp = False
    font = subset.load_font(os.path.join(fonts_dir, THIN_SOURCE), options)
    subsetter = subset.Subsetter(options)
    subsetter.populate(text=WORDMARK_TEXT)
    subsetter.subset(font)
    with tempfile.TemporaryDirectory() as scratch:
        out = os.path.join(scratch, "face.woff2")
        subset.save_font(font, out, options)
        with open(out, "rb") as handle:
            return handle.read()


def wordmark_svg(fonts_dir):
    from fontTools.pens.boundsPen import BoundsPen
    from fontTools.pens.svgPathPen import SVGPathPen
    from fontTools.pens.transformPen import TransformPen
    from fontTools.ttLib import TTFont

    font = TTFont(os.path.join(fonts_dir, THIN_SOURCE))
    glyphs = font.getGlyphSet()
    cmap = font.getBestCmap()
    tracking = WORDMARK_TRACKING * font["head"].unitsPerEm

    # Lay the letters out on one baseline in font units (y up).
    placed, x = [], 0.0
    for char in WORDMARK_TEXT:
        name = cmap[ord(char)]
        placed.append((char, name, x))
        x += glyphs[name].width + tracking
    bounds = BoundsPen(glyphs)
    for _, name, offset in placed:
        glyphs[name].draw(TransformPen(bounds, (1, 0, 0, 1, offset, 0)))
    x_min, y_min, x_max, y_max = bounds.bounds

    width, height = WORDMARK_BOX
    pad = 2.0
    scale = min((width - 2 * pad) / (x_max - x_min), (height - 2 * pad) / (y_max - y_min))
    left = (width - (x_max - x_min) * scale) / 2 - x_min * scale
    top = (height - (y_max - y_min) * scale) / 2 + y_max * scale

    groups = []
    at = 0
    for text, colour in WORDMARK_GROUPS:
        pen = SVGPathPen(glyphs, ntos=_num)
        for _, name, offset in placed[at : at + len(text)]:
            transform = (scale, 0, 0, -scale, left + offset * scale, top)
            glyphs[name].draw(TransformPen(pen, transform))
        at += len(text)
        groups.append(f'<g fill="{colour}"><path d="{pen.getCommands()}"/></g>')
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 {width} {height}" role="img" '
        f'aria-label="{WORDMARK_TEXT}">\n<title>{WORDMARK_TEXT}</title>\n' + "\n".join(groups) + "\n</svg>\n"
    ).encode("utf-8")


# ---------------------------------------------------------------------------------
def assets(fonts_dir):
    """Every made file as {path relative to ui/: bytes}."""
    made = {}
    mark = insignia_svg()
    made["assets/insignia.svg"] = mark
    made["ormin-brand/favicon.svg"] = mark
    for side in (180, 192, 512):
        made[f"ormin-brand/icon-{side}.png"] = png(rasterise_insignia(side, ICON_NAVY), side)
    # The ICO stands in for the SVG favicon, so it keeps the SVG's clear background.
    made["ormin-brand/favicon.ico"] = ico(
        [(side, png(rasterise_insignia(side, None), side)) for side in (16, 32, 48, 64)]
    )
    for target, source in SANS_FILES.items():
        with open(os.path.join(fonts_dir, source), "rb") as handle:
            made[f"assets/{target}"] = handle.read()
    made["assets/vellumark-thin-wordmark.woff2"] = wordmark_face(fonts_dir)
    made["assets/wordmark.svg"] = wordmark_svg(fonts_dir)
    return made


def write(made, ui_dir):
    for relative, data in sorted(made.items()):
        path = os.path.join(ui_dir, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as handle:
            handle.write(data)


def check(made, ui_dir):
    stale = []
    for relative, data in sorted(made.items()):
        path = os.path.join(ui_dir, relative)
        try:
            with open(path, "rb") as handle:
                current = handle.read()
        except OSError:
            current = None
        if current != data:
            stale.append(relative)
    return stale


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--ui", default=DEFAULT_UI)
    parser.add_argument("--fonts", default=DEFAULT_FONTS, help="the unpacked Work Sans npm package")
    parser.add_argument("--check", action="store_true")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.fonts):
        print(f"make_ui_assets: no Work Sans package at {args.fonts} (run npm ci)", file=sys.stderr)
        return 2
    made = assets(args.fonts)
    if args.check:
        stale = check(made, args.ui)
        for relative in stale:
            print(f"make_ui_assets: {relative} differs from what its sources make", file=sys.stderr)
        if stale:
            print("make_ui_assets: run tools/ui_assets/make_ui_assets.py and commit the result", file=sys.stderr)
            return 1
        print(f"make_ui_assets: {len(made)} assets match their sources")
        return 0
    write(made, args.ui)
    print(f"make_ui_assets: wrote {len(made)} assets under {args.ui}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
