#!/usr/bin/env python3
"""Writes the network-runtime fixtures: binary nets built byte by byte with `struct`, single
layer records, inputs, and the outputs numpy computes for them in double precision.

Binary net (little-endian): u32 layer count, then per layer i32 layer type, i32 matrix type
and the layer record. Matrix blob: u32 rows, u32 cols, the elements column after column
(f32, or i16 followed by f32 range and f32 scale for 16-bit matrices). Bool: one byte.

Files (all little-endian):
  <case>.net / <case>.rec   a whole net / one layer record
  <case>.in                 input: u32 rows, u32 cols, f32 values column after column
  <case>.expect             u32 layer count L, then per layer u32 rows, u32 cols, f64 values
                            column after column: the output of each layer, where layer i
                            reads float32(output of layer i - 1) (layer 0 reads <case>.in)
  product.a, product.b      f32 matrices as in <case>.in; product.c: their A^T B in f64
  block_softmax.dims        the block sizes as a Kaldi binary integer vector

usage: make_ynn_nets.py OUT_DIR
       make_ynn_nets.py --fuzz-seeds DIR   (only the nets, and the hand-written hex net as
                                           bytes: the starting corpus of the net fuzz target)
Deterministic: fixed seeds, the same bytes on every run.
"""
import os
import struct
import sys

import numpy as np

F32 = np.float32

# Layer and matrix type codes of the binary net.
NORMALIZATION, LINEAR, SIGMOID, RELU, LOG_SOFTMAX = 0, 1, 2, 3, 4
EMBEDDING, SOFTMAX, RESCALE, ADD_SHIFT, PURE_RELU = 7, 11, 15, 16, 17
FLOAT, FLOAT16 = 0, 1

# ---- byte forms ----------------------------------------------------------------------------


def b_bool(v):
    return b"\x01" if v else b"\x00"


def blob_f32(m):
    m = np.asarray(m, dtype=F32)
    rows, cols = m.shape
    return struct.pack("<II", rows, cols) + m.T.astype("<f4").tobytes()


def blob_s16(codes, range_, scale):
    rows, cols = codes.shape
    return (struct.pack("<II", rows, cols) + codes.T.astype("<i2").tobytes() +
            struct.pack("<ff", range_, scale))


def int_vector(values):
    return struct.pack("<I", len(values)) + b"".join(struct.pack("<i", v) for v in values)


def matrix_file(m):
    return blob_f32(m)


def expect_file(outputs):
    out = struct.pack("<I", len(outputs))
    for m in outputs:
        m = np.asarray(m, dtype=np.float64)
        out += struct.pack("<II", *m.shape) + m.T.astype("<f8").tobytes()
    return out


# ---- the 16-bit quantiser, as the runtime computes it in single precision ------------------


def round_half_away(x):
    return np.sign(x) * np.floor(np.abs(x) + 0.5)


def quantize16(w, shift):
    w = np.asarray(w, dtype=F32)
    m = F32(np.max(np.abs(w))) if w.size else F32(0)
    range_ = F32(m * F32(2 ** shift))
    scale = F32(range_ / F32(32767.5))
    factor = F32(1) / scale
    codes = np.clip(round_half_away((w * factor).astype(F32).astype(np.float64)), -32768, 32767)
    return codes.astype(np.int16), float(range_), float(scale)


# ---- layers: record bytes and the double-precision forward pass ----------------------------


class Layer:
    def __init__(self, layer_type, matrix_type, record, forward):
        self.layer_type = layer_type
        self.matrix_type = matrix_type
        self.record = record
        self.forward = forward


def affine_forward(w, b):
    w64 = np.asarray(w, dtype=np.float64)
    b64 = np.asarray(b, dtype=np.float64).reshape(-1, 1)
    return lambda x: w64.T @ x + b64


def logsumexp(z):
    m = np.max(z, axis=0, keepdims=True)
    return m + np.log(np.sum(np.exp(z - m), axis=0, keepdims=True))


def activation(kind, z):
    if kind == LINEAR:
        return z
    if kind == SIGMOID:
        return 1.0 / (1.0 + np.exp(-z))
    if kind == RELU:
        return np.maximum(z, 0.0)
    if kind == SOFTMAX:
        return np.exp(z - logsumexp(z))
    raise ValueError(kind)


def affine_layer(kind, w, b, batch=True):
    """Float affine-family layer (affine, sigmoid, ReLU, softmax)."""
    rec = b_bool(batch) + blob_f32(w) + blob_f32(np.reshape(b, (-1, 1)))
    aff = affine_forward(w, b)
    return Layer(kind, FLOAT, rec, lambda x: activation(kind, aff(x)))


def affine_layer16(kind, w, b, shift=4, batch=True):
    """16-bit affine-family layer: the record carries codes; numpy uses their real values."""
    codes, range_, scale = quantize16(w, shift)
    rec = b_bool(batch) + blob_s16(codes, range_, scale) + blob_f32(np.reshape(b, (-1, 1)))
    aff = affine_forward(codes.astype(np.float64) * scale, b)
    if kind == LOG_SOFTMAX:
        return codes, scale, rec, aff
    return Layer(kind, FLOAT16, rec, lambda x: activation(kind, aff(x)))


def log_softmax_tail(aff, prior, real_prob, use_prior):
    prior64 = None if prior is None else np.asarray(prior, dtype=np.float64).reshape(-1, 1)

    def forward(x):
        z = aff(x)
        if real_prob:
            z = z - logsumexp(z)
        if use_prior and prior64 is not None:
            z = z - prior64
        return z

    return forward


def prior_blob(prior):
    return blob_f32(np.zeros((0, 0), dtype=F32) if prior is None else np.reshape(prior, (-1, 1)))


def log_softmax_layer(w, b, prior, real_prob, use_prior):
    rec = (b_bool(True) + blob_f32(w) + blob_f32(np.reshape(b, (-1, 1))) + prior_blob(prior) +
           b_bool(real_prob) + b_bool(use_prior))
    return Layer(LOG_SOFTMAX, FLOAT, rec,
                 log_softmax_tail(affine_forward(w, b), prior, real_prob, use_prior))


def log_softmax_layer16(w, b, prior, real_prob, use_prior):
    _, _, rec, aff = affine_layer16(LOG_SOFTMAX, w, b, shift=2)
    rec += prior_blob(prior) + b_bool(real_prob) + b_bool(use_prior)
    return Layer(LOG_SOFTMAX, FLOAT16, rec, log_softmax_tail(aff, prior, real_prob, use_prior))


def normalization_layer(shift, scale, splice):
    rec = (b_bool(False) + blob_f32(np.reshape(shift, (-1, 1))) +
           blob_f32(np.reshape(scale, (-1, 1))) + int_vector(splice))
    d = len(shift)
    sh = np.asarray(shift, dtype=np.float64).reshape(-1, 1)
    sc = np.asarray(scale, dtype=np.float64).reshape(-1, 1)

    def forward(x):
        y = x.copy()
        y[:d] = (x[:d] - sh) / sc
        return y

    return Layer(NORMALIZATION, FLOAT, rec, forward)


def elementwise_layer(kind, params):
    p = np.asarray(params, dtype=np.float64).reshape(-1, 1)
    rec = b_bool(True) + blob_f32(np.reshape(params, (-1, 1)))
    d = len(params)

    def forward(x):
        y = x.copy()
        y[:d] = p * x[:d] if kind == RESCALE else p + x[:d]
        return y

    return Layer(kind, FLOAT, rec, forward)


def pure_relu_layer(in_dim, out_dim):
    rec = b_bool(True) + struct.pack("<QQ", in_dim, out_dim)
    return Layer(PURE_RELU, FLOAT, rec, lambda x: np.maximum(x, 0.0))


def embedding_layer(table):
    t64 = np.asarray(table, dtype=np.float64)
    rec = b_bool(True) + blob_f32(table)

    def forward(x):
        # The index is x + 0.5 in single precision, truncated; these inputs stay in range.
        idx = np.floor((x[0].astype(F32) + F32(0.5)).astype(np.float64)).astype(int)
        idx = np.where(x[0] + 0.5 <= 0, 0, idx)
        return t64[:, idx]

    return Layer(EMBEDDING, FLOAT, rec, forward)


def net_bytes(layers):
    out = struct.pack("<I", len(layers))
    for layer in layers:
        out += struct.pack("<ii", layer.layer_type, layer.matrix_type) + layer.record
    return out


def run(layers, x):
    outputs = []
    for layer in layers:
        y = layer.forward(np.asarray(x, dtype=F32).astype(np.float64))
        outputs.append(y)
        x = y.astype(F32)
    return outputs


# ---- the cases -----------------------------------------------------------------------------


def rand(rng, *shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(F32)


def cases():
    rng = np.random.default_rng(20240611)
    out = {}

    # A classifier as an nnet1 conversion gives it: transform, sigmoid and ReLU hidden layers,
    # a log-softmax with a prior and real probabilities.
    frames = 11
    x = rand(rng, 6, frames, scale=2.0)
    prior = np.log(rng.dirichlet(np.ones(5))).astype(F32)
    mlp = [
        normalization_layer(rand(rng, 6), (np.abs(rand(rng, 6)) + 0.5).astype(F32), [-2, -1, 0, 1, 2]),
        affine_layer(LINEAR, rand(rng, 6, 10, scale=0.5), rand(rng, 10)),
        affine_layer(SIGMOID, rand(rng, 10, 12), rand(rng, 12)),
        affine_layer(RELU, rand(rng, 12, 8, scale=0.5), rand(rng, 8)),
        log_softmax_layer(rand(rng, 8, 5), rand(rng, 5), prior, True, True),
    ]
    out["float_mlp"] = ("net", mlp, x)

    # Softmax output, and a log-softmax with the defaults (no normalisation, prior subtracted).
    x = rand(rng, 7, 9)
    out["float_softmax"] = ("net", [affine_layer(SOFTMAX, rand(rng, 7, 6, scale=2.0), rand(rng, 6))], x)
    x = rand(rng, 7, 5)
    prior = np.log(rng.dirichlet(np.ones(4))).astype(F32)
    out["float_log_softmax_default"] = (
        "net", [log_softmax_layer(rand(rng, 7, 4), rand(rng, 4), prior, False, True)], x)

    # Element-wise layers with inputs longer than their parameters (the rest passes).
    x = rand(rng, 9, 6, scale=3.0)
    out["float_elementwise"] = ("net", [
        elementwise_layer(RESCALE, rand(rng, 7)),
        elementwise_layer(ADD_SHIFT, rand(rng, 8)),
        pure_relu_layer(9, 9),
    ], x)

    # Embedding lookup: rounding at .5, negative inputs, the last entry.
    x = np.array([[2.4, 2.6, -3.0, 0.0, 5.49, 4.5, 0.49]], dtype=F32)
    out["embedding"] = ("net", [embedding_layer(rand(rng, 3, 6))], x)

    # 16-bit records: the weight codes and scales are part of the file.
    x = rand(rng, 6, 13)
    prior = np.log(rng.dirichlet(np.ones(5))).astype(F32)
    out["q16_mlp"] = ("net", [
        affine_layer16(LINEAR, rand(rng, 6, 9, scale=0.5), rand(rng, 9)),
        affine_layer16(SIGMOID, rand(rng, 9, 7), rand(rng, 7)),
        affine_layer16(RELU, rand(rng, 7, 8), rand(rng, 8)),
        log_softmax_layer16(rand(rng, 8, 5), rand(rng, 5), prior, True, True),
    ], x)

    # Layers the binary net reader does not accept, as single records.
    x = rand(rng, 8, 5)
    x[:, 0] = [3, 4, 0, 0, 0, 0, 0, 0]  # the column (3, 4) gives the norm 5
    pnorm = np.sqrt((x.astype(np.float64) ** 2).reshape(4, 2, 5).sum(axis=1))
    out["pnorm"] = ("rec", struct.pack("<QQQf", 8, 4, 2, 2.0), x, [pnorm])
    x = rand(rng, 5, 4)
    x[:, 1] = 0.0
    x64 = x.astype(np.float64)
    norms = np.sqrt(np.maximum((x64 ** 2).mean(axis=0), 2.0 ** -66))
    out["norm"] = ("rec", struct.pack("<I", 5) + blob_f32(np.zeros((0, 0))), x, [x64 / norms])
    x = rand(rng, 4, 6)
    w, b = rand(rng, 4, 5), rand(rng, 5)
    z = affine_forward(w, b)(x.astype(np.float64))
    blocks = np.vstack([activation(SOFTMAX, z[:2]), activation(SOFTMAX, z[2:])])
    out["block_softmax"] = ("rec", b_bool(True) + blob_f32(w) + blob_f32(b.reshape(-1, 1)), x, [blocks])
    return out


HEX_NET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "am", "data", "tiny_net.hex")


def hex_bytes(path):
    """Bytes of a hex text file; '#' starts a comment."""
    with open(path) as f:
        digits = "".join(line.split("#", 1)[0] for line in f)
    return bytes.fromhex("".join(digits.split()))


def write_fuzz_seeds(seed_dir):
    os.makedirs(seed_dir, exist_ok=True)
    for name, case in sorted(cases().items()):
        if case[0] == "net":
            with open(os.path.join(seed_dir, name), "wb") as f:
                f.write(net_bytes(case[1]))
    with open(os.path.join(seed_dir, "tiny_net"), "wb") as f:
        f.write(hex_bytes(HEX_NET))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--fuzz-seeds":
        write_fuzz_seeds(sys.argv[2])
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_ynn_nets.py OUT_DIR | --fuzz-seeds DIR")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)

    def write(name, data):
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)

    for name, case in sorted(cases().items()):
        if case[0] == "net":
            _, layers, x = case
            write(name + ".net", net_bytes(layers))
            write(name + ".expect", expect_file(run(layers, x)))
        else:
            _, record, x, expected = case
            write(name + ".rec", record)
            write(name + ".expect", expect_file(expected))
        write(name + ".in", matrix_file(x))
    # Kaldi binary integer vector: size byte 4, i32 count, the values.
    write("block_softmax.dims", b"\x04" + struct.pack("<iii", 2, 2, 3))

    # The blocked product: 129 units x 17 frames over an inner dimension of 4097.
    rng = np.random.default_rng(7)
    a = rand(rng, 4097, 129)
    b = rand(rng, 4097, 17)
    write("product.a", matrix_file(a))
    write("product.b", matrix_file(b))
    write("product.c", expect_file([a.astype(np.float64).T @ b.astype(np.float64)]))


if __name__ == "__main__":
    main()
