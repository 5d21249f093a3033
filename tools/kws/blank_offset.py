#!/usr/bin/env python3
"""Lowers (or raises) the blank's logit in a keyword phone model's output layer.

  blank_offset.py IN_DIR OUT_DIR OFFSET

Copies the model files of IN_DIR to OUT_DIR (which may be IN_DIR) and adds OFFSET to the bias
of pdf 0 (the CTC blank) in final.net's last affine layer, the one before its softmax. A CTC
net is peaky: the blank takes most of every frame, and the window decoder's score of a phrase
is the product of its phones' peaks. Lowering the blank (OFFSET < 0) shares that mass out
among the phones, so a phrase half hidden by other voices keeps its peaks (MANIFEST.md has
the figures).
"""
import os
import shutil
import sys

import numpy as np

import nnet1


def output_bias(data):
    """(byte offset of the float32 bias vector, its length) of the affine layer before the
    net's last softmax."""
    comps = nnet1.parse(data)
    names = [c[0] for c in comps]
    if "Softmax" not in names:
        raise ValueError("no softmax")
    last = len(names) - 1 - names[::-1].index("Softmax")
    if last == 0 or names[last - 1] != "AffineTransform" or len(comps[last - 1][2]) != 2:
        raise ValueError("no affine layer with a bias before the softmax")
    _, _, (weights, bias), (_, at) = comps[last - 1]
    if len(bias) != weights.shape[0]:
        raise ValueError("a bias of %d values for %d outputs" % (len(bias), weights.shape[0]))
    return at, len(bias)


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
    at, n = output_bias(bytes(data))
    bias = np.frombuffer(bytes(data[at:at + 4 * n]), "<f4").copy()
    bias[0] += np.float32(offset)
    data[at:at + 4 * n] = bias.astype("<f4").tobytes()
    with open(os.path.join(dst, "final.net"), "wb") as f:
        f.write(bytes(data))


if __name__ == "__main__":
    main(sys.argv)
