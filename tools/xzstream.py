"""Checks that an XZ stream has the shape the boot image's decoder is built for.

One stream with a CRC32 check; one block whose header lists the ARM BCJ filter (no properties)
and then LZMA2 (one property byte, dictionary byte at most 39) and holds neither a compressed
nor an uncompressed size; an index of exactly one record.
"""
import struct
import zlib

HEADER_MAGIC = b"\xfd7zXZ\0"
FOOTER_MAGIC = b"YZ"
CHECK_CRC32 = 1
FILTER_ARM = 0x07
FILTER_LZMA2 = 0x21


class XzShapeError(ValueError):
    pass


def _varint(buf, pos):
    value = shift = 0
    while True:
        if pos >= len(buf) or shift > 63:
            raise XzShapeError("truncated or oversized multibyte integer")
        b = buf[pos]
        pos += 1
        value |= (b & 0x7f) << shift
        shift += 7
        if not b & 0x80:
            return value, pos


def check_stream(data):
    """Returns a dict describing the stream; raises XzShapeError when it is not as required."""
    if len(data) < 32 or data[:6] != HEADER_MAGIC:
        raise XzShapeError("not an XZ stream")
    flags = data[6:8]
    if zlib.crc32(flags) != struct.unpack_from("<I", data, 8)[0]:
        raise XzShapeError("stream header CRC mismatch")
    if flags[0] != 0 or flags[1] != CHECK_CRC32:
        raise XzShapeError(f"check type {flags[1]} (CRC32, type 1, is required)")
    footer = data[-12:]
    if footer[10:12] != FOOTER_MAGIC or footer[8:10] != flags:
        raise XzShapeError("stream footer missing or inconsistent (one stream, no padding)")
    backward = (struct.unpack_from("<I", footer, 4)[0] + 1) * 4
    index = data[len(data) - 12 - backward:len(data) - 12]
    if not index or index[0] != 0:
        raise XzShapeError("index not found")
    records, pos = _varint(index, 1)
    if records != 1:
        raise XzShapeError(f"{records} blocks (exactly one is required)")
    _unpadded, pos = _varint(index, pos)
    uncompressed, pos = _varint(index, pos)

    block = 12
    header_size = (data[block] + 1) * 4
    bh = data[block:block + header_size]
    if zlib.crc32(bh[:-4]) != struct.unpack_from("<I", bh, header_size - 4)[0]:
        raise XzShapeError("block header CRC mismatch")
    bflags = bh[1]
    if bflags & 0x40 or bflags & 0x80:
        raise XzShapeError("block header holds a compressed or uncompressed size")
    nfilters = (bflags & 3) + 1
    pos = 2
    filters = []
    for _ in range(nfilters):
        fid, pos = _varint(bh, pos)
        psize, pos = _varint(bh, pos)
        filters.append((fid, bytes(bh[pos:pos + psize])))
        pos += psize
    if len(filters) != 2 or filters[0] != (FILTER_ARM, b"") or filters[1][0] != FILTER_LZMA2 \
            or len(filters[1][1]) != 1 or filters[1][1][0] > 39:
        raise XzShapeError(f"filters {filters} (ARM BCJ, then LZMA2, are required)")
    return {"uncompressed": uncompressed, "dict_byte": filters[1][1][0]}
