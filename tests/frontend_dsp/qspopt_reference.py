#!/usr/bin/env python3
"""numpy and plain-integer references for the QspOpt kernel tests (raw little-endian files).

  fft DIR N...        DIR/x_N float32 x N -> DIR/X_N float64 numpy.fft.rfft repacked
                      [Re X0, Re X(N/2), Re X1, Im X1, ...]
  irfft DIR N...      DIR/p_N float32 packed spectrum -> DIR/x_N float64 numpy.fft.irfft
  fp16 OUT            float32 of every half code 0..65535 through numpy.float16
  m8 DIR...           the 8-bit matrix kernels as exact integer arithmetic: DIR holds meta.txt
                      ("n din dout act bias"), x.i16, xq.i8, w.i8, sh.i8, b.i32; writes m.i16,
                      q.i8
  dq DIR              conversions of DIR/in_m.i16, in_q.i8: f16.u16 (i16dq -> half) and of
                      DIR/f.f32: f_m.i16, f_q.i8 (f32 -> i16dq), DIR/v.i32 with Q in
                      meta.txt: v_m.i16, v_q.i8
  dither N STATE OUT  N float32 dither samples (added to 0) from the generator state
"""
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                'frontend_dsp', 'tools'))
import qspopt  # noqa: E402


def packed(X, n):
    p = np.zeros(n)
    p[0], p[1] = X[0].real, X[n // 2].real
    p[2::2], p[3::2] = X[1:n // 2].real, X[1:n // 2].imag
    return p


def m8(d):
    n, din, dout, act, has_bias = (int(v) for v in open(os.path.join(d, 'meta.txt')).read().split())
    x = np.fromfile(os.path.join(d, 'x.i16'), '<i2').astype(np.int64).reshape(n, din)
    xq = np.fromfile(os.path.join(d, 'xq.i8'), np.int8).astype(np.int64)
    w = np.fromfile(os.path.join(d, 'w.i8'), np.int8).astype(np.int64).reshape(dout, din)
    sh = np.fromfile(os.path.join(d, 'sh.i8'), np.int8).astype(np.int64)
    b = np.fromfile(os.path.join(d, 'b.i32'), '<i4').astype(np.int64)
    out_m = np.zeros((n, dout), np.int64)
    out_q = np.zeros((n, dout), np.int64)
    for j in range(n):
        qj = int(xq[j])
        for i in range(dout):
            acc = int(np.dot(w[i], x[j]))
            if has_bias:
                acc += qspopt.bias_term(int(b[i]), qj)
            e = qj + int(sh[i])
            if act == 2:
                v = math.ldexp(acc, -e)
                y = 0.0 if -v > 700 else 1.0 / (1.0 + math.exp(-v))
                m, q = qspopt.f32_to_dq(np.float32(y))
            else:
                if act == 1 and acc <= 0:
                    acc = 0
                m, q = qspopt.norm64(np.array([acc], dtype=object), e)
                m, q = m[0], q[0]
            out_m[j, i], out_q[j, i] = int(m), int(q)
    out_m.astype('<i2').tofile(os.path.join(d, 'm.i16'))
    out_q.astype(np.int8).tofile(os.path.join(d, 'q.i8'))


def dq(d):
    m = np.fromfile(os.path.join(d, 'in_m.i16'), '<i2').astype(np.int64)
    q = np.fromfile(os.path.join(d, 'in_q.i8'), np.int8).astype(np.int64)
    qspopt.dq_to_f16(m, q).astype('<u2').tofile(os.path.join(d, 'f16.u16'))
    fm, fq = qspopt.f32_to_dq(np.fromfile(os.path.join(d, 'f.f32'), '<f4'))
    fm.astype('<i2').tofile(os.path.join(d, 'f_m.i16'))
    fq.astype(np.int8).tofile(os.path.join(d, 'f_q.i8'))
    Q = int(open(os.path.join(d, 'meta.txt')).read())
    vm, vq = qspopt.i32_to_dq(np.fromfile(os.path.join(d, 'v.i32'), '<i4'), Q)
    vm.astype('<i2').tofile(os.path.join(d, 'v_m.i16'))
    vq.astype(np.int8).tofile(os.path.join(d, 'v_q.i8'))


def dither(n, state):
    out = np.zeros(n, np.float32)
    x = state
    for i in range(n):
        x = (x * 214013 + 2531011) & 0xffffffff
        u1 = (((x >> 16) & 0x7fff) + 1) / 32769.0
        x = (x * 214013 + 2531011) & 0xffffffff
        u2 = (((x >> 16) & 0x7fff) + 1) / 32769.0
        out[i] = np.float32(math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2))
    return out


def main():
    cmd = sys.argv[1]
    if cmd == 'fft':
        d = sys.argv[2]
        for n in map(int, sys.argv[3:]):
            x = np.fromfile(os.path.join(d, 'x_%d' % n), '<f4').astype(np.float64)
            packed(np.fft.rfft(x), n).astype('<f8').tofile(os.path.join(d, 'X_%d' % n))
    elif cmd == 'irfft':
        d = sys.argv[2]
        for n in map(int, sys.argv[3:]):
            p = np.fromfile(os.path.join(d, 'p_%d' % n), '<f4').astype(np.float64)
            X = np.zeros(n // 2 + 1, complex)
            X[0], X[n // 2] = p[0], p[1]
            X[1:n // 2] = p[2::2] + 1j * p[3::2]
            np.fft.irfft(X, n).astype('<f8').tofile(os.path.join(d, 'x_%d' % n))
    elif cmd == 'fp16':
        np.arange(65536, dtype=np.uint16).view(np.float16).astype('<f4').tofile(sys.argv[2])
    elif cmd == 'm8':
        for d in sys.argv[2:]:
            m8(d)
    elif cmd == 'dq':
        dq(sys.argv[2])
    elif cmd == 'dither':
        dither(int(sys.argv[2]), int(sys.argv[3])).astype('<f4').tofile(sys.argv[4])
    else:
        raise SystemExit('unknown command ' + cmd)
    return 0


if __name__ == '__main__':
    sys.exit(main())
