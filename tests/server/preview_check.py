#!/usr/bin/env python3
"""Checks the service's previews against an independent reading of the package.

    preview_check.py PACKAGE.zip ENTRY:PNG[:SOP_UID] ...

For each pair, the PNG (decoded here with zlib alone) must equal the package entry as pydicom reads it, after
the modality rescale and the slice's own linear window (PS3.3 C.11.2.1.2.1), or its minimum to maximum without
one; MONOCHROME1 inverted; colour as RGB. With a SOP Instance UID, the entry must be that instance. Prints one
line per problem; exit status 1 when there is any.
"""
import io
import struct
import sys
import zipfile
import zlib

import numpy as np
import pydicom
from pydicom.pixel_data_handlers.util import apply_modality_lut


def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, width, height, kind = 8, b"", 0, 0, 0
    while pos < len(data):
        length, name = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if name == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
            assert depth == 8 and kind in (0, 2), "only 8-bit grey or RGB"
        elif name == b"IDAT":
            idat += body
        pos += 12 + length
    channels = 3 if kind == 2 else 1
    stride = width * channels
    raw = zlib.decompress(idat)
    out = np.zeros((height, stride), dtype=np.int32)
    prev = np.zeros(stride, dtype=np.int32)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = np.frombuffer(raw, dtype=np.uint8, count=stride, offset=y * (stride + 1) + 1).astype(np.int32)
        cur = np.zeros(stride, dtype=np.int32)
        for x in range(stride):
            a = cur[x - channels] if x >= channels else 0
            b = prev[x]
            c = prev[x - channels] if x >= channels else 0
            if f == 0:
                p = 0
            elif f == 1:
                p = a
            elif f == 2:
                p = b
            elif f == 3:
                p = (a + b) // 2
            else:
                pa, pb, pc = abs(b - c), abs(a - c), abs(a + b - 2 * c)
                p = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            cur[x] = (line[x] + p) & 0xFF
        out[y] = cur
        prev = cur
    return out.reshape(height, width, channels) if channels == 3 else out


def first(value):
    return float(value[0]) if isinstance(value, pydicom.multival.MultiValue) else float(value)


def expected(ds):
    arr = ds.pixel_array
    if ds.SamplesPerPixel == 3:
        return arr.astype(np.int32)
    # pydicom 2.3 gives the stored 16-bit words as they are; the value is their low BitsStored bits (PS3.5 8.1.1),
    # two's complement when PixelRepresentation is 1.
    bits = int(ds.BitsStored)
    if bits < 8 * arr.dtype.itemsize:
        v = arr.astype(np.int64) & ((1 << bits) - 1)
        if int(ds.PixelRepresentation) == 1:
            v = np.where(v >= 1 << (bits - 1), v - (1 << bits), v)
        arr = v
    x = apply_modality_lut(arr, ds).astype(np.float64)
    c = w = None
    if "WindowCenter" in ds and "WindowWidth" in ds:
        c, w = first(ds.WindowCenter), first(ds.WindowWidth)
        if w < 1:
            c = w = None
    if c is None:
        lo, hi = x.min(), x.max()
        w = hi - lo + 1
        c = lo + w / 2
    y = ((x - (c - 0.5)) / (w - 1 if w > 1 else 1) + 0.5) * 255
    y = np.floor(y + 0.5)
    y = np.where(x <= c - 0.5 - (w - 1) / 2, 0, np.where(x > c - 0.5 + (w - 1) / 2, 255, y))
    y = np.clip(y, 0, 255).astype(np.int32)
    if ds.PhotometricInterpretation == "MONOCHROME1":
        y = 255 - y
    return y


def main():
    package = zipfile.ZipFile(sys.argv[1])
    problems = 0
    for pair in sys.argv[2:]:
        parts = pair.split(":")
        entry, png = int(parts[0]), parts[1]
        name = "case/%06d.dcm" % entry
        ds = pydicom.dcmread(io.BytesIO(package.read(name)))
        if len(parts) > 2 and ds.SOPInstanceUID != parts[2]:
            print("%s is %s, not %s" % (name, ds.SOPInstanceUID, parts[2]))
            problems += 1
            continue
        want, got = expected(ds), read_png(png)
        if want.shape != got.shape:
            print("%s: shape %s, preview %s" % (name, want.shape, got.shape))
            problems += 1
        elif not np.array_equal(want, got):
            diff = np.argwhere(want != got)[0]
            print("%s: %d pixels differ, first at %s: %d, preview %d" %
                  (name, int((want != got).sum()), tuple(diff), want[tuple(diff)], got[tuple(diff)]))
            problems += 1
    print("checked %d preview(s), %d problem(s)" % (len(sys.argv) - 2, problems))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
