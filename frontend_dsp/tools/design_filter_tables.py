#!/usr/bin/env python3
"""Designs the filter-bank prototypes and the high-pass tables and writes them as C source.

Usage: design_filter_tables.py OUTPUT.c
       design_filter_tables.py --check COMMITTED.c OUTPUT.c

--check designs the tables afresh into OUTPUT.c and holds them and COMMITTED.c (the file the
build uses) to the design's limits and to each other within the tolerances below. The
optimiser's floating-point path follows the CPU's vector units (numpy picks AVX-512, AVX2 or
SSE kernels at run time), so the taps of another machine differ: the type-1 prototype, whose
optimum is flat, by up to about 0.14 per tap. What must agree is what the tables do.

Prototype of filter-bank type t (block B, K = 6 branches, K*B taps): a low-delay low-pass whose
analysis/synthesis cascade (with the 0.9 pre/de-emphasis pair) turns an impulse into a single
peak `gain` exactly `delay` samples later at every input phase. The taps minimise the stop-band
energy above 1.25 band spacings subject to a heavily weighted reconstruction penalty
(L-BFGS from a square-root Hann start that reconstructs exactly). The result is checked by
running the filter bank block by block in double precision; tables that miss the impulse limits
are not written. Deterministic: fixed start, fixed iteration budget, no random input to the
optimiser (the white-noise check uses a fixed seed), and the reference BLAS underneath.
"""
import re
import sys

from reference_blas import use_reference_blas
use_reference_blas()

import numpy as np  # noqa: E402
import scipy.optimize  # noqa: E402
import scipy.signal  # noqa: E402

K = 6
EMPHASIS = 0.9
# type: (block B, reconstruction index m0 (delay = B + 2*B*m0), peak gain, peak limit, rest limit,
# highest stop-band level in dB)
TYPES = {
    1: dict(B=160, m0=0, gain=0.96, peak_tol=0.02, rest_limit=0.02, stop_limit_db=-33.0),
    5: dict(B=320, m0=1, gain=0.9955, peak_tol=0.01, rest_limit=0.01, stop_limit_db=-40.0),
}
SDR_LIMIT_DB = 25.0   # white-noise SI-SDR of the analysis-synthesis cascade
STOP_EDGE = 1.25      # stop band from this many band spacings (pi/B)
# --check: how far tables of another machine may be from the committed ones. The peak to 1e-4,
# the stop-band level to 3 dB, the two cascades' outputs for the same white noise to 60 dB
# SI-SDR of each other, the high-pass tables (closed-form Butterworth) to 1e-6 per coefficient.
# Measured over 24 optimiser paths (start taps moved by 1e-9 to 1e-3, as another CPU's last
# bits move them): the type-1 stop band lands anywhere from -34.0 to -37.1 dB (committed
# -35.9), the cascades agree to 86.6 dB or better and the peaks to 1e-5. A stop-band edge moved
# from 1.25 to 1.5 band spacings shows as 6.8 dB, a gain moved by 1e-3 as 1e-3.
AGREE_PEAK = 1e-4
AGREE_STOP_DB = 3.0
AGREE_OUTPUT_DB = 60.0
AGREE_HPF = 1e-6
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


def white_noise(B):
    return np.random.default_rng(20240229).standard_normal(B * 400)


def measure_prototype(h, B, m0):
    """The figures the design is held to: the cascade's impulse peak (lowest and highest over
    the input phases) and its largest other sample, its white-noise SI-SDR and the prototype's
    highest stop-band level."""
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
    x = white_noise(B)
    y = filter_bank(h, B, x)
    sdr = si_sdr(x[10 * B:len(x) - delay], y[10 * B + delay:])
    H = np.abs(np.fft.rfft(h, 16384))
    freqs = np.arange(len(H)) * 2.0 * np.pi / 16384
    stop_db = 20.0 * np.log10(np.max(H[freqs >= STOP_EDGE * np.pi / B]) / H[0])
    return dict(taps=len(h), lo=lo, hi=hi, delay=delay, rest=rest, sdr=sdr, stop_db=stop_db)


def describe(t, m):
    return ('type %d: %d taps, peak %.5f..%.5f after %d samples, largest other %.2e, '
            'white-noise SI-SDR %.1f dB, stop band %.1f dB'
            % (t, m['taps'], m['lo'], m['hi'], m['delay'], m['rest'], m['sdr'], m['stop_db']))


def within_limits(m, gain, peak_tol, rest_limit, stop_limit_db, **_):
    return (abs(m['lo'] - gain) <= peak_tol and abs(m['hi'] - gain) <= peak_tol
            and m['rest'] < rest_limit and m['sdr'] >= SDR_LIMIT_DB
            and m['stop_db'] <= stop_limit_db)


def check_prototype(t, h, B, m0, gain, peak_tol, rest_limit, stop_limit_db):
    m = measure_prototype(h, B, m0)
    print(describe(t, m))
    return within_limits(m, gain, peak_tol, rest_limit, stop_limit_db)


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


def c_source():
    """The tables as C source, or None when a prototype misses its limits."""
    out = ['/* Generated by frontend_dsp/tools/design_filter_tables.py; do not edit. */',
           '#include "frontend_dsp/FilterTables.h"', '']
    for t, cfg in TYPES.items():
        h = design_prototype(cfg['B'], cfg['m0'], cfg['gain'])
        if not check_prototype(t, h, **cfg):
            sys.stderr.write('type %d prototype misses its impulse limits; nothing written\n' % t)
            return None
        out.append('const float PPFBank_prototype%d[%d] = {' % (t, len(h)))
        out.append(c_floats(h))
        out.append('};')
        out.append('')
    for cutoff, coeffs in hpf_tables():
        out.append('const float HPF%d[8] = {' % cutoff)
        out.append(c_floats(coeffs, per_line=4))
        out.append('};')
        out.append('')
    return '\n'.join(out)


def read_tables(path):
    """{name: float64 array} of every `const float NAME[N] = {...};` in a C file."""
    text = open(path, encoding='ascii').read()
    tables = {}
    for m in re.finditer(r'const float (\w+)\[(\d+)\] = \{(.*?)\};', text, re.S):
        values = np.array([float(v) for v in re.findall(r'([-+0-9.eE]+)f', m.group(3))])
        if len(values) != int(m.group(2)):
            raise ValueError('%s: %s holds %d values, declared %s'
                             % (path, m.group(1), len(values), m.group(2)))
        tables[m.group(1)] = values
    return tables


def check_against(committed_path, fresh_path):
    """Both files within the limits, and the fresh tables agree with the committed ones."""
    committed, fresh = read_tables(committed_path), read_tables(fresh_path)
    ok = sorted(committed) == sorted(fresh)
    if not ok:
        print('tables differ: committed %s, fresh %s' % (sorted(committed), sorted(fresh)))
    for t, cfg in TYPES.items():
        name = 'PPFBank_prototype%d' % t
        if name not in committed or name not in fresh:
            ok = False
            continue
        B, m0 = cfg['B'], cfg['m0']
        figures = {}
        for which, tables in (('committed', committed), ('fresh', fresh)):
            m = measure_prototype(tables[name], B, m0)
            figures[which] = m
            good = within_limits(m, **cfg)
            print('%-9s %s%s' % (which, describe(t, m), '' if good else '  <-- outside the limits'))
            ok &= good
        a, b = figures['committed'], figures['fresh']
        x = white_noise(B)
        with np.errstate(divide='ignore'):  # identical tables agree to +inf dB
            agree_db = si_sdr(filter_bank(committed[name], B, x), filter_bank(fresh[name], B, x))
        agree = (len(committed[name]) == len(fresh[name])
                 and abs(a['lo'] - b['lo']) <= AGREE_PEAK and abs(a['hi'] - b['hi']) <= AGREE_PEAK
                 and abs(a['stop_db'] - b['stop_db']) <= AGREE_STOP_DB
                 and agree_db >= AGREE_OUTPUT_DB)
        print('type %d: largest tap difference %.3g; the two cascades agree to %.1f dB SI-SDR%s'
              % (t, np.max(np.abs(committed[name] - fresh[name])), agree_db,
                 '' if agree else '  <-- beyond the tolerances'))
        ok &= agree
    for name in sorted(n for n in committed if n.startswith('HPF')):
        if name in fresh:
            diff = np.max(np.abs(committed[name] - fresh[name]) / np.maximum(1.0, np.abs(committed[name])))
            if diff > AGREE_HPF:
                print('%s: coefficients differ by %.3g  <-- beyond the tolerance' % (name, diff))
                ok = False
    print('tables agree' if ok else 'tables do not agree')
    return ok


def main(argv):
    check = None
    if len(argv) == 3 and argv[0] == '--check':
        check, argv = argv[1], argv[2:]
    if len(argv) != 1 or argv[0].startswith('-'):
        sys.stderr.write('usage: design_filter_tables.py [--check COMMITTED.c] OUTPUT.c\n')
        return 2
    source = c_source()
    if source is None:
        return 1
    with open(argv[0], 'w', encoding='ascii', newline='\n') as f:
        f.write(source)
    if check is not None and not check_against(check, argv[0]):
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
