#!/usr/bin/env python3
"""Lowers (or raises) the blank's logit in a keyword phone model's output layer.

  blank_offset.py IN_DIR OUT_DIR OFFSET

Copies the model files of IN_DIR to OUT_DIR (which may be IN_DIR) and adds OFFSET to the bias of pdf 0 (the CTC
blank) in final.net's last affine layer, the one before its softmax. A CTC net is peaky: the
blank takes most of every frame, and the window decoder's score of a phrase is the product of
its phones' peaks. Lowering the blank (OFFSET < 0) shares that mass out among the phones, so a
phrase half hidden by other voices keeps its peaks (MANIFEST.md has the figures).
"""
import os
import shutil
import struct
import sys

import numpy as np


def find_output_bias(data):
    """(offset of the float32 bias vector, its length) of the affine layer before <Softmax>."""
    soft = data.rfind(b"<Softmax> ")
    at = data.rfind(b"<AffineTransform> ", 0, soft)
    if soft < 0 or at < 0:
        raise ValueError("no affine layer before a softmax")
    m = data.index(b"FM ", at)
    if data[m + 3] != 4 or data[m + 8] != 4:
        raise ValueError("unexpected matrix header")
    rows, cols = struct.unpack("<i", data[m + 4:m + 8])[0], struct.unpack("<i", data[m + 9:m + 13])[0]
    v = m + 13 + 4 * rows * cols
    if data[v:v + 4] != b"FV \x04" or struct.unpack("<i", data[v + 4:v + 8])[0] != rows:
        raise ValueError("no bias vector of %d values after the weights" % rows)
    if v + 8 + 4 * rows > soft:
        raise ValueError("the bias runs into the softmax")
    return v + 8, rows


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    src, dst, offset = argv[1], argv[2], float(argv[3])
    os.makedirs(dst, exist_ok=True)
    if not os.path.samefile(src, dst):
        for name in os.listdir(src):
            if os.path.isfile(os.path.join(src, name)) and name != "final.net":
                shutil.copy(os.path.join(src, name), dst)
    with open(os.path.join(src, "final.net"), "rb") as f:
        data = bytearray(f.read())
    at, n = find_output_bias(bytes(data))
    bias = np.frombuffer(bytes(data[at:at + 4 * n]), "<f4").copy()
    bias[0] += np.float32(offset)
    data[at:at + 4 * n] = bias.astype("<f4").tobytes()
    with open(os.path.join(dst, "final.net"), "wb") as f:
        f.write(bytes(data))


if __name__ == "__main__":
    main(sys.argv)
