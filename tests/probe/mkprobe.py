#!/usr/bin/env python3
"""Finishes a probe kernel: appends filler, fills in the header words and the trailing hash.

  mkprobe.py IN.bin OUT.bin [--large | --filler BYTES] [--options N]

--large appends about 25 MB of filler, part incompressible bytes and part ARM code (BL
instructions with varied targets among common instruction words, which the ARM BCJ filter
converts), so that an image built around it must move and the decoder works at full scale.
--filler BYTES appends that much of the same filler. The filler is generated from a fixed seed: the same inputs always give the same probe.
"""
import argparse
import random
import struct

FNV_OFFSET, FNV_PRIME = 2166136261, 16777619
COMMON_WORDS = [0xe1a00000, 0xe92d4010, 0xe8bd8010, 0xe3a00000, 0xe5900000, 0xe5810000,
                0xe2800001, 0xe3500000, 0x1afffffc, 0xe12fff1e, 0xe59f3010, 0xe0833002]


def image_hash(data):
    h = FNV_OFFSET
    for (w,) in struct.iter_unpack("<I", data):
        h = ((h ^ w) * FNV_PRIME) & 0xffffffff
    return h


def filler(size):
    rng = random.Random(0x6b656c74)
    out = bytearray()
    incompressible = size // 5
    out += rng.randbytes(incompressible)
    words = []
    while len(words) * 4 < size - incompressible:
        if rng.random() < 0.3:
            words.append(0xeb000000 | rng.getrandbits(24))    # BL
        else:
            words.append(rng.choice(COMMON_WORDS))
    out += struct.pack(f"<{len(words)}I", *words)
    return bytes(out[:size - size % 4])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--large", action="store_true")
    ap.add_argument("--filler", type=lambda s: int(s, 0), default=0)
    ap.add_argument("--options", type=lambda s: int(s, 0), default=0)
    args = ap.parse_args()
    body = bytearray(open(args.input, "rb").read())
    body += b"\0" * (-len(body) % 4)
    filler_size = 25 * 1024 * 1024 if args.large else args.filler
    if filler_size:
        body += filler(filler_size)
    length = len(body) + 4
    struct.pack_into("<II", body, 4, length, args.options)
    body += struct.pack("<I", image_hash(bytes(body)))
    open(args.output, "wb").write(body)


if __name__ == "__main__":
    main()
