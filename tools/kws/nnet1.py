"""Reads the binary Kaldi nnet1 files the keyword trainer exports (no torch needed)."""
import struct

import numpy as np

# The options export writes inside components, with their value types.
OPTIONS = {"<LearnRateCoef>": "f", "<BiasLearnRateCoef>": "f", "<MaxNorm>": "f",
           "<HidSize>": "i", "<LOrder>": "i", "<ROrder>": "i", "<LStride>": "i",
           "<RStride>": "i"}


def parse(data):
    """The components of nnet1 bytes: [(name, {option: value}, [matrices and vectors in file
    order], [the byte offset of each one's float32 values])]."""
    at = 2 if data.startswith(b"\x00B") else 0
    comps = []

    def word():
        nonlocal at
        end = data.index(b" ", at)
        w = data[at:end].decode()
        at = end + 1
        return w

    def num(code):
        nonlocal at
        if at >= len(data) or data[at] != 4:
            raise ValueError("nnet1: a 4-byte value expected at %d" % at)
        v = struct.unpack("<" + code, data[at + 1:at + 5])[0]
        at += 5
        return v

    if word() != "<Nnet>":
        raise ValueError("nnet1: no <Nnet>")
    while True:
        name = word()
        if name == "</Nnet>":
            return comps
        num("i"), num("i")  # output and input dimensions
        opts, arrays, offsets = {}, [], []
        while True:
            if data.startswith(b"FM ", at):
                at += 3
                rows, cols = num("i"), num("i")
                offsets.append(at)
                arrays.append(np.frombuffer(data, "<f4", rows * cols, at).reshape(rows, cols))
                at += 4 * rows * cols
            elif data.startswith(b"FV ", at):
                at += 3
                n = num("i")
                offsets.append(at)
                arrays.append(np.frombuffer(data, "<f4", n, at))
                at += 4 * n
            elif data.startswith(b"<", at):
                key = data[at:data.index(b" ", at)].decode()
                if key not in OPTIONS:
                    break  # the next component
                word()
                opts[key] = num(OPTIONS[key])
            else:
                raise ValueError("nnet1: unexpected bytes at %d" % at)
        comps.append((name[1:-1], opts, arrays, offsets))


def read(path):
    with open(path, "rb") as f:
        return parse(f.read())
