#!/usr/bin/env python3
"""Trains the residual-echo mask of the echo-cancellation pipeline and writes it as QspOpt
models: float (kinds 7/10) and int8 (kinds 6/9, "mindaes.bin").

    train_aes.py OUT_DIR --harness PATH [--heldout DIR] [--jobs N]
    train_aes.py features OUT.f32 --channels C [--dither] [--delta-win W --delta-order O]
                 IN.pcm...        numpy copy of the NN-mask filter bank (for the tests)

Scenes: espeak-ng near-end and far-end speech (sox to 16 kHz), echo paths like the linear echo
harness's (direct path, early reflections) plus long exponential tails and mild clipping of the
microphone, so that residual echo remains after the linear canceller, and noise. Each scene runs
through the linear echo harness; the mask sees three channels, 20 ms hops, 40 ms windows:
  0  the harness output (echo-cancelled microphone, 320 samples late),
  1  the reference as the delay estimator left it, two blocks (320 samples) late,
  2  the raw microphone, two blocks late,
as 3 x 80 log-mel features (this file's numpy copy of the filter bank). Target: the ideal
ratio mask of the near-end part of channel 0 (the near end 320 samples late) over all of it, on
the mask step's own analysis frames (Hamming 640, hop 320). Model: 240 -> 128 ReLU -> 321
sigmoid, no look-ahead, fitted in numpy with full-batch gradient steps (fixed seeds, one BLAS
thread), exported with s = mask and n = 1 - mask (642 outputs). The betas go in the file's tail.
"""
import argparse
import math
import os
import sys

# One BLAS thread: the same bytes on every run.
for _v in ('OPENBLAS_NUM_THREADS', 'OMP_NUM_THREADS', 'MKL_NUM_THREADS'):
    os.environ.setdefault(_v, '1')

import numpy as np  # noqa: E402

RATE = 16000


# ---- the NN-mask filter bank in numpy ----

def mel(f):
    return 1127.0 * np.log(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_weights(rate, n_fft, bands, low):
    """(bands, n_fft // 2 + 1) float32 weights as the C filter bank builds them."""
    lo, hi = mel(low), mel(rate / 2.0)
    step = (hi - lo) / (bands + 1)
    m = mel(np.arange(n_fft // 2) * rate / n_fft)
    w = np.zeros((bands, n_fft // 2 + 1), dtype=np.float32)
    for j in range(bands):
        edge, centre, top = lo + j * step, lo + (j + 1) * step, lo + (j + 2) * step
        inside = (m > edge) & (m < top)
        up = np.where(m <= centre, (m - edge) / step, (top - m) / step)
        w[j, :n_fft // 2] = np.where(inside, up, 0.0).astype(np.float32)
    return w


def hamming(n):
    return (0.54 - 0.46 * np.cos(2.0 * math.pi * np.arange(n) / (n - 1))).astype(np.float32)


def dither_values(count, state=17):
    """The filter bank's Gaussian dither sequence (same generator and arithmetic)."""
    out = np.empty(count, dtype=np.float64)
    x = state
    for i in range(count):
        x = (x * 214013 + 2531011) & 0xffffffff
        u1 = (((x >> 16) & 0x7fff) + 1) / 32769.0
        x = (x * 214013 + 2531011) & 0xffffffff
        u2 = (((x >> 16) & 0x7fff) + 1) / 32769.0
        out[i] = math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)
    return out


def deltas(feat, order, window):
    """Static frames followed by `order` cascaded regression deltas; frames before the first
    repeat it; output frame t is aligned to input frame t (it needs order * K later frames)."""
    K = (window - 1) // 2
    denom = 2.0 * sum(i * i for i in range(1, K + 1))
    T = feat.shape[0]
    pad = order * K
    levels = [np.concatenate([np.repeat(feat[:1], pad, axis=0), feat])]
    for _ in range(order):
        c = levels[-1]
        d = np.zeros_like(c)
        for t in range(K, len(c) - K):
            d[t] = sum(i * (c[t + i] - c[t - i]) for i in range(1, K + 1)) / denom
        levels.append(d)
    # Valid output frames: those with order * K later frames.
    out = []
    for t in range(T - order * K):
        out.append(np.concatenate([lv[t + pad] for lv in levels]))
    return np.array(out).reshape(-1, feat.shape[1] * (order + 1))


def logmel(x, rate=RATE, win_ms=40, hop_ms=20, bands=80, low=20, preemph=0.97, floor=1.1921e-7,
           dither=False, delta_win=0, delta_order=0):
    """x: (channels, samples) int16. Features of every hop that gives some, as the C filter
    bank does: frames f = 0, 1, ... over samples [f H, f H + W), channels concatenated."""
    x = np.asarray(x, dtype=np.float64)
    C, n = x.shape
    W, H = win_ms * rate // 1000, hop_ms * rate // 1000
    N = 1
    while N < W:
        N *= 2
    frames = (n - W) // H + 1 if n >= W else 0
    idx = np.arange(frames)[:, None] * H + np.arange(W)[None, :]
    win = hamming(W).astype(np.float64)
    weights = mel_weights(rate, N, bands, low).astype(np.float64)
    feats = np.zeros((frames, C, bands))
    d = dither_values(frames * C * W).reshape(frames, C, W) if dither else None
    for c in range(C):
        fr = x[c][idx]
        if dither:
            fr = (fr + d[:, c, :]).astype(np.float32).astype(np.float64)
        fr = fr - fr.mean(axis=1, keepdims=True)
        y = fr.copy()
        y[:, 1:] = fr[:, 1:] - preemph * fr[:, :-1]
        y[:, 0] = fr[:, 0] * (1.0 - preemph)
        spec = np.fft.rfft(y * win, N, axis=1)
        power = spec.real ** 2 + spec.imag ** 2
        feats[:, c, :] = np.log(np.maximum(power @ weights.T, floor))
    feats = feats.reshape(frames, C * bands)
    if delta_win > 0 and delta_order > 0:
        feats = deltas(feats, delta_order, delta_win)
    return feats


def analysis_frames(x, W=640, H=320):
    """Hamming-windowed 640-point spectra of the mask step's frames [f H, f H + W)."""
    x = np.asarray(x, dtype=np.float64)
    frames = (len(x) - W) // H + 1
    idx = np.arange(frames)[:, None] * H + np.arange(W)[None, :]
    return np.fft.rfft(x[idx] * hamming(W).astype(np.float64), axis=1)


def features_main(args):
    chans = [np.fromfile(p, dtype='<i2') for p in args.inputs]
    n = min(len(c) for c in chans)
    x = np.stack([c[:n] for c in chans])
    f = logmel(x, dither=args.dither, delta_win=args.delta_win, delta_order=args.delta_order)
    f.astype('<f4').tofile(args.out)
    return 0


def main():
    if len(sys.argv) > 1 and sys.argv[1] == 'features':
        ap = argparse.ArgumentParser()
        ap.add_argument('cmd')
        ap.add_argument('out')
        ap.add_argument('inputs', nargs='+')
        ap.add_argument('--dither', action='store_true')
        ap.add_argument('--delta-win', type=int, default=0)
        ap.add_argument('--delta-order', type=int, default=0)
        return features_main(ap.parse_args())
    raise SystemExit('training: not yet')


if __name__ == '__main__':
    sys.exit(main())
