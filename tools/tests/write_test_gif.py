#!/usr/bin/env python3
"""Writes an animated GIF of solid frames for the headless checks, with no image library.

Usage: write_test_gif.py <out.gif> <width> <height> <frames> [delay centiseconds]
Each frame is one colour of a 128-entry palette; the image data is LZW with a clear code
every 126 pixels, so every code is 8 bits wide.
"""
import struct
import sys


def lzw_literal(indices, min_size=7):
    clear, end = 1 << min_size, (1 << min_size) + 1
    codes = []
    for i, index in enumerate(indices):
        if i % 126 == 0:
            codes.append(clear)
        codes.append(index)
    codes.append(end)
    data = bytes(codes)  # 8 bits a code, least significant first: a byte each
    blocks = b"".join(bytes([len(data[i:i + 255])]) + data[i:i + 255] for i in range(0, len(data), 255))
    return bytes([min_size]) + blocks + b"\0"


def main():
    out, w, h, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
    delay = int(sys.argv[5]) if len(sys.argv) > 5 else 10
    palette = b"".join(bytes([(i * 37) % 256, (i * 91) % 256, (i * 53) % 256]) for i in range(128))
    gif = b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF6, 0, 0) + palette  # global table of 128
    gif += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for f in range(n):
        gif += b"\x21\xF9\x04" + struct.pack("<BHB", 0, delay, 0) + b"\0"
        gif += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        gif += lzw_literal([(f * 7 + 1) % 128] * (w * h))
    gif += b"\x3B"
    open(out, "wb").write(gif)


main()
