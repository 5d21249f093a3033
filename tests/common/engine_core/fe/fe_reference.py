#!/usr/bin/env python3
"""Independent float64 reference of the feature front end, from the published formulas.

Usage: fe_reference.py AUDIO_DIR OUT_DIR

For every case of CASES it reads AUDIO_DIR/<audio>.raw (16-bit little-endian PCM), computes the
features and writes OUT_DIR/<case>.f64 (float64, one frame after the other) and
OUT_DIR/<case>.lvl (float64 frame levels in dB); OUT_DIR/cases.txt lists one case per line:
  name audio rate output-type dims option;option;...

Steps per window (N samples, padded to P): dither (the same table as the C++, read from its
generated source, position 17 + frame * N + i modulo 1024), DC removal, raw log energy,
pre-emphasis, povey window, zero padding, power spectrum, triangular mel filters on
mel(f) = 1127 ln(1 + f / 700), natural log floored at FLT_MIN. MFCC: orthonormal DCT-II, c0
replaced by the log energy when the energy is on, lifter 1 + Q/2 sin(pi i / Q). Deltas: the
regression window recursion with clamped frame indices; context: clamped neighbours.
"""
import os
import re
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, '..', '..', '..', '..'))
FLT_MIN = 1.1754944e-38


def dither_table():
    text = open(os.path.join(ROOT, 'common/engine_core/fe/pseudo_rand.cpp')).read()
    body = text[text.index('{') + 1:text.index('};')]
    vals = [float(v) for v in re.findall(r'[-+]?[0-9.]+(?:e[-+]?[0-9]+)?(?=f)', body)]
    assert len(vals) == 1024, len(vals)
    return np.array(vals, dtype=np.float32).astype(np.float64)


TABLE = dither_table()


def mel(f):
    return 1127.0 * np.log(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_matrix(num_bins, padded, rate, low=20.0, high=0.0):
    nyquist = rate / 2.0
    if high <= 0:
        high += nyquist
    lo_m, hi_m = mel(low), mel(high)
    step = (hi_m - lo_m) / (num_bins + 1)
    fft_mel = mel(np.arange(padded // 2 + 1) * rate / padded)
    m = np.zeros((padded // 2 + 1, num_bins))
    for b in range(num_bins):
        left, centre, right = lo_m + b * step, lo_m + (b + 1) * step, lo_m + (b + 2) * step
        for j in range(padded // 2):  # the Nyquist bin is not used
            v = fft_mel[j]
            if left < v < right:
                m[j, b] = (v - left) / (centre - left) if v <= centre else (right - v) / (right - centre)
    return m


def frames_of(x, n, s):
    count = 0 if len(x) < n else (len(x) - n) // s + 1
    idx = np.arange(n)[None, :] + s * np.arange(count)[:, None]
    return x[idx], count


def levels(x, n, s):
    fr, _ = frames_of(x, n, s)
    lv = 10.0 * np.log10(1e-6 + np.sum(fr * fr, axis=1))
    return np.maximum(lv, -100.0)


def fbank(x, rate, dither, energy, num_bins=23, frame_ms=25, shift_ms=10, preemph=0.97):
    n = rate * frame_ms // 1000
    s = rate * shift_ms // 1000
    padded = 1 << (n - 1).bit_length()
    fr, count = frames_of(x, n, s)
    fr = fr.copy()
    if dither != 0.0:
        pos = (17 + np.arange(count)[:, None] * n + np.arange(n)[None, :]) % 1024
        fr += dither * TABLE[pos]
    fr -= fr.mean(axis=1, keepdims=True)
    log_e = np.log(np.maximum(np.sum(fr * fr, axis=1), FLT_MIN))
    pre = fr.copy()
    pre[:, 1:] = fr[:, 1:] - preemph * fr[:, :-1]
    pre[:, 0] = fr[:, 0] * (1.0 - preemph)
    i = np.arange(n)
    win = (0.5 - 0.5 * np.cos(2.0 * np.pi * i / (n - 1))) ** 0.85
    padded_frames = np.zeros((count, padded))
    padded_frames[:, :n] = pre * win
    spec = np.fft.rfft(padded_frames, axis=1)
    power = spec.real ** 2 + spec.imag ** 2
    melE = power @ mel_matrix(num_bins, padded, rate)
    out = np.log(np.maximum(melE, FLT_MIN))
    if energy:
        out = np.concatenate([out, log_e[:, None]], axis=1)
    return out


def mfcc(fb, energy, num_ceps=13, lifter=22.0):
    m = fb.shape[1] - (1 if energy else 0)
    k = np.arange(num_ceps)[:, None]
    nn = np.arange(m)[None, :]
    dct = np.sqrt(2.0 / m) * np.cos(np.pi * k * (nn + 0.5) / m)
    dct[0, :] = np.sqrt(1.0 / m)
    c = fb[:, :m] @ dct.T
    if energy:
        c[:, 0] = fb[:, m]
    lift = 1.0 + 0.5 * lifter * np.sin(np.pi * np.arange(num_ceps) / lifter)
    return c * lift


def delta_scales(window, order):
    scales = np.array([1.0])
    denom = sum(t * t for t in range(-window, window + 1))
    for _ in range(order):
        prev = scales
        cur = np.zeros(len(prev) + 2 * window)
        for t in range(-window, window + 1):
            cur[window + t:window + t + len(prev)] += t * prev / denom
        scales = cur
    return scales


def deltas(x, order, window=2):
    out = [x]
    n = len(x)
    for k in range(1, order + 1):
        sc = delta_scales(window, k)
        half = (len(sc) - 1) // 2
        d = np.zeros_like(x)
        for i, s in enumerate(sc):
            idx = np.clip(np.arange(n) + i - half, 0, n - 1)
            d += s * x[idx]
        out.append(d)
    return np.concatenate(out, axis=1)


def context(x, left=5, right=5):
    n = len(x)
    parts = [x[np.clip(np.arange(n) + o, 0, n - 1)] for o in range(-left, right + 1)]
    return np.concatenate(parts, axis=1)


# name, audio, rate, output type, dither
def cases():
    out = []
    for rate, tag in ((16000, '16k'), (8000, '8k')):
        for sig in ('speech', 'noise', 'sweep'):
            for dither in (0.0, 1.0):
                out.append(('logfb_%s%s_d%d' % (sig, tag, dither), sig + tag, rate, 'FE_LOGFB', dither))
        for sig in ('speech', 'noise'):
            for dither in (0.0, 1.0):
                out.append(('mfcc0e_%s%s_d%d' % (sig, tag, dither), sig + tag, rate, 'FE_MFCC_0', dither))
                out.append(('mfcc0_%s%s_d%d' % (sig, tag, dither), sig + tag, rate, 'FE_MFCC0', dither))
    for sig in ('speech', 'noise'):
        out.append(('delta2_%s16k' % sig, sig + '16k', 16000, 'FE_MFCC_0_Delta2', 1.0))
        out.append(('context_%s16k' % sig, sig + '16k', 16000, 'FE_MFCC_0+P', 1.0))
        out.append(('delta1ctx_%s8k' % sig, sig + '8k', 8000, 'FE_LOGFB_Delta1+P', 1.0))
    return out


def compute(x, rate, otype, dither):
    base = otype.split('+')[0]
    if 'FE_MFCC' in base:
        energy = 'FE_MFCC0' not in base
        feats = mfcc(fbank(x, rate, dither, energy), energy)
    else:
        feats = fbank(x, rate, dither, False)
    if '_Delta' in base:
        feats = deltas(feats, int(re.match(r'\d+', base.split('_Delta', 1)[1]).group(0)))
    if '+P' in otype:
        feats = context(feats)
    return feats


def main():
    audio_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    lines = []
    for name, audio, rate, otype, dither in cases():
        x = np.fromfile(os.path.join(audio_dir, audio + '.raw'), dtype='<i2').astype(np.float64)
        feats = compute(x, rate, otype, dither)
        feats.astype('<f8').tofile(os.path.join(out_dir, name + '.f64'))
        levels(x, rate * 25 // 1000, rate * 10 // 1000).astype('<f8').tofile(
            os.path.join(out_dir, name + '.lvl'))
        opts = ['--input-type=FE_%dK_16BIT_PCM' % (rate // 1000), '--output-type=' + otype,
                '--Waveform2Filterbank::dither=%g' % dither]
        lines.append('%s %s %d %s %d %s' % (name, audio, rate, otype, feats.shape[1], ';'.join(opts)))
    with open(os.path.join(out_dir, 'cases.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main())
