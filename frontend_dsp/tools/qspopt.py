#!/usr/bin/env python3
"""QspOpt network model files: writer, independent reader, random and bias-only models, and a
numpy reference forward that rounds activations to i16dq between layers as the runtime does.

Importable (the voice activity model generator reuses the writer and the reference forward):

    import qspopt
    m = qspopt.Model('name', in_dim=240, layers=[qspopt.fc(w1, b1, 'relu', 'int8'), ...])
    data = qspopt.write(m)               # bytes, deterministic
    m2 = qspopt.read(data)               # independent parser (struct only)
    y = qspopt.Reference(m).run(x)       # x: frames x in_dim float32 -> frames x out_dim

int8 layers: each row gets a shift r so that 127 / 2^r covers its largest weight; the float
bias stays float32 in the file and the loader turns it into round(b * 2^(r + 15)) (half away
from zero) as an int32. A bias that would not fit 32 bits rejects the model, so the writer
lowers the row's shift until it fits (and raises when even that fails).

Command line:
    qspopt.py random OUT --seed S [--int32]     a model using every layer kind
    qspopt.py float-only OUT --seed S           kind-32 model (no quantisation bytes)
    qspopt.py bias OUT --in-dim D --out-dim N --value V [--tail TEXT]
    qspopt.py seeds DIR                         small models of every kind (fuzzing seeds)
    qspopt.py broken DIR                        malformed models the loader must refuse
    qspopt.py testset DIR                       random_1/2.bin, float_only.bin, one_frame_fsmn.bin, broken/
    qspopt.py info MODEL [OUT]                  name, kinds, dimensions and tail as one line
    qspopt.py forward MODEL IN OUT --frames F [--streams S] [--int32-q Q]
        IN: float32 (or int32 with --int32-q) frames x streams x in_dim; OUT: float64 values
        of every output vector, preceded by an int32 count of output frames.
"""
import argparse
import math
import os
import struct
import sys
from dataclasses import dataclass, field

import numpy as np

KIND_SAVE, KIND_ADD, KIND_FSMN, KIND_PRIOR = 13, 14, 12, 15
NO_QUANT_KIND = 32
WTYPES = ('int8', 'f32', 'f16')
ACTS = ('none', 'relu', 'sigmoid')


def fc_kind(wtype, act, bias):
    base = WTYPES.index(wtype)
    if not bias:
        if act != 'none':
            raise ValueError('layers without bias have no activation')
        return base + 3
    return base + 3 * (0, 2, 3)[ACTS.index(act)]


def kind_info(kind):
    """(weight type, activation, has bias) of a full-connection kind."""
    if kind <= 5:
        return WTYPES[kind % 3], 'none', kind <= 2
    return WTYPES[(kind - 6) % 3], ('relu' if kind <= 8 else 'sigmoid'), True


@dataclass
class Layer:
    kind: int
    din: int
    dout: int
    weights: np.ndarray = None   # (dout, din) int8 / float16 / float32 as stored
    shifts: np.ndarray = None    # int8 row shifts (int8 kinds)
    bias: np.ndarray = None      # float32 (dout)
    fsmn: tuple = None           # (left stride, left order, right stride, right order)
    coeffs: np.ndarray = None    # int16 (left + right order, dout)
    coef_shift: int = 0
    out_shift: int = 0
    prior: np.ndarray = None     # int16 (din)
    prior_q: int = 0


@dataclass
class Model:
    name: str
    in_dim: int = 0
    layers: list = field(default_factory=list)
    kind: int = 0
    mean: np.ndarray = None      # int32 (in_dim): added to the input (value m / 2^mean_q)
    mean_q: int = 0
    scale: np.ndarray = None     # int32 (in_dim): multiplied (value s / 2^scale_shift)
    scale_shift: int = 0
    frontend: bytes = None       # raw front-end block (skipped by the loader)
    has_net: bool = True
    tail: bytes = b''            # appended after the model (e.g. b':1.0,0.5\n')

    def dims(self):
        return [self.in_dim] + [l.dout for l in self.layers]


# ---- layer builders ----

def round_half_away(v):
    """C round()/llround() of a double."""
    f = math.floor(v)
    d = v - f
    if d > 0.5 or (d == 0.5 and v > 0):
        return f + 1
    return f


def bias_i32(b, shift):
    """The loader's int32 bias of an int8 row, or None when it does not fit."""
    v = float(np.float32(b)) * 2.0 ** (int(shift) + 15)
    if not (-2147483648.5 < v < 2147483647.5):
        return None
    return int(round_half_away(v))


def quantize_rows(w, b):
    """int8 rows with one shift each (127 / 2^shift covers the row's largest weight); the shift
    is lowered until the row's bias fits the loader's int32."""
    w = np.asarray(w, dtype=np.float64)
    dout, _ = w.shape
    shifts = np.zeros(dout, dtype=np.int8)
    w8 = np.zeros(w.shape, dtype=np.int8)
    for i in range(dout):
        mx = float(np.max(np.abs(w[i]))) if w.shape[1] else 0.0
        r = int(math.floor(math.log2(127.0 / mx))) if mx > 0 else 15
        r = max(-20, min(40, r))
        if b is not None:
            while r > -20 and bias_i32(b[i], r) is None:
                r -= 1
            if bias_i32(b[i], r) is None:
                raise ValueError('bias %g of row %d does not fit 32 bits' % (b[i], i))
        shifts[i] = r
        w8[i] = np.clip(np.round(w[i] * 2.0 ** r), -127, 127).astype(np.int8)
    return w8, shifts


def fc(w, b=None, act='none', wtype='f32'):
    """A full-connection layer from float weights (dout, din) and bias (dout) or None."""
    w = np.asarray(w, dtype=np.float32)
    dout, din = w.shape
    bias = None if b is None else np.asarray(b, dtype=np.float32).reshape(dout)
    kind = fc_kind(wtype, act, bias is not None)
    if wtype == 'int8':
        w8, shifts = quantize_rows(w, bias)
        return Layer(kind, din, dout, weights=w8, shifts=shifts, bias=bias)
    if wtype == 'f16':
        return Layer(kind, din, dout, weights=w.astype(np.float16), bias=bias)
    return Layer(kind, din, dout, weights=w, bias=bias)


def fsmn(dim, coeffs, left_order, left_stride=1, right_order=0, right_stride=1):
    """FSMN memory block: coeffs (left + right order, dim) floats, left taps first (tap w uses the
    frame left_stride * (left_order - w) - 1 before the centre, right tap k the frame
    k * right_stride after it); output = centre + sum of taps."""
    c = np.asarray(coeffs, dtype=np.float64).reshape(left_order + right_order, dim)
    mx = float(np.max(np.abs(c))) if c.size else 0.0
    out_shift = max(0, min(31, int(math.floor(math.log2(32767.0 / mx))) if mx > 0 else 15))
    coef_shift = max(0, out_shift - 8)
    ci = np.clip(np.round(c * 2.0 ** out_shift), -32768, 32767).astype(np.int16)
    return Layer(KIND_FSMN, dim, dim, fsmn=(left_stride, left_order, right_stride, right_order),
                 coeffs=ci, coef_shift=coef_shift, out_shift=out_shift)


def prior(p):
    p = np.asarray(p, dtype=np.float64)
    mx = float(np.max(np.abs(p))) if p.size else 0.0
    q = max(0, min(31, int(math.floor(math.log2(32767.0 / mx))) if mx > 0 else 15))
    return Layer(KIND_PRIOR, len(p), len(p), prior=np.round(p * 2.0 ** q).astype(np.int16),
                 prior_q=q)


def save(dim):
    return Layer(KIND_SAVE, dim, dim)


def add(dim):
    return Layer(KIND_ADD, dim, dim)


# ---- writer ----

def _i(v):
    return struct.pack('<i', int(v))


def _counted(values):
    values = list(values)
    return _i(len(values)) + b''.join(_i(v) for v in values)


def _sized(elem, data):
    if data is None or len(data) == 0:
        return _i(0)
    assert len(data) % elem == 0
    return _i(elem) + _i(len(data) // elem) + data


def write(model):
    """The model file as bytes."""
    name = model.name.encode()
    if len(name) > 127:
        raise ValueError('name longer than 127 bytes')
    out = [_i(len(name)), name, _i(model.kind), _i(1 if model.frontend is not None else 0),
           _i(1 if model.has_net else 0)]
    if model.frontend is not None:
        out.append(model.frontend)
    if model.has_net:
        out += [_i(model.in_dim), _i(len(model.layers))]
        if model.mean is not None:
            out.append(_sized(4, np.asarray(model.mean, '<i4').tobytes()))
        else:
            out.append(_i(0))
        out.append(_i(model.mean_q))
        if model.scale is not None:
            out.append(_sized(4, np.asarray(model.scale, '<i4').tobytes()))
        else:
            out.append(_i(0))
        out.append(_i(model.scale_shift))
        out.append(_counted(l.kind for l in model.layers))
        out.append(_counted(model.dims()))
        desc = []
        for l in model.layers:
            if l.kind == KIND_FSMN:
                desc += list(l.fsmn)
        out.append(_counted(desc))
        quant, bias, weights, coeffs, priors = [], [], [], [], []
        elems = set()
        for l in model.layers:
            if l.kind <= 11:
                wtype, _, has_bias = kind_info(l.kind)
                dt = {'int8': '<i1', 'f16': '<f2', 'f32': '<f4'}[wtype]
                weights.append(np.asarray(l.weights).astype(dt).tobytes())
                elems.add({'int8': 1, 'f16': 2, 'f32': 4}[wtype])
                if wtype == 'int8':
                    quant.append(np.asarray(l.shifts, np.int8).tobytes())
                if has_bias:
                    bias.append(np.asarray(l.bias, '<f4').tobytes())
            elif l.kind == KIND_FSMN:
                quant.append(struct.pack('<bb', l.coef_shift, l.out_shift))
                coeffs.append(np.asarray(l.coeffs, '<i2').tobytes())
            elif l.kind == KIND_PRIOR:
                quant.append(struct.pack('<b', l.prior_q))
                priors.append(np.asarray(l.prior, '<i2').tobytes())
        if model.kind != NO_QUANT_KIND:
            out.append(_sized(1, b''.join(quant)))
        elif quant:
            raise ValueError('kind 32 models carry no quantisation bytes')
        out.append(_sized(4, b''.join(bias)))
        out.append(_sized(elems.pop() if len(elems) == 1 else 1, b''.join(weights)))
        out.append(_sized(2, b''.join(coeffs)))
        out.append(_sized(2, b''.join(priors)))
    out.append(model.tail)
    return b''.join(out)


def beta_tail(main, recog):
    """The 128-byte tail of a mask model: spaces, then ":main,recognition" and a newline, so the
    file's last 128 bytes hold nothing but this text."""
    text = (':%r,%r\n' % (float(main), float(recog))).encode()
    if len(text) > 128:
        raise ValueError('betas too long for the tail')
    return b' ' * (128 - len(text)) + text


def frontend_block(seed=0):
    """A front-end block of the documented shape (its values mean nothing to the loader)."""
    rng = np.random.default_rng(seed)
    ints = lambda n: b''.join(_i(v) for v in rng.integers(0, 100, n))
    return (ints(4) + _sized(4, rng.integers(0, 9, 5).astype('<i4').tobytes()) + _i(3) + ints(3)
            + _sized(2, rng.integers(0, 9, 4).astype('<i2').tobytes()) + ints(6))


# ---- independent reader ----

class _Cursor:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def int(self):
        if self.pos + 4 > len(self.data):
            raise ValueError('truncated')
        (v,) = struct.unpack_from('<i', self.data, self.pos)
        self.pos += 4
        return v

    def bytes(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ValueError('truncated')
        b = self.data[self.pos:self.pos + n]
        self.pos += n
        return b

    def counted(self):
        n = self.int()
        return [self.int() for _ in range(n)] if n > 0 else []

    def sized(self):
        s = self.int()
        if s <= 0:
            return 0, b''
        n = self.int()
        return s, (self.bytes(n * s) if n > 0 else b'')


def read(data):
    """Parses a model file (trailing bytes become the tail)."""
    c = _Cursor(data)
    n = c.int()
    if not 0 <= n <= 127:
        raise ValueError('bad name length')
    m = Model(c.bytes(n).decode())
    m.kind = c.int()
    fe, net = c.int(), c.int()
    if fe:
        start = c.pos
        for _ in range(4):
            c.int()
        c.sized()
        k = c.int()
        c.bytes(4 * k if k > 0 else 0)
        c.sized()
        for _ in range(6):
            c.int()
        m.frontend = data[start:c.pos]
    m.has_net = bool(net)
    if not net:
        m.tail = data[c.pos:]
        return m
    m.in_dim = c.int()
    count = c.int()
    s, b = c.sized()
    m.mean = np.frombuffer(b, '<i4').copy() if s else None
    m.mean_q = c.int()
    s, b = c.sized()
    m.scale = np.frombuffer(b, '<i4').copy() if s else None
    m.scale_shift = c.int()
    kinds, dims, desc = c.counted(), c.counted(), c.counted()
    if len(kinds) != count or len(dims) != count + 1 or dims[0] != m.in_dim:
        raise ValueError('bad layer table')
    quant = np.frombuffer(c.sized()[1], np.int8) if m.kind != NO_QUANT_KIND else np.zeros(0, np.int8)
    bias = np.frombuffer(c.sized()[1], '<f4')
    weights = c.sized()[1]
    coeffs = np.frombuffer(c.sized()[1], '<i2')
    priors = np.frombuffer(c.sized()[1], '<i2')
    m.tail = data[c.pos:]
    qo = bo = wo = co = po = fo = 0
    for i, kind in enumerate(kinds):
        din, dout = dims[i], dims[i + 1]
        l = Layer(kind, din, dout)
        if kind <= 11:
            wtype, _, has_bias = kind_info(kind)
            size = {'int8': 1, 'f16': 2, 'f32': 4}[wtype]
            dt = {'int8': np.int8, 'f16': '<f2', 'f32': '<f4'}[wtype]
            l.weights = np.frombuffer(weights[wo:wo + din * dout * size], dt).reshape(dout, din)
            wo += din * dout * size
            if wtype == 'int8':
                l.shifts = quant[qo:qo + dout]
                qo += dout
            if has_bias:
                l.bias = bias[bo:bo + dout]
                bo += dout
        elif kind == KIND_FSMN:
            l.fsmn = tuple(desc[fo:fo + 4])
            fo += 4
            taps = l.fsmn[1] + l.fsmn[3]
            l.coeffs = coeffs[co:co + taps * dout].reshape(taps, dout)
            co += taps * dout
            l.coef_shift, l.out_shift = int(quant[qo]), int(quant[qo + 1])
            qo += 2
        elif kind == KIND_PRIOR:
            l.prior = priors[po:po + din]
            po += din
            l.prior_q = int(quant[qo])
            qo += 1
        m.layers.append(l)
    return m


# ---- i16dq arithmetic, as the runtime does it ----

def sat8(v):
    return np.clip(v, -128, 127)


def f32_to_dq(x):
    """f32 -> (mantissa, exponent) int64 arrays."""
    x = np.asarray(x, dtype=np.float32)
    u = x.view(np.uint32).astype(np.int64)
    e = 141 - ((u >> 23) & 0xff)
    mag = 0x4000 | ((u >> 9) & 0x3fff)
    sh = e - 30
    mag = np.where(sh > 0, np.where(sh >= 15, 0, mag >> np.clip(sh, 0, 63)), mag)
    e = np.where(sh > 0, 30, e)
    m = np.where((u >> 31) != 0, -mag, mag)
    zero = (u & 0x7fffffff) == 0
    return np.where(zero, 0, m), np.where(zero, 30, e)


def _bitlen(a):
    a = np.asarray(a, dtype=np.int64)
    return np.where(a > 0, np.frexp(a.astype(np.float64))[1], 0).astype(np.int64)


def i32_to_dq(v, q):
    v = np.asarray(v, dtype=np.int64)
    s = np.where(v == 0, 31, np.where(v == -2 ** 31, 0, 32 - _bitlen(np.abs(v)) - 1))
    m = (v << s) >> 16
    return m, sat8(s + np.asarray(q, np.int64) - 16)


def dq_value(m, q):
    """Exact value as float64."""
    return np.ldexp(np.asarray(m, np.float64), -np.asarray(q, np.int64))


def dq_to_f32(m, q):
    return dq_value(m, q).astype(np.float32)


def _dq_to_half(m, e):
    if m == 0:
        return 0
    sign = 0x8000 if m < 0 else 0
    a = abs(int(m))
    t = a.bit_length() - 1
    fld = t - e + 15
    if fld >= 31:
        return sign | 0x7c00
    if fld <= 0:
        sh = e - 24
        if sh <= 0:
            u = a << -sh
        elif sh > 16:
            u = 0
        else:
            u = (a + (1 << (sh - 1))) >> sh
        return sign | u
    if t > 10:
        sig = (a + (1 << (t - 11))) >> (t - 10)
        if sig >= 0x800:
            sig >>= 1
            fld += 1
            if fld >= 31:
                return sign | 0x7c00
    else:
        sig = a << (10 - t)
    return sign | (fld << 10) | (sig & 0x3ff)


def dq_to_f16(m, q):
    """i16dq -> float16 bits (uint16 array) with the runtime's rounding."""
    flat = [_dq_to_half(int(a), int(b)) for a, b in zip(np.ravel(m), np.ravel(q))]
    return np.array(flat, dtype=np.uint16).reshape(np.shape(m))


def mat_norm(m, q):
    """Per vector (last axis): common exponent e = min(31, min q); m >> (q - e)."""
    e = np.minimum(31, q.min(axis=-1, keepdims=True))
    return m >> np.minimum(q - e, 63), e[..., 0]


def cls64(acc):
    acc = np.asarray(acc, dtype=object)
    out = []
    for a in np.ravel(acc):
        a = int(a)
        u = ~a if a < 0 else a
        out.append(63 - u.bit_length())
    return np.array(out, dtype=np.int64).reshape(np.shape(acc))


def norm64(acc, e):
    """64-bit accumulator acc / 2^e -> normalised i16dq."""
    s = cls64(acc)
    m = np.array([(int(a) << int(k)) >> 48 for a, k in zip(np.ravel(acc), np.ravel(s))],
                 dtype=np.int64).reshape(np.shape(acc))
    return m, sat8(e + s - 48)


def bias_term(bi, qj):
    s = qj - 15
    return (bi << s) if s >= 0 else (bi >> min(-s, 63))


def _cls64(acc):
    """Redundant sign bits of int64 values below 2^53 in magnitude (vectorised)."""
    u = np.where(acc < 0, ~acc, acc)
    return 63 - _bitlen(u)


def m8_layer(l, m, q, bias_i):
    """int8 full connection of one vector (m, q: mantissas and exponents)."""
    xm, qj = mat_norm(m[None, :], q[None, :])
    xm, qj = xm[0], int(qj[0])
    acc = l.weights.astype(np.int64) @ xm
    _, act, has_bias = kind_info(l.kind)
    if has_bias:
        acc = acc + np.array([bias_term(int(b), qj) for b in bias_i], dtype=np.int64)
    e = qj + l.shifts.astype(np.int64)
    if act == 'sigmoid':
        out_m, out_q = np.zeros(l.dout, np.int64), np.zeros(l.dout, np.int64)
        for i in range(l.dout):
            v = math.ldexp(int(acc[i]), -int(e[i]))
            y = 0.0 if -v > 700 else 1.0 / (1.0 + math.exp(-v))
            mm, qq = f32_to_dq(np.float32(y))
            out_m[i], out_q[i] = int(mm), int(qq)
        return out_m, out_q
    if act == 'relu':
        acc = np.maximum(acc, 0)
    s = _cls64(acc)
    return (acc << s) >> 48, sat8(e + s - 48)


def float_layer(l, m, q):
    wtype, act, has_bias = kind_info(l.kind)
    if wtype == 'f16':
        x = dq_to_f16(m, q).view(np.float16).astype(np.float64)
    else:
        x = dq_to_f32(m, q).astype(np.float64)
    y = l.weights.astype(np.float64) @ x
    if has_bias:
        y = y + l.bias.astype(np.float64)
    y = y.astype(np.float32).astype(np.float64)
    if act == 'relu':
        y = np.maximum(y, 0.0)
    elif act == 'sigmoid':
        y = 1.0 / (1.0 + np.exp(-y))
    return f32_to_dq(y.astype(np.float32))


def vec_add_dq(am, aq, bm, bq):
    e = np.minimum(aq, bq)
    s = (am >> np.minimum(aq - e, 63)) + (bm >> np.minimum(bq - e, 63))
    big = (s >= 0x8000) | (s <= -0x8000)
    return np.where(big, s >> 1, s), sat8(np.where(big, e - 1, e))


def prior_layer(l, m, q):
    out_m, out_q = np.zeros_like(m), np.zeros_like(q)
    v = l.prior_q
    for k in range(len(m)):
        a, c, qe = int(m[k]), int(l.prior[k]), int(q[k])
        r = qe
        if qe > v:
            d = qe - v
            c <<= min(d, 15)
            if d > 15:
                a >>= min(d - 15, 31)
                r = qe - (d - 15)
        elif qe < v:
            d = v - qe
            a <<= min(d, 15)
            if d > 15:
                c >>= min(d - 15, 31)
            r = min(v, qe + 15)
        x, s = a - c, 0
        while x >= 0x8000 or x <= -0x8000:
            x >>= 1
            s += 1
        out_m[k], out_q[k] = x, max(-128, min(127, r - s))
    return out_m, out_q


class Reference:
    """Frame-by-frame reference of the runtime (one or more streams)."""

    def __init__(self, model, streams=1):
        self.model, self.streams = model, streams
        self.hist = {}
        self.saved = {}
        self.bias_i = {}
        for i, l in enumerate(model.layers):
            if l.kind <= 11 and kind_info(l.kind)[0] == 'int8' and kind_info(l.kind)[2]:
                bi = [bias_i32(b, r) for b, r in zip(l.bias, l.shifts)]
                if any(v is None for v in bi):
                    raise ValueError('layer %d: a bias does not fit 32 bits' % i)
                self.bias_i[i] = bi
        self.pairs, open_saves = {}, []
        for i, l in enumerate(model.layers):
            if l.kind == KIND_SAVE:
                open_saves.append(i)
            elif l.kind == KIND_ADD:
                s = open_saves.pop(0)
                delay = sum(x.fsmn[2] * x.fsmn[3] for x in model.layers[s + 1:i]
                            if x.kind == KIND_FSMN)
                self.pairs[i] = (s, delay)
        self.reset()

    def reset(self):
        self.hist = {i: [[] for _ in range(self.streams)] for i, l in enumerate(self.model.layers)
                     if l.kind == KIND_FSMN}
        self.saved = {i: [[] for _ in range(self.streams)] for i, l in
                      enumerate(self.model.layers) if l.kind == KIND_SAVE}

    def _norm_input(self, x, in_q):
        m = self.model
        if m.mean is None:
            if x.dtype == np.float32:
                return f32_to_dq(x)
            return i32_to_dq(x, in_q)
        if x.dtype == np.float32:
            mx = float(np.max(np.abs(x)))
            q = 30
            if mx > 0:
                d = 30.0 - math.log2(mx)
                d = -100.0 if not d > -100.0 else min(d, 100.0)
                q = int(d)
            vals = []
            for v in x.astype(np.float64):
                r = round_half_away(math.ldexp(float(v), q))
                vals.append(max(-2 ** 31, min(2 ** 31 - 1, r)))
            xi = np.array(vals, dtype=np.int64)
        else:
            xi, q = x.astype(np.int64), in_q
        a, b = q, m.mean_q
        sx, sy = max(a - b, 0), max(b - a, 0)
        xi = ((xi >> min(sx, 63)) + (m.mean.astype(np.int64) >> min(sy, 63)) + 1) >> 1
        q = min(a, b) - 1
        s = m.scale_shift
        r = (1 << (s - 1)) if s > 0 else 0
        xi = np.clip((xi * m.scale.astype(np.int64) + r) >> s, -2 ** 31, 2 ** 31 - 1)
        return i32_to_dq(xi, q)

    def _fsmn(self, i, l, stream, m, q):
        """One frame into FSMN layer i; returns the output or None while the look-ahead fills."""
        sl, lo, sr, ro = l.fsmn
        la = ro * sr
        window = max(lo * sl, 1) + la
        hist = self.hist[i][stream]
        frames = hist + [(m, q)]
        out = None
        if len(hist) >= la:
            centre = len(frames) - 1 - la
            e = np.min(np.stack([f[1] for f in frames]), axis=0)
            shifted = [fm >> np.minimum(fq - e, 31) for fm, fq in frames]
            cs, os_ = l.coef_shift, l.out_shift
            rnd = (1 << (cs - 1)) if cs > 0 else 0
            d = os_ - cs
            acc = shifted[centre] << d if d >= 0 else shifted[centre] >> -d
            acc = acc.astype(np.int64)
            coeffs = l.coeffs.astype(np.int64)
            for w in range(lo):
                j = centre - (sl * (lo - w) - 1)
                if j >= 0:
                    acc = acc + ((coeffs[w] * shifted[j] + rnd) >> cs)
            for k in range(1, ro + 1):
                acc = acc + ((coeffs[lo + k - 1] * shifted[centre + k * sr] + rnd) >> cs)
            acc = np.clip(acc, -2 ** 31, 2 ** 31 - 1)
            out = i32_to_dq(acc, os_ + e - cs)
        hist.append((m, q))
        if len(hist) > window - 1:
            hist.pop(0)
        return out

    def step(self, frame, in_q=0):
        """One frame: frame is (streams, in_dim) (float32 or int32). Returns a list of output
        vectors (mantissa, exponent after the final normalisation), one per stream, or None."""
        outs = []
        for st in range(self.streams):
            m, q = self._norm_input(np.asarray(frame[st]), in_q)
            for i, l in enumerate(self.model.layers):
                if l.kind == KIND_SAVE:
                    self.saved[i][st].append((m, q))
                    continue
                if l.kind == KIND_ADD:
                    s, delay = self.pairs[i]
                    sm, sq = self.saved[s][st][-1 - delay]
                    m, q = vec_add_dq(m, q, sm, sq)
                    continue
                if l.kind == KIND_FSMN:
                    r = self._fsmn(i, l, st, m, q)
                    if r is None:
                        m = None
                        break
                    m, q = r
                elif l.kind == KIND_PRIOR:
                    m, q = prior_layer(l, m, q)
                elif kind_info(l.kind)[0] == 'int8':
                    m, q = m8_layer(l, m, q, self.bias_i.get(i))
                else:
                    m, q = float_layer(l, m, q)
            if m is None:
                outs = None  # streams move in lock step: the others still take their frame
                continue
            mm, e = mat_norm(m[None, :], q[None, :])
            if outs is not None:
                outs.append((mm[0], int(e[0])))
        return outs

    def run(self, x, in_q=0):
        """x: frames x (streams x) in_dim. Returns the values of the output frames (float64,
        frames_out x streams x out_dim)."""
        x = np.asarray(x)
        if x.ndim == 2:
            x = x[:, None, :]
        res = []
        for f in range(x.shape[0]):
            o = self.step(x[f], in_q)
            if o is not None:
                res.append([dq_value(m, e) for m, e in o])
        return np.array(res).reshape(len(res), self.streams, -1)


# ---- model recipes ----

def _rand_fc(rng, din, dout, kind):
    wtype, act, has_bias = kind_info(kind)
    w = rng.standard_normal((dout, din)) / math.sqrt(din)
    b = rng.standard_normal(dout) * 0.3 if has_bias else None
    return fc(w, b, act, wtype)


def random_model(seed, int32_input=False):
    """A small model using every layer kind (0..15), with mean and scale, a skip connection
    around a look-ahead FSMN and a prior at the end. Deterministic for a seed."""
    rng = np.random.default_rng(seed)
    d0 = int(rng.integers(12, 40))
    width = int(rng.integers(16, 48))
    layers = [_rand_fc(rng, d0, width, 0), save(width)]
    layers.append(fsmn(width, rng.standard_normal((3 + 2, width)) * 0.3, left_order=3,
                       left_stride=1, right_order=2, right_stride=1))
    layers.append(add(width))
    fsmn2 = fsmn(width, rng.standard_normal((2 + 1, width)) * 0.3, left_order=2, left_stride=2,
                 right_order=1, right_stride=2)
    layers.append(fsmn2)
    d = width
    for kind in [6, 1, 7, 2, 8, 3, 4, 5, 10, 11, 9]:
        nd = int(rng.integers(8, 40))
        layers.append(_rand_fc(rng, d, nd, kind))
        d = nd
    layers.append(prior(rng.standard_normal(d) * 0.5))
    m = Model('random_%d' % seed, in_dim=d0, layers=layers)
    m.mean = np.round(-rng.standard_normal(d0) * 2.0 * 2 ** 20).astype(np.int32)
    m.mean_q = 20
    m.scale = np.round((0.5 + rng.random(d0)) * 2 ** 14).astype(np.int32)
    m.scale_shift = 14
    m.frontend = frontend_block(seed)
    return m


def float_only_model(seed):
    """A kind-32 model (no quantisation array) of float and half layers and a skip pair."""
    rng = np.random.default_rng(seed)
    d0 = int(rng.integers(8, 24))
    layers = [_rand_fc(rng, d0, 20, 7), save(20), _rand_fc(rng, 20, 20, 8), add(20),
              _rand_fc(rng, 20, 12, 2), _rand_fc(rng, 12, 10, 5), _rand_fc(rng, 10, 6, 10)]
    return Model('float_only_%d' % seed, in_dim=d0, layers=layers, kind=NO_QUANT_KIND)


def bias_only_model(in_dim, out_dim, value, tail=b''):
    """Output = value whatever the input: one float layer with zero weights (kind 1)."""
    layer = fc(np.zeros((out_dim, in_dim)), np.full(out_dim, value), 'none', 'f32')
    return Model('bias_only_%d' % out_dim, in_dim=in_dim, layers=[layer], tail=tail)


def lookahead_model(in_dim, out_dim, value, right_order):
    """Bias-only output behind an FSMN of the given look-ahead (frames)."""
    layers = [fsmn(in_dim, np.zeros((1 + right_order, in_dim)), 1, 1, right_order, 1),
              fc(np.zeros((out_dim, in_dim)), np.full(out_dim, value), 'none', 'f32')]
    return Model('lookahead_%d' % right_order, in_dim=in_dim, layers=layers)


def one_frame_fsmn_model(seed):
    """An FSMN whose window is its one frame (no history, no look-ahead) between two layers."""
    rng = np.random.default_rng(seed)
    layers = [_rand_fc(rng, 10, 16, 0), fsmn(16, rng.standard_normal((1, 16)) * 0.3, 1),
              _rand_fc(rng, 16, 6, 1)]
    return Model('one_frame_fsmn_%d' % seed, in_dim=10, layers=layers)


def seed_models():
    """Small models of every kind for fuzzing."""
    out = {'random_1': random_model(1), 'float_only_2': float_only_model(2),
           'bias_only_5': bias_only_model(4, 5, 1.0, b':1.0,0.5\n'),
           'lookahead_2': lookahead_model(4, 3, 0.5, 2),
           'one_frame_fsmn_4': one_frame_fsmn_model(4)}
    rng = np.random.default_rng(7)
    for kind in range(12):
        out['kind_%d' % kind] = Model('kind_%d' % kind, in_dim=6,
                                      layers=[_rand_fc(rng, 6, 5, kind)])
    out['no_net'] = Model('no_net', has_net=False)
    # Widths the NN-mask suppressor takes: one channel of 80 bands, 321 and 642 outputs.
    out['mask_80_321'] = Model('mask_80_321', in_dim=80, layers=[
        fc(rng.standard_normal((16, 80)) * 0.1, rng.standard_normal(16), 'relu', 'int8'),
        fc(rng.standard_normal((321, 16)) * 0.3, rng.standard_normal(321), 'sigmoid', 'int8')])
    out['mask_80_642'] = Model('mask_80_642', in_dim=80, layers=[
        fc(rng.standard_normal((8, 80)) * 0.1, None, 'none', 'f16'),
        fc(rng.standard_normal((642, 8)) * 0.3, rng.standard_normal(642), 'sigmoid', 'int8')])
    return out


def broken_models():
    """Models that break one rule of the file each (name -> bytes)."""
    out = {}
    good = random_model(5)
    data = write(good)
    # A name of 128 bytes (the writer refuses it, so patch the length and name in).
    out['name_128'] = _i(128) + b'n' * 128 + data[4 + len(good.name):]

    def variant(name, change):
        m = random_model(5)
        change(m)
        out[name] = write(m)

    def set_kind(m, i, k):
        m.layers[i].kind = k

    variant('kind_16', lambda m: set_kind(m, 5, 16))
    variant('kind_negative', lambda m: set_kind(m, 5, -1))

    def short_bias(m):
        l = m.layers[-2]
        l.bias = l.bias[:-1]
    variant('bias_one_short', short_bias)

    def short_weights(m):
        l = m.layers[-3]
        l.weights = l.weights.reshape(-1)[:-1]
    variant('weights_one_short', short_weights)

    def short_quant(m):
        l = m.layers[0]
        l.shifts = l.shifts[:-1]
        m.layers = [l]  # the only int8 layer: its shifts are the whole array
    variant('quant_one_short', short_quant)

    def short_coeffs(m):
        l = m.layers[2]
        l.coeffs = l.coeffs.reshape(-1)[:-1]
    variant('coeffs_one_short', short_coeffs)

    def short_prior(m):
        l = m.layers[-1]
        l.prior = l.prior[:-1]
    variant('prior_one_short', short_prior)

    def chain(m):
        m.layers[2].dout += 1  # an FSMN that changes width
        m.layers[3].din += 1
    variant('fsmn_width_change', chain)

    def first_dim(m):
        m.in_dim += 1
    out['input_dim_mismatch'] = write(random_model(5)).replace(
        _i(good.in_dim) + _i(len(good.layers)), _i(good.in_dim + 1) + _i(len(good.layers)), 1)

    def skip_mismatch(m):
        w = m.layers[0].dout
        m.layers[1:4] = [save(w), fc(np.ones((w - 2, w)) * 0.1, np.zeros(w - 2), 'relu', 'f32'),
                         add(w - 2), fc(np.ones((w, w - 2)) * 0.1, np.zeros(w), 'relu', 'f32')]
    variant('skip_width_mismatch', skip_mismatch)

    def unpaired(m):
        m.layers.insert(1, save(m.layers[0].dout))
    variant('save_without_add', unpaired)

    def add_first(m):
        m.layers.insert(1, add(m.layers[0].dout))
    variant('add_without_save', add_first)

    def stride0(m):
        m.layers[2].fsmn = (0,) + tuple(m.layers[2].fsmn[1:])
    variant('fsmn_stride_0', stride0)

    def stride_big(m):
        m.layers[2].fsmn = (1025,) + tuple(m.layers[2].fsmn[1:])
    variant('fsmn_stride_1025', stride_big)

    def empty_window(m):
        l = m.layers[2]
        m.layers[2] = Layer(KIND_FSMN, l.din, l.dout, fsmn=(1, 0, 1, 0),
                            coeffs=np.zeros((0, l.din), np.int16), coef_shift=5, out_shift=10)
    variant('fsmn_empty_window', empty_window)

    def negative_order(m):
        m.layers[2].fsmn = (1, -1, 1, 2)
    variant('fsmn_negative_order', negative_order)

    def mean_only(m):
        m.scale = None
    variant('mean_without_scale', mean_only)

    def mean_short(m):
        m.mean = m.mean[:-1]
    variant('mean_one_short', mean_short)

    def big_bias(m):
        l = m.layers[0]
        l.bias = l.bias.copy()
        l.bias[0] = np.float32(2.0 ** 31 / 2.0 ** (int(l.shifts[0]) + 15) * 4)
    variant('int8_bias_beyond_32_bits', big_bias)

    out['dim_65537'] = write(bias_only_model(65537, 1, 0.0))
    out['dim_zero'] = write(Model('z', in_dim=3, layers=[Layer(1, 3, 0, np.zeros((0, 3), np.float32),
                                                              bias=np.zeros(0, np.float32))]))
    # Huge counts: the layer kinds' count, and the weights' count, far beyond the file.
    m = bias_only_model(4, 3, 1.0)
    d = write(m)
    at = d.index(_counted([1]))
    out['huge_kind_count'] = d[:at] + _i(0x7fffffff) + d[at + 4:]
    w = _sized(4, np.zeros(12, '<f4').tobytes())
    at = d.index(w)
    out['huge_weight_count'] = d[:at] + _i(4) + _i(0x7fffffff) + d[at + 8:]
    out['huge_element_size'] = d[:at] + _i(0x40000000) + _i(0x7fffffff) + d[at + 8:]
    out['layer_count_mismatch'] = d.replace(_i(4) + _i(1), _i(4) + _i(2), 1)
    return out


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest='cmd', required=True)
    p = sub.add_parser('random')
    p.add_argument('out')
    p.add_argument('--seed', type=int, default=1)
    p = sub.add_parser('float-only')
    p.add_argument('out')
    p.add_argument('--seed', type=int, default=1)
    p = sub.add_parser('bias')
    p.add_argument('out')
    p.add_argument('--in-dim', type=int, required=True)
    p.add_argument('--out-dim', type=int, required=True)
    p.add_argument('--value', type=float, required=True)
    p.add_argument('--lookahead', type=int, default=0)
    p.add_argument('--tail', default='')
    p = sub.add_parser('seeds')
    p.add_argument('dir')
    p = sub.add_parser('broken')
    p.add_argument('dir')
    p = sub.add_parser('testset')
    p.add_argument('dir')
    p = sub.add_parser('info')
    p.add_argument('model')
    p.add_argument('out', nargs='?')
    p = sub.add_parser('forward')
    p.add_argument('model')
    p.add_argument('input')
    p.add_argument('output')
    p.add_argument('--frames', type=int, required=True)
    p.add_argument('--streams', type=int, default=1)
    p.add_argument('--int32-q', type=int)
    a = ap.parse_args()
    if a.cmd in ('random', 'float-only', 'bias'):
        if a.cmd == 'random':
            m = random_model(a.seed)
        elif a.cmd == 'float-only':
            m = float_only_model(a.seed)
        elif a.lookahead:
            m = lookahead_model(a.in_dim, a.out_dim, a.value, a.lookahead)
        else:
            m = bias_only_model(a.in_dim, a.out_dim, a.value)
        if a.cmd == 'bias':
            m.tail = a.tail.encode().decode('unicode_escape').encode()
        with open(a.out, 'wb') as f:
            f.write(write(m))
    elif a.cmd == 'seeds':
        os.makedirs(a.dir, exist_ok=True)
        for name, m in seed_models().items():
            with open(os.path.join(a.dir, name + '.bin'), 'wb') as f:
                f.write(write(m))
    elif a.cmd == 'testset':
        os.makedirs(os.path.join(a.dir, 'broken'), exist_ok=True)
        models = {'random_1': random_model(1), 'random_2': random_model(2),
                  'float_only': float_only_model(3), 'one_frame_fsmn': one_frame_fsmn_model(4)}
        for name, m in models.items():
            with open(os.path.join(a.dir, name + '.bin'), 'wb') as f:
                f.write(write(m))
        for name, data in broken_models().items():
            with open(os.path.join(a.dir, 'broken', name + '.bin'), 'wb') as f:
                f.write(data)
    elif a.cmd == 'info':
        with open(a.model, 'rb') as f:
            m = read(f.read())
        line = 'name=%s kinds=%s dims=%s tail=%r\n' % (
            m.name, ','.join(str(l.kind) for l in m.layers), ','.join(str(d) for d in m.dims()),
            m.tail.decode('latin-1'))
        if a.out:
            with open(a.out, 'w') as f:
                f.write(line)
        else:
            sys.stdout.write(line)
    elif a.cmd == 'broken':
        os.makedirs(a.dir, exist_ok=True)
        for name, data in broken_models().items():
            with open(os.path.join(a.dir, name + '.bin'), 'wb') as f:
                f.write(data)
    else:
        with open(a.model, 'rb') as f:
            m = read(f.read())
        ref = Reference(m, a.streams)
        dt = '<i4' if a.int32_q is not None else '<f4'
        x = np.fromfile(a.input, dtype=dt).reshape(a.frames, a.streams, m.in_dim)
        y = ref.run(x.astype(np.int32 if a.int32_q is not None else np.float32),
                    a.int32_q or 0)
        with open(a.output, 'wb') as f:
            f.write(struct.pack('<i', y.shape[0]))
            f.write(y.astype('<f8').tobytes())
    return 0


if __name__ == '__main__':
    sys.exit(main())
