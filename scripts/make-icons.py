#!/usr/bin/env python3
"""Draws the app's PNG icons (server/web/static/icon-192.png, icon-512.png):
the mark of icon.svg simplified to a rounded square with a feather-like
stroke, with no drawing library (plain zlib + PNG chunks)."""
import math
import pathlib
import struct
import zlib

BG = (0x2F, 0x5D, 0x50)
FG = (0xF6, 0xF7, 0xF5)


def pixel(x, y, n):
    u, v = x / n, y / n
    # Full-bleed background (maskable icons are cut by the system).
    # A quill: a thick curved stroke from lower left to upper right.
    t = min(max((u - 0.25) / 0.5, 0.0), 1.0)
    cx = 0.25 + 0.5 * t
    cy = 0.78 - 0.56 * t - 0.12 * math.sin(math.pi * t)
    width = 0.012 + 0.09 * math.sin(math.pi * min(t * 1.2, 1.0)) * (1 - 0.3 * t)
    d = math.hypot(u - cx, v - cy)
    if 0.22 <= u <= 0.77 and d < width:
        return FG
    # The nib's line down to the lower left.
    if 0.18 <= u <= 0.3 and abs((v - 0.82) + (u - 0.22) * 1.3) < 0.015:
        return FG
    return BG


def png(n):
    rows = b''.join(b'\x00' + bytes(c for x in range(n) for c in pixel(x + 0.5, y + 0.5, n)) for y in range(n))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    head = struct.pack('>IIBBBBB', n, n, 8, 2, 0, 0, 0)
    return b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', head) + chunk(b'IDAT', zlib.compress(rows, 9)) + chunk(b'IEND', b'')


out = pathlib.Path(__file__).resolve().parent.parent / 'server' / 'web' / 'static'
for size in (192, 512):
    (out / f'icon-{size}.png').write_bytes(png(size))
