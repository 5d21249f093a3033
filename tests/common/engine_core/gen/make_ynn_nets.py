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
  <case>.nnet1              the layer as a Kaldi nnet1 component (binary): "<Name> ", output
                            and input dimension as Kaldi ints, then the component's body
  <case>.tf                 the float deep FSMN layer in the TF file form
  <case>.q16layer           the 16-bit "Layer" file form (marker and code included), from the
                            16-bit quantisation of the float weights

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
BLSTM, PBLSTM, LSTM, CFSMN, DEEP_FSMN = 8, 9, 10, 19, 20
CONVOLUTIONAL, MAXPOOLING = 13, 14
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


# ---- Kaldi nnet1 binary building blocks -----------------------------------------------------


def k_token(t):
    return t.encode() + b" "


def k_int(v):
    return b"\x04" + struct.pack("<i", v)


def k_float(v):
    return b"\x04" + struct.pack("<f", v)


def k_matrix(m):
    """Kaldi orientation: rows are output units, written row after row."""
    m = np.asarray(m, dtype=F32)
    return b"FM " + k_int(m.shape[0]) + k_int(m.shape[1]) + m.astype("<f4").tobytes()


def k_vector(v):
    v = np.asarray(v, dtype=F32).reshape(-1)
    return b"FV " + k_int(len(v)) + v.astype("<f4").tobytes()


def k_component(name, out_dim, in_dim, body):
    return k_token("<" + name + ">") + k_int(out_dim) + k_int(in_dim) + body


# ---- the 16-bit quantiser exactly as the runtime's kernel codes a column -------------------


def quantize16_exact(m, shift):
    """Codes of a runtime-oriented float32 matrix (rows x cols), column by column: the first
    floor(rows / 4) * 4 elements add +-0.5 in single precision and truncate, the rest round
    the product half away from zero."""
    m = np.asarray(m, dtype=F32)
    peak = F32(np.max(np.abs(m))) if m.size else F32(0)
    range_ = F32(peak * F32(2 ** shift))
    scale = F32(range_ / F32(32767.5))
    factor = F32(1) / scale if scale != 0 else F32(0)
    v = (m * factor).astype(F32)
    rows = m.shape[0]
    vec = (rows // 4) * 4
    codes = np.zeros(m.shape, dtype=np.int64)
    head = v[:vec]
    pos = np.trunc(np.minimum((np.maximum(head, F32(0)) + F32(0.5)).astype(F32), F32(32767)))
    neg = np.trunc(np.maximum((np.minimum(head, F32(0)) - F32(0.5)).astype(F32), F32(-32768)))
    codes[:vec] = (pos + neg).astype(np.int64)
    tail = v[vec:].astype(np.float64)
    codes[vec:] = np.clip(round_half_away(tail), -32768, 32767).astype(np.int64)
    return codes.astype(np.int16), float(range_), float(scale)


def layer_form_s16(codes):
    rows, cols = codes.shape
    return struct.pack("<ii", rows, cols) + codes.T.astype("<i2").tobytes()


def layer_form_f32(m):
    m = np.asarray(m, dtype=F32)
    return struct.pack("<ii", *m.shape) + m.T.astype("<f4").tobytes()


# ---- recurrent layers: double-precision references -----------------------------------------


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def hard_sigmoid(x):
    return np.minimum(np.maximum(0.2 * x + 0.5, 0.0), 1.0)


def lstm_direction(x, wx, wr, b, peep, frames, wp=None):
    """One direction of the peephole LSTM over the frame indices `frames` from a zero state.
    Kaldi orientation: wx (4C, I), wr (4C, C or P), b (4C), peep (3, C) = pi, pf, po, wp (P, C).
    Returns {frame: output} (r = wp m when projected, else h = m)."""
    c_dim = wx.shape[0] // 4
    wx, wr, b = (np.asarray(a, dtype=np.float64) for a in (wx, wr, b))
    pi, pf, po = (np.asarray(p, dtype=np.float64) for p in peep)
    out_prev = np.zeros(wr.shape[1])
    c = np.zeros(c_dim)
    result = {}
    for t in frames:
        a = wx @ x[:, t] + b + wr @ out_prev
        g = np.tanh(a[:c_dim])
        i = sigmoid(a[c_dim:2 * c_dim] + pi * c)
        f = sigmoid(a[2 * c_dim:3 * c_dim] + pf * c)
        c = np.clip(f * c + i * g, -50.0, 50.0)
        o = sigmoid(a[3 * c_dim:] + po * c)
        m = o * np.tanh(c)
        out_prev = m if wp is None else np.asarray(wp, dtype=np.float64) @ m
        result[t] = out_prev
    return result


def blstm_reference(x, fw, bw, latency_shift=None):
    """Output of one block from zero state: forward rows then backward rows. With
    latency_shift S the forward direction covers frames 0..S-1 only (the rest are 0)."""
    frames = x.shape[1]
    fw_frames = range(frames if latency_shift is None else min(latency_shift, frames))
    def direction(p, order):
        return lstm_direction(x, p[0], p[1], p[2], p[3], order, p[4] if len(p) > 4 else None)

    fwd = direction(fw, fw_frames)
    rows = len(next(iter(fwd.values())))
    out = np.zeros((rows * (2 if bw is not None else 1), frames))
    for t, v in fwd.items():
        out[:rows, t] = v
    if bw is not None:
        for t, v in direction(bw, range(frames - 1, -1, -1)).items():
            out[rows:, t] = v
    return out


def lstm_params(rng, in_dim, cells, proj=None, scale=0.7):
    """(wx, wr, b, peep[, wp]) in Kaldi orientation."""
    rec = cells if proj is None else proj
    params = [rand(rng, 4 * cells, in_dim, scale=scale), rand(rng, 4 * cells, rec, scale=scale),
              rand(rng, 4 * cells, scale=0.5), rand(rng, 3, cells, scale=0.5)]
    if proj is not None:
        params.append(rand(rng, proj, cells, scale=scale))
    return params


def blob_w16(m):
    """A weight matrix as a 16-bit blob (shift 0): the 16-bit records of the fuzz seeds."""
    m = np.asarray(m, dtype=F32)
    if m.size == 0:
        return blob_s16(np.zeros(m.shape, dtype=np.int16), 0.0, 0.0)
    codes, range_, scale = quantize16(m, 0)
    return blob_s16(codes, range_, scale)


def blstm_layer(fw, bw, wblob=blob_f32, mtype=FLOAT):
    """BLSTM record (bidirectional when bw is given; weights through wblob) and its float
    reference."""
    cells = fw[0].shape[0] // 4
    empty = np.zeros((0, 0), dtype=F32)

    def rt(m):  # Kaldi orientation -> runtime
        return empty if m is None else np.asarray(m, dtype=F32).T

    bwp = bw if bw is not None else [None] * 4
    rec = (b_bool(False) + wblob(rt(fw[0])) + wblob(rt(bwp[0])) + wblob(rt(fw[1])) +
           wblob(rt(bwp[1])) + blob_f32(fw[2].reshape(-1, 1)) +
           blob_f32(empty if bw is None else bw[2].reshape(-1, 1)) + blob_f32(fw[3].T) +
           blob_f32(empty if bw is None else bw[3].T) + b_bool(bw is not None) +
           struct.pack("<Q", cells))
    return Layer(BLSTM, mtype, rec, lambda x: blstm_reference(x, fw, bw))


def blstm_kaldi_body(fw, bw):
    body = k_token("<LearnRateCoef>") + k_float(1.0) + k_token("<ClipGradient>") + k_float(5.0)
    for p in (fw, bw) if bw is not None else (fw,):
        body += (k_matrix(p[0]) + k_matrix(p[1]) + k_vector(p[2]) + k_vector(p[3][0]) +
                 k_vector(p[3][1]) + k_vector(p[3][2]))
    return body


def blstm_q16_form(fw, bw):
    """The 16-bit "Layer" form (code 6) of the float layer's shift-0 quantisation."""
    cells = fw[0].shape[0] // 4
    qi, ri, si = quantize16_exact(fw[0].T, 0)
    qr, rr, sr = quantize16_exact(fw[1].T, 0)
    out = (b"Layer" + struct.pack("<iii", 6, 0, cells) + struct.pack("<ffff", ri, si, rr, sr) +
           layer_form_s16(qi) + layer_form_s16(qr) + layer_form_f32(fw[2].reshape(-1, 1)) +
           layer_form_f32(fw[3].T) + struct.pack("<i", 1 if bw is not None else 0))
    if bw is not None:
        bqi, bri, bsi = quantize16_exact(bw[0].T, 0)
        bqr, brr, bsr = quantize16_exact(bw[1].T, 0)
        out += (struct.pack("<ffff", bri, bsi, brr, bsr) + layer_form_s16(bqi) +
                layer_form_s16(bqr) + layer_form_f32(bw[2].reshape(-1, 1)) +
                layer_form_f32(bw[3].T))
    return out


def pblstm_layer(fw, bw, wblob=blob_f32, mtype=FLOAT):
    cells = fw[0].shape[0] // 4
    proj = fw[4].shape[0]
    rec = b_bool(False)
    for k in (0, 4, 1):  # input, projection, recurrent; forward then backward
        rec += wblob(fw[k].T) + wblob(bw[k].T)
    rec += (blob_f32(fw[2].reshape(-1, 1)) + blob_f32(bw[2].reshape(-1, 1)) + blob_f32(fw[3].T) +
            blob_f32(bw[3].T) + b_bool(True) + struct.pack("<QQ", cells, proj))

    return Layer(PBLSTM, mtype, rec, lambda x: blstm_reference(x, fw, bw))


def pblstm_kaldi_body(fw, bw):
    body = k_token("<CellDim>") + k_int(fw[0].shape[0] // 4) + k_token("<ClipGradient>") + k_float(5.0)
    for p in (fw, bw):
        body += (k_matrix(p[0]) + k_matrix(p[1]) + k_vector(p[2]) + k_vector(p[3][0]) +
                 k_vector(p[3][1]) + k_vector(p[3][2]) + k_matrix(p[4]))
    return body


def lstm_layer(wx, wr, b):
    cells = wx.shape[0] // 4
    rec = (b_bool(False) + blob_f32(wx.T) + blob_f32(wr.T) + blob_f32(b.reshape(-1, 1)) +
           struct.pack("<QQ", cells, 7))
    w64, r64, b64 = (np.asarray(a, dtype=np.float64) for a in (wx, wr, b))

    def forward(x):
        h = np.zeros(cells)
        c = np.zeros(cells)
        out = np.zeros((cells, x.shape[1]))
        for t in range(x.shape[1]):
            a = w64 @ x[:, t] + b64 + r64 @ h
            f = hard_sigmoid(a[2 * cells:3 * cells])
            i = hard_sigmoid(a[cells:2 * cells])
            g = np.tanh(a[:cells])
            c = np.clip(f * c + i * g, -50.0, 50.0)
            h = hard_sigmoid(a[3 * cells:]) * np.tanh(c)
            out[:, t] = h
        return out

    return Layer(LSTM, FLOAT, rec, forward)


# ---- FSMN layers -----------------------------------------------------------------------------


def fsmn_memory(p, left, right, l_stride, r_stride):
    """p + the memory taps over the whole stream (taps outside it contribute nothing). left
    (l_order, d) and right (r_order, d) in Kaldi orientation: row j is tap j."""
    left = np.asarray(left, dtype=np.float64)
    right = np.asarray(right, dtype=np.float64)
    n = p.shape[1]
    out = p.copy()
    for i in range(n):
        for j in range(left.shape[0]):
            m = i - j * l_stride
            if m >= 0:
                out[:, i] += left[j] * p[:, m]
        for j in range(1, right.shape[0] + 1):
            m = i + j * r_stride
            if m < n:
                out[:, i] += right[j - 1] * p[:, m]
    return out


def fsmn_options(l_order, r_order, l_stride, r_stride, hid=None):
    body = b"" if hid is None else k_token("<HidSize>") + k_int(hid)
    for name, v in (("<LOrder>", l_order), ("<ROrder>", r_order), ("<LStride>", l_stride),
                    ("<RStride>", r_stride)):
        body += k_token(name) + k_int(v)
    return body


def filter_blob(taps, dim, wblob=blob_f32):
    taps = np.asarray(taps, dtype=F32)
    return wblob(taps.T if taps.size else np.zeros((0, 0), dtype=F32))


class Fsmn:
    """A float CFSMN (deep=False) or deep CFSMN layer with every form this suite needs."""

    def __init__(self, rng, dim, l_order, r_order, l_stride, r_stride, hid=None, in_dim=None):
        self.dim, self.hid = dim, hid
        self.orders = (l_order, r_order, l_stride, r_stride)
        self.left = rand(rng, l_order, dim, scale=0.4)
        self.right = rand(rng, r_order, dim, scale=0.4)
        if hid is not None:
            self.in_dim = in_dim or dim
            self.project = rand(rng, hid, self.in_dim, scale=0.6)  # Kaldi (hid, in)
            self.bias = rand(rng, hid, scale=0.3)
            self.linearity = rand(rng, dim, hid, scale=0.5)  # Kaldi (proj, hid)

    def forward(self, x):
        l_order, r_order, l_stride, r_stride = self.orders
        if self.hid is None:
            return fsmn_memory(x, self.left, self.right, l_stride, r_stride)
        hidden = np.maximum(self.project.astype(np.float64) @ x + self.bias.reshape(-1, 1), 0.0)
        p = self.linearity.astype(np.float64) @ hidden
        return fsmn_memory(p, self.left, self.right, l_stride, r_stride) + x[:self.dim]

    def layer(self, wblob=blob_f32, mtype=FLOAT):
        sizes = struct.pack("<QQQQ", *self.orders)
        rec = (b_bool(False) + filter_blob(self.left, self.dim, wblob) +
               filter_blob(self.right, self.dim, wblob))
        if self.hid is None:
            rec += sizes + struct.pack("<Q", self.dim)
            return Layer(CFSMN, mtype, rec, self.forward)
        rec += (wblob(self.linearity.T) + blob_f32(self.bias.reshape(-1, 1)) +
                wblob(self.project.T) + sizes + struct.pack("<QQ", self.hid, self.dim))
        return Layer(DEEP_FSMN, mtype, rec, self.forward)

    def kaldi_component(self):
        l_order, r_order, l_stride, r_stride = self.orders
        body = fsmn_options(l_order, r_order, l_stride, r_stride, self.hid) + k_matrix(self.left)
        if r_order:
            body += k_matrix(self.right)
        if self.hid is None:
            return k_component("Fsmn", self.dim, self.dim, body)
        body += k_matrix(self.linearity) + k_matrix(self.project) + k_vector(self.bias)
        return k_component("DeepFsmn", self.dim, self.in_dim, body)

    def tf_form(self):
        """Deep layer only: the TF file form."""
        return (struct.pack("<IIII", *self.orders) + layer_form_f32(self.left.T) +
                layer_form_f32(self.right.T) + layer_form_f32(self.linearity.T) +
                layer_form_f32(self.project.T) + layer_form_f32(self.bias.reshape(-1, 1)) +
                b"TFLayerEnd")

    def q16_form(self):
        """The 16-bit "Layer" form of the shift-3 quantisation (code 4, or 5 for deep)."""
        l_order, r_order, l_stride, r_stride = self.orders
        ql = quantize16_exact(self.left.T, 3)
        qr = quantize16_exact(self.right.T if r_order else np.zeros((0, 0), dtype=F32), 3)
        if self.hid is None:
            out = (b"Layer" + struct.pack("<ii", 4, 0) + struct.pack("<ffff", ql[1], ql[2], qr[1], qr[2]) +
                   struct.pack("<iiiii", l_order, r_order, l_stride, r_stride, self.dim) +
                   layer_form_s16(ql[0]))
            return out + (layer_form_s16(qr[0]) if r_order else b"")
        qlin = quantize16_exact(self.linearity.T, 3)
        qpro = quantize16_exact(self.project.T, 3)
        out = b"Layer" + struct.pack("<ii", 5, 0)
        for q in (ql, qr, qlin, qpro):
            out += struct.pack("<ff", q[1], q[2])
        out += struct.pack("<iiiiii", self.hid, l_order, r_order, l_stride, r_stride, self.dim)
        out += layer_form_s16(ql[0]) + (layer_form_s16(qr[0]) if r_order else b"")
        return (out + layer_form_s16(qlin[0]) + layer_form_s16(qpro[0]) +
                layer_form_f32(self.bias.reshape(-1, 1)))



# ---- convolutional layers ------------------------------------------------------------------


def conv_reference(filters, bias, pdim, pstep, pstride):
    """Kaldi filters (num_filters x filter_dim). Output of a frame is patch-major."""
    f64 = np.asarray(filters, dtype=np.float64)
    b64 = np.asarray(bias, dtype=np.float64)

    def forward(x):
        in_dim, frames = x.shape
        blocks = in_dim // pstride
        patches = 1 + (pstride - pdim) // pstep
        nf = f64.shape[0]
        y = np.zeros((patches * nf, frames))
        for t in range(frames):
            for p in range(patches):
                patch = np.concatenate([x[p * pstep + b * pstride:p * pstep + b * pstride + pdim, t]
                                        for b in range(blocks)])
                y[p * nf:(p + 1) * nf, t] = f64 @ patch + b64
        return y
    return forward


def conv_layer(filters, bias, in_dim, pdim, pstep, pstride):
    nf = filters.shape[0]
    out_dim = (1 + (pstride - pdim) // pstep) * nf
    rec = (b_bool(False) + blob_f32(np.asarray(filters, dtype=F32).T) +
           blob_f32(np.reshape(bias, (-1, 1))) +
           struct.pack("<QQQQQ", in_dim, out_dim, pdim, pstep, pstride))
    return Layer(CONVOLUTIONAL, FLOAT, rec, conv_reference(filters, bias, pdim, pstep, pstride))


def conv_kaldi_component(filters, bias, in_dim, pdim, pstep, pstride):
    out_dim = (1 + (pstride - pdim) // pstep) * filters.shape[0]
    body = (k_token("<PatchDim>") + k_int(pdim) + k_token("<PatchStep>") + k_int(pstep) +
            k_token("<PatchStride>") + k_int(pstride) + k_token("<LearnRateCoef>") + k_float(1.0) +
            k_token("<BiasLearnRateCoef>") + k_float(1.0) + k_token("<MaxNorm>") + k_float(0.0) +
            k_token("<Filters>") + k_matrix(filters) + k_token("<Bias>") + k_vector(bias))
    return k_component("ConvolutionalComponent", out_dim, in_dim, body)


def maxpool_reference(in_dim, size, step, stride):
    def forward(x):
        positions = in_dim // stride
        pools = (positions - size) // step + 1
        y = np.zeros((pools * stride, x.shape[1]))
        for q in range(pools):
            for k in range(stride):
                rows = [(q * step + s_) * stride + k for s_ in range(size)]
                y[q * stride + k] = np.max(x[rows], axis=0)
        return y
    return forward


def maxpool_layer(in_dim, size, step, stride):
    out_dim = ((in_dim // stride - size) // step + 1) * stride
    rec = b_bool(False) + struct.pack("<QQQQQ", in_dim, out_dim, size, step, stride)
    return Layer(MAXPOOLING, FLOAT, rec, maxpool_reference(in_dim, size, step, stride))


def maxpool_kaldi_component(in_dim, size, step, stride):
    out_dim = ((in_dim // stride - size) // step + 1) * stride
    body = (k_token("<PoolSize>") + k_int(size) + k_token("<PoolStep>") + k_int(step) +
            k_token("<PoolStride>") + k_int(stride))
    return k_component("MaxPoolingComponent", out_dim, in_dim, body)


def multiconv_kaldi_component(groups):
    """groups: list of (taps, bias); taps has shape (kernels, K, C): tap j of kernel r."""
    c_dim = groups[0][0].shape[2]
    units = sum(g[0].shape[0] for g in groups)
    body = k_token("<BatchNum>") + k_int(len(groups))
    for taps, bias in groups:
        r, k, c = taps.shape
        body += k_token("<KernelSize>") + k_int(k) + k_token("<ConstSize>") + k_int(c)
        body += k_matrix(np.asarray(taps, dtype=F32).reshape(r, k * c)) + k_vector(bias)
    return k_component("MultiConvolution1d", units, c_dim, body)


def multiconv_reference(groups, x):
    """c[t] = sum_u tap_u . x[:, t - u] (zero outside), t < T + K - 1; tanh(bias + max c)."""
    x64 = np.asarray(x, dtype=np.float64)
    frames = x64.shape[1]
    out = []
    for taps, bias in groups:
        t64 = np.asarray(taps, dtype=np.float64)
        k = t64.shape[1]
        for r in range(t64.shape[0]):
            c = [sum(t64[r, u] @ x64[:, t - u] for u in range(k) if 0 <= t - u < frames)
                 for t in range(frames + k - 1)]
            out.append(np.tanh(float(bias[r]) + max(c)))
    return np.array(out).reshape(-1, 1)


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

    # Recurrent layers with C = 2 cells (and P = 2 projected outputs) over a 12-frame block,
    # started from zero state. Nets carry the extras named in the fourth element.
    rng = np.random.default_rng(20240927)
    x = rand(rng, 3, 12, scale=1.5)
    x64 = x.astype(np.float64)
    fw, bw = lstm_params(rng, 3, 2), lstm_params(rng, 3, 2)
    out["blstm"] = ("net", [blstm_layer(fw, bw)], x, {
        "blstm.nnet1": k_component("BLstmStreams", 4, 3, blstm_kaldi_body(fw, bw)),
        "blstm.q16layer": blstm_q16_form(fw, bw),
        # The same weights latency-controlled with a window shift of 5.
        "blstm_lc.nnet1": k_component("LcCscBLstmStreamsFA", 4, 3, blstm_kaldi_body(fw, bw)),
        "blstm_lc.expect": expect_file([blstm_reference(x64, fw, bw, latency_shift=5)]),
    })
    ufw = lstm_params(rng, 3, 2)
    out["blstm_uni"] = ("net", [blstm_layer(ufw, None)], x, {
        "blstm_uni.nnet1": k_component("LstmStreams", 2, 3, blstm_kaldi_body(ufw, None)),
        "blstm_uni.q16layer": blstm_q16_form(ufw, None),
    })
    pfw, pbw = lstm_params(rng, 3, 2, proj=2), lstm_params(rng, 3, 2, proj=2)
    out["pblstm"] = ("net", [pblstm_layer(pfw, pbw)], x, {
        "pblstm.nnet1": k_component("ProjectedBLstmStreams", 4, 3, pblstm_kaldi_body(pfw, pbw)),
    })
    lw = lstm_params(rng, 3, 2)
    out["lstm"] = ("net", [lstm_layer(lw[0], lw[1], lw[2])], x, {})

    # FSMN layers over a 20-frame stream in one window.
    x = rand(rng, 4, 20)
    cfsmn = Fsmn(rng, 4, 3, 2, 2, 3)
    out["cfsmn"] = ("net", [cfsmn.layer()], x, {
        "cfsmn.nnet1": cfsmn.kaldi_component(), "cfsmn.q16layer": cfsmn.q16_form()})
    x = rand(rng, 3, 20)
    deep = Fsmn(rng, 3, 3, 1, 1, 2, hid=5)
    out["deep_fsmn"] = ("net", [deep.layer()], x, {
        "deep_fsmn.nnet1": deep.kaldi_component(), "deep_fsmn.tf": deep.tf_form(),
        "deep_fsmn.q16layer": deep.q16_form()})

    # An FSMN acoustic model for the scorer: affine, CFSMN (right context 2 x 3), deep CFSMN
    # (right context 1), log-softmax with a prior; 40 frames of 6 features.
    x = rand(rng, 6, 40, scale=1.5)
    prior = np.log(rng.dirichlet(np.ones(5))).astype(F32)
    out["fsmn_am"] = ("net", [
        affine_layer(LINEAR, rand(rng, 6, 4, scale=0.6), rand(rng, 4)),
        Fsmn(rng, 4, 4, 2, 1, 3).layer(),
        Fsmn(rng, 4, 3, 1, 2, 1, hid=8).layer(),
        log_softmax_layer(rand(rng, 4, 5), rand(rng, 5), prior, False, True),
    ], x, {})

    # Convolution along the features: 24 inputs in 3 blocks of 8, patches of 3 one apart, 4
    # filters (24 outputs), then max-pooling of 3 patch positions 3 apart over 4 filters.
    rng = np.random.default_rng(20250301)
    x = rand(rng, 24, 7)
    filters, fbias = rand(rng, 4, 9, scale=0.6), rand(rng, 4)
    out["conv"] = ("net", [conv_layer(filters, fbias, 24, 3, 1, 8), maxpool_layer(24, 3, 3, 4)], x, {
        "conv.nnet1": conv_kaldi_component(filters, fbias, 24, 3, 1, 8),
        "maxpool.nnet1": maxpool_kaldi_component(24, 3, 3, 4),
    })

    # Multi-convolution along time: two groups (K = 3 with 2 kernels, K = 2 with 3 kernels)
    # over 5 frames of 4 features, and one kernel of width 3 over a single frame.
    x = rand(rng, 4, 5)
    groups = [(rand(rng, 2, 3, 4, scale=0.3), rand(rng, 2, scale=0.3)),
              (rand(rng, 3, 2, 4, scale=0.3), rand(rng, 3, scale=0.3))]
    out["multiconv"] = ("kaldi", multiconv_kaldi_component(groups), x,
                        [multiconv_reference(groups, x)])
    x = rand(rng, 4, 1)
    groups = [(rand(rng, 1, 3, 4, scale=0.5), rand(rng, 1, scale=0.5))]
    out["multiconv_t1"] = ("kaldi", multiconv_kaldi_component(groups), x,
                           [multiconv_reference(groups, x)])
    return out


HEX_NET = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "am", "data", "tiny_net.hex")


def hex_bytes(path):
    """Bytes of a hex text file; '#' starts a comment."""
    with open(path) as f:
        digits = "".join(line.split("#", 1)[0] for line in f)
    return bytes.fromhex("".join(digits.split()))


def q16_seed_nets():
    """Small nets of 16-bit recurrent and FSMN records (fuzz seeds only)."""
    rng = np.random.default_rng(20241213)
    fw, bw = lstm_params(rng, 3, 2), lstm_params(rng, 3, 2)
    pfw, pbw = lstm_params(rng, 3, 2, proj=2), lstm_params(rng, 3, 2, proj=2)
    cfsmn = Fsmn(rng, 4, 3, 2, 2, 3)
    deep = Fsmn(rng, 4, 3, 1, 1, 2, hid=5)
    prior = np.log(rng.dirichlet(np.ones(5))).astype(F32)
    return {
        "q16_blstm": [blstm_layer(fw, bw, blob_w16, FLOAT16)],
        "q16_blstm_uni": [blstm_layer(fw, None, blob_w16, FLOAT16)],
        "q16_pblstm": [pblstm_layer(pfw, pbw, blob_w16, FLOAT16)],
        "q16_fsmn_am": [
            affine_layer16(LINEAR, rand(rng, 6, 4, scale=0.6), rand(rng, 4)),
            cfsmn.layer(blob_w16, FLOAT16),
            deep.layer(blob_w16, FLOAT16),
            log_softmax_layer16(rand(rng, 4, 5), rand(rng, 5), prior, False, True),
        ],
    }


def write_fuzz_seeds(seed_dir):
    os.makedirs(seed_dir, exist_ok=True)
    nets = {name: case[1] for name, case in cases().items() if case[0] == "net"}
    nets.update(q16_seed_nets())
    for name, layers in sorted(nets.items()):
        with open(os.path.join(seed_dir, name), "wb") as f:
            f.write(net_bytes(layers))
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
            layers, x = case[1], case[2]
            write(name + ".net", net_bytes(layers))
            write(name + ".expect", expect_file(run(layers, x)))
            for extra, data in (case[3] if len(case) > 3 else {}).items():
                write(extra, data)
        elif case[0] == "kaldi":
            _, component, x, expected = case
            write(name + ".nnet1", component)
            write(name + ".expect", expect_file(expected))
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
