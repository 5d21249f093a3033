#!/usr/bin/env python3
"""Designs the filter-bank prototypes and the high-pass tables and writes them as C source.

Usage: design_filter_tables.py OUTPUT.c

Prototype of filter-bank type t (block B, K = 6 branches, K*B taps): a low-delay low-pass whose
analysis/synthesis cascade (with the 0.9 pre/de-emphasis pair) turns an impulse into a single
peak `gain` exactly `delay` samples later at every input phase. The taps minimise the stop-band
energy above 1.25 band spacings subject to a heavily weighted reconstruction penalty
(L-BFGS from a square-root Hann start that reconstructs exactly). The result is checked by
running the filter bank block by block in double precision; tables that miss the impulse limits
are not written. Deterministic: fixed start, fixed iteration budget, no random input to the
optimiser (the white-noise check uses a fixed seed), and the reference BLAS underneath.
"""
import sys

from reference_blas import use_reference_blas
use_reference_blas()

import numpy as np  # noqa: E402
import scipy.optimize  # noqa: E402
import scipy.signal  # noqa: E402

K = 6
EMPHASIS = 0.9
# type: (block B, reconstruction index m0 (delay = B + 2*B*m0), peak gain, peak limit, rest limit)
TYPES = {
    1: dict(B=160, m0=0, gain=0.96, peak_tol=0.02, rest_limit=0.02),
    5: dict(B=320, m0=1, gain=0.9955, peak_tol=0.01, rest_limit=0.01),
}
STOP_EDGE = 1.25      # stop band from this many band spacings (pi/B)
RECON_WEIGHT = 1e4
MAX_ITER = 4000


def start_taps(B, m0, gain):
    h = np.zeros(K * B)
    t = np.arange(2 * B)
    w = np.sqrt(0.5 * (1.0 - np.cos(2.0 * np.pi * (t + 0.5) / (2 * B))))
    first = 0 if m0 == 0 else B
    h[first:first + 2 * B] = w
    return h * np.sqrt(gain)


def objective(B, m0, gain, nfft):
    """Stop-band energy plus weighted reconstruction error, with its gradient."""
    n = K * B
    freqs = np.arange(nfft // 2 + 1) * 2.0 * np.pi / nfft
    mask = (freqs >= STOP_EDGE * np.pi / B).astype(float)
    side = np.full(nfft // 2 + 1, 2.0)
    side[0] = side[-1] = 1.0
    stop_weight = mask * side / nfft
    target = np.zeros((K - 1, B))
    target[m0, :] = gain
    # Branch j of the analysis pairs with branch i = 1 + 2m - j of the mirrored phase: the
    # reconstruction terms are R[m] = sum_j G[j] Gm[1 + 2m - j], written as one matrix S over
    # the K x K branch products.
    S = np.zeros((K - 1, K * K))
    for m in range(K - 1):
        for j in range(K):
            i = 1 + 2 * m - j
            if 0 <= i < K:
                S[m, j * K + i] = 1.0

    def f(h):
        G = h.reshape(K, B)
        Gm = G[:, ::-1]
        products = (G[:, None, :] * Gm[None, :, :]).reshape(K * K, B)
        R = S @ products - target
        H = np.fft.rfft(h, nfft)
        stop = np.sum(stop_weight * np.abs(H) ** 2)
        g_stop = 2.0 * np.fft.irfft(mask * H, nfft)[:n]
        Q = (S.T @ R).reshape(K, K, B)
        g_rec = 4.0 * np.einsum('jib,ib->jb', Q, Gm)
        return RECON_WEIGHT * np.sum(R ** 2) + stop, RECON_WEIGHT * g_rec.ravel() + g_stop

    return f


def design_prototype(B, m0, gain):
    nfft = 1 << int(np.ceil(np.log2(4 * K * B)))
    f = objective(B, m0, gain, nfft)
    res = scipy.optimize.minimize(f, start_taps(B, m0, gain), jac=True, method='L-BFGS-B',
                                  options={'maxiter': MAX_ITER, 'maxcor': 30})
    return res.x.astype(np.float32).astype(np.float64)


def filter_bank(h, B, x):
    """Analysis then synthesis, block by block, as the library runs it (double precision)."""
    nb = len(x) // B
    pre = scipy.signal.lfilter([1.0, -EMPHASIS], [1.0], x)
    hist = np.zeros(K * B)
    acc = np.zeros(K * B)
    mid = np.zeros(nb * B)
    for i in range(nb):
        hist = np.concatenate((hist[B:], pre[i * B:(i + 1) * B]))
        u = (hist * h[::-1]).reshape(-1, 2 * B).sum(axis=0)
        u = np.fft.irfft(np.fft.rfft(u), 2 * B)
        acc += np.tile(u, K // 2) * h
        mid[i * B:(i + 1) * B] = acc[:B]
        acc = np.concatenate((acc[B:], np.zeros(B)))
    return scipy.signal.lfilter([1.0], [1.0, -EMPHASIS], mid)


def si_sdr(ref, est):
    a = np.dot(est, ref) / np.dot(ref, ref)
    err = est - a * ref
    return 10.0 * np.log10(np.sum((a * ref) ** 2) / np.sum(err ** 2))


def check_prototype(t, h, B, m0, gain, peak_tol, rest_limit):
    delay = B + 2 * B * m0
    lo, hi, rest = np.inf, -np.inf, 0.0
    for phase in range(B):
        x = np.zeros(B * (K + 8))
        x[B + phase] = 1.0
        y = filter_bank(h, B, x)
        peak = y[B + phase + delay]
        lo, hi = min(lo, peak), max(hi, peak)
        y[B + phase + delay] = 0.0
        rest = max(rest, np.max(np.abs(y)))
    x = np.random.default_rng(20240229).standard_normal(B * 400)
    y = filter_bank(h, B, x)
    sdr = si_sdr(x[10 * B:len(x) - delay], y[10 * B + delay:])
    H = np.abs(np.fft.rfft(h, 16384))
    freqs = np.arange(len(H)) * 2.0 * np.pi / 16384
    stop_db = 20.0 * np.log10(np.max(H[freqs >= STOP_EDGE * np.pi / B]) / H[0])
    print('type %d: %d taps, peak %.5f..%.5f after %d samples, largest other %.2e, '
          'white-noise SI-SDR %.1f dB, stop band %.1f dB'
          % (t, len(h), lo, hi, delay, rest, sdr, stop_db))
    ok = abs(lo - gain) <= peak_tol and abs(hi - gain) <= peak_tol and rest < rest_limit
    return ok and sdr >= 25.0


def hpf_tables():
    tables = []
    for p in range(1, 11):
        b, a = scipy.signal.butter(3, 25 * (p + 1), 'high', fs=16000)
        tables.append((25 * (p + 1), np.concatenate((b, a))))
    return tables


def c_floats(values, per_line=6):
    words = ['%sf' % np.format_float_scientific(np.float32(v), unique=True, trim='-')
             for v in values]
    lines = []
    for i in range(0, len(words), per_line):
        lines.append('    ' + ', '.join(words[i:i + per_line]) + ',')
    return '\n'.join(lines)


def main():
    if len(sys.argv) != 2:
        sys.stderr.write('usage: design_filter_tables.py OUTPUT.c\n')
        return 2
    out = ['/* Generated by frontend_dsp/tools/design_filter_tables.py; do not edit. */',
           '#include "frontend_dsp/FilterTables.h"', '']
    for t, cfg in TYPES.items():
        h = design_prototype(cfg['B'], cfg['m0'], cfg['gain'])
        if not check_prototype(t, h, **cfg):
            sys.stderr.write('type %d prototype misses its impulse limits; nothing written\n' % t)
            return 1
        out.append('const float PPFBank_prototype%d[%d] = {' % (t, len(h)))
        out.append(c_floats(h))
        out.append('};')
        out.append('')
    for cutoff, coeffs in hpf_tables():
        out.append('const float HPF%d[8] = {' % cutoff)
        out.append(c_floats(coeffs, per_line=4))
        out.append('};')
        out.append('')
    with open(sys.argv[1], 'w', encoding='ascii', newline='\n') as f:
        f.write('\n'.join(out))
    return 0


if __name__ == '__main__':
    sys.exit(main())
