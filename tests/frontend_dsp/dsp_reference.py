#!/usr/bin/env python3
"""Plain numpy references for the DSP kernels, in double precision.

Usage: dsp_reference.py IN OUT. Both files hold named arrays ("DSPA", count, then per array:
u32 name length, name, kind 'f' or 'c', u32 ndim, u32 dims, float32 data with complex values
interleaved). Input names are "<case>:<op>.<field>"; for every case the op's results are
written as "<case>:<op>.<result>". Tensors are (rows, cols, depth); "per bin" is the last axis.
"""
import struct
import sys

import numpy as np


def read_arrays(path):
    with open(path, 'rb') as f:
        data = f.read()
    assert data[:4] == b'DSPA'
    (count,) = struct.unpack_from('<I', data, 4)
    pos = 8
    arrays = {}
    for _ in range(count):
        (n,) = struct.unpack_from('<I', data, pos)
        pos += 4
        name = data[pos:pos + n].decode()
        pos += n
        kind = chr(data[pos])
        pos += 1
        (ndim,) = struct.unpack_from('<I', data, pos)
        pos += 4
        shape = struct.unpack_from('<%dI' % ndim, data, pos)
        pos += 4 * ndim
        count_f = int(np.prod(shape)) * (2 if kind == 'c' else 1)
        vals = np.frombuffer(data, dtype='<f4', count=count_f, offset=pos).astype(np.float64)
        pos += 4 * count_f
        if kind == 'c':
            vals = vals[0::2] + 1j * vals[1::2]
        arrays[name] = vals.reshape(shape)
    return arrays


def write_arrays(path, arrays):
    out = [b'DSPA', struct.pack('<I', len(arrays))]
    for name, a in sorted(arrays.items()):
        a = np.atleast_1d(np.asarray(a))
        cplx = np.iscomplexobj(a)
        out.append(struct.pack('<I', len(name)) + name.encode() + (b'c' if cplx else b'f'))
        out.append(struct.pack('<I', a.ndim) + struct.pack('<%dI' % a.ndim, *a.shape))
        if cplx:
            flat = np.empty(a.size * 2)
            flat[0::2] = a.real.ravel()
            flat[1::2] = a.imag.ravel()
        else:
            flat = a.ravel()
        out.append(flat.astype('<f4').tobytes())
    with open(path, 'wb') as f:
        f.write(b''.join(out))


def per_bin(t):
    """(rows, cols, depth) -> (depth, rows, cols) for matrix algebra per bin."""
    return np.moveaxis(t, 2, 0)


def from_bins(m):
    return np.moveaxis(m, 0, 2)


def hermitian_upper(t):
    """Rebuild a Hermitian tensor from its upper triangle (real diagonal)."""
    m = per_bin(t).copy()
    n = m.shape[1]
    for i in range(n):
        m[:, i, i] = m[:, i, i].real
        for j in range(i + 1, n):
            m[:, j, i] = np.conj(m[:, i, j])
    return from_bins(m)


def hinv2(r, eps, fallback):
    a = r[0, 0].real + eps
    d = r[1, 1].real + eps
    c = r[0, 1]
    with np.errstate(divide='ignore', invalid='ignore'):
        det = a * d - np.abs(c) ** 2
        out = np.zeros_like(r)
        out[0, 0] = d / det
        out[1, 1] = a / det
        out[0, 1] = -c / det
        out[1, 0] = np.conj(-c / det)
        if fallback:
            bad = ~(np.isfinite(out[0, 0]) & np.isfinite(out[1, 1]))
            out[0, 0][bad] = 1.0 / a[bad]
            out[0, 1][bad] = 0
            out[1, 0][bad] = 0
            out[1, 1][bad] = 0
    return out


def preemphasis(x, a, p):
    prev = np.concatenate(([p], x[:-1]))
    return {'y': x - a * prev, 'ret': x[-1]}


def deemphasis(x, a, p):
    y = np.zeros_like(x)
    for n in range(len(x)):
        p = x[n] + a * p
        y[n] = p
    return {'y': y, 'ret': p}


def update_inv_corr(p_old, c, a, b):
    p = per_bin(p_old)
    x = c.T[:, :, None]
    u = p @ x
    s = np.real(np.conj(x).transpose(0, 2, 1) @ u)
    h = b / (a + b * s)
    p_new = (p - h * (u @ np.conj(u).transpose(0, 2, 1))) / a
    return from_bins(p_new)


def rescale(t, threshold, s):
    out = t.copy()
    tr = np.real(np.trace(t, axis1=0, axis2=1))
    sel = tr > threshold
    out[:, :, sel] *= s
    return out


def hpf_design(p):
    import scipy.signal
    b, a = scipy.signal.butter(3, 25 * (p + 1), 'high', fs=16000)
    return {'coeffs': np.concatenate((b, a))}


def hpf_response(coeffs, cutoff):
    import scipy.signal
    _, h = scipy.signal.freqz(coeffs[:4], coeffs[4:], worN=[cutoff, 7999.999], fs=16000)
    return {'db': 20 * np.log10(np.abs(h))}


def lfilter(coeffs, x):
    import scipy.signal
    return {'y': np.stack([scipy.signal.lfilter(coeffs[:4], coeffs[4:], row) for row in x])}


def bypass_fade(out, raw, state):
    """The bypass cross-fade in 32-bit integer arithmetic, keeping the low 16 bits."""
    i = np.arange(256)
    angle = 2.0 * np.pi * i / 255.0
    c = np.cos(angle.astype(np.float32)).astype(np.float64)
    w = np.floor(np.minimum(32768.0 * np.sqrt(0.5 * (1.0 - c)), 32767.0)).astype(np.int64)
    out = out.astype(np.int64)
    raw = raw.astype(np.int64)
    y = out.copy()
    n = np.arange(128)
    if state == 1:
        v = out[:128] * w[128 + n] + raw[:128] * w[n] + 16384
        y[:128] = v >> 15
        y[128:] = raw[128:]
    else:
        v = raw[:128] * w[128 + n] + out[:128] * w[n] + 16384
        y[:128] = v >> 15
    y = ((y + 32768) % 65536) - 32768
    return {'y': y.astype(np.float64), 'table': w.astype(np.float64)}


def auxiva(mic, ref, alpha, subtract):
    """Steps of the per-bin recursive Wiener estimator; mic (steps, mics, bins), ref likewise."""
    steps, nm, nb = mic.shape
    nr = ref.shape[1]
    C = np.zeros((nb, nm, nr), complex)
    R = np.zeros((nb, nr, nr), complex)
    W = np.zeros((nb, nm, nr), complex)
    near = echo = None
    for t in range(steps):
        m = mic[t].T[:, :, None]
        x = ref[t].T[:, :, None]
        if subtract:
            echo = (W @ x)[:, :, 0].T
            near = mic[t] - echo
        C = alpha * C + (1 - alpha) * (m @ np.conj(x).transpose(0, 2, 1))
        R = alpha * R + (1 - alpha) * (x @ np.conj(x).transpose(0, 2, 1))
        if nr == 1:
            W = C / (R.real + 0.001)
        else:
            Rinv = np.moveaxis(hinv2(np.moveaxis(R, 0, 2), 0.001, True), 2, 0)
            W = C @ Rinv
    out = {'W': np.moveaxis(W, 0, 2)}
    if subtract:
        out['nearend'] = near
        out['echo'] = echo
    return out


def pwfres(near, echo, taps, beta):
    """The residual echo filter with the echo correlation inverted directly."""
    steps, chs, nb = near.shape
    xh = np.zeros((taps, chs, nb), complex)
    yh = np.zeros((taps, chs, nb), complex)
    Rx = np.zeros((chs, nb, taps, taps), complex)
    Ry = np.zeros((chs, nb, taps, taps), complex)
    if taps != 2:
        Ry[:] = 1e-5 * np.eye(taps)
    F = np.zeros((chs, nb, taps), complex)
    out = np.zeros_like(near)
    for t in range(steps):
        xh = np.concatenate((near[t][None], xh[:-1]))
        yh = np.concatenate((echo[t][None], yh[:-1]))
        if np.sum(np.abs(echo[t][0]) ** 2) < 3.1622778e-5:
            out[t] = near[t]
            continue
        for i in range(chs):
            x = xh[:, i, :].T[:, :, None]
            y = yh[:, i, :].T[:, :, None]
            Rx[i] = 0.25 * Rx[i] + 0.75 * (x @ np.conj(x).transpose(0, 2, 1))
            Ry[i] = 0.25 * Ry[i] + 0.75 * (y @ np.conj(y).transpose(0, 2, 1))
            if taps == 2:
                Q = np.linalg.inv(Ry[i] + 1e-5 * np.eye(2))
            else:
                Q = np.linalg.inv(Ry[i])
                big = np.real(np.trace(Q, axis1=1, axis2=2)) > 1e5
                Ry[i][big] *= 100.0
                Q[big] *= 0.01
            M = Q @ Rx[i]
            tr = beta + np.real(np.trace(M, axis1=1, axis2=2))
            gain = np.where(tr < 1e-6, 1.0, 1.0 / np.where(tr < 1e-6, 1.0, tr))
            F[i] = np.conj(M[:, :, 0] * gain[:, None])
            out[t, i] = np.sum(F[i].T * xh[:, i, :], axis=0)
    return {'nearend': out}


OPS = {
    'auxiva': lambda f: auxiva(f['mic'], f['ref'], f['alpha'][0], int(f['subtract'][0])),
    'pwfres': lambda f: pwfres(f['near'], f['echo'], int(f['taps'][0]), f['beta'][0]),
    'hpf_design': lambda f: hpf_design(int(f['p'][0])),
    'hpf_response': lambda f: hpf_response(f['coeffs'], f['cutoff'][0]),
    'lfilter': lambda f: lfilter(f['coeffs'], f['x']),
    'bypass_fade': lambda f: bypass_fade(f['out'], f['raw'], int(f['state'][0])),
    'preemphasis': lambda f: preemphasis(f['x'], f['a'][0], f['p'][0]),
    'deemphasis': lambda f: deemphasis(f['x'], f['a'][0], f['p'][0]),
    'sum_v': lambda f: {'ret': np.sum(f['x'])},
    'absSquareRow_cm': lambda f: {'y': np.abs(f['C'][int(f['i'][0])]) ** 2},
    'rowNormSquare_cm': lambda f: {'ret': np.sum(np.abs(f['C'][int(f['i'][0])]) ** 2)},
    'add_vv': lambda f: {'z': f['x'] + f['y']},
    'add_mm': lambda f: {'C': f['A'] + f['B']},
    'add_cmcm': lambda f: {'C': f['A'] + f['B']},
    'subtract_cmcm': lambda f: {'C': f['A'] - f['B']},
    'multiply_sv': lambda f: {'y': f['s'][0] * f['x']},
    'multiply_scv': lambda f: {'y': f['s'][0] * f['x']},
    'multiply_scm': lambda f: {'C': f['s'][0] * f['A']},
    'multiply_mv': lambda f: {'y': f['W'] @ f['x']},
    'multiplyAdd_mvv': lambda f: {'y': f['W'] @ f['x'] + f['b']},
    'multiply_vm': lambda f: {'C': f['x'][None, :] * f['A']},
    'multiply_vcm': lambda f: {'C': f['x'][None, :] * f['A']},
    'multiply_vct': lambda f: {'R': f['x'][None, None, :] * f['T']},
    'multiply_ctcm': lambda f: {'C': np.einsum('ijk,jk->ik', f['T'], f['A'])},
    'multiply_ctct': lambda f: {'R': np.einsum('ijk,jlk->ilk', f['T'], f['U'])},
    'entryMultiply_vv': lambda f: {'z': f['x'] * f['y']},
    'entryMultiply_vcv': lambda f: {'d': f['x'] * f['c']},
    'entryMultiplyAdd_vvv': lambda f: {'d': f['a'] + f['b'] * f['c']},
    'entryMultiplySumRows_mm': lambda f: {'c': f['c'] + np.sum(f['A'] * f['B'], axis=0)},
    'entryMultiplySumRows_cmcm': lambda f: {'c': f['c'] + np.sum(f['A'] * f['B'], axis=0)},
    'entryMultiplySumRows_ctct': lambda f: {'C': f['C'] + np.sum(f['T'] * f['U'], axis=0)},
    'entryInv_v': lambda f: {'y': 1.0 / (f['x'] + f['eps'][0])},
    'update_vv': lambda f: {'r': f['alpha'] * f['avg'] + f['beta'] * f['v']},
    'update_vv_nobeta': lambda f: {'r': f['alpha'] * f['avg'] + (1 - f['alpha']) * f['v']},
    'updateCorr_vcv': lambda f: {'r': f['alpha'] * f['r_old'] + f['beta'] * np.abs(f['c']) ** 2},
    'updateCorr_cm': lambda f: {'R': f['a'][0] * f['R_old'] + f['b'][0] * np.einsum(
        'ik,jk->ijk', f['C'], np.conj(f['C']))},
    'updateCorr_vcm': lambda f: {'R': f['alpha'] * f['R_old'] + f['beta'] * np.einsum(
        'ik,jk->ijk', f['C'], np.conj(f['C']))},
    'updateCorr_vcmcm': lambda f: {'R': f['alpha'] * f['R_old'] + f['beta'] * np.einsum(
        'ik,jk->ijk', f['X'], np.conj(f['Y']))},
    'updateInvCorr_cm': lambda f: {'P': update_inv_corr(f['P_old'], f['C'], f['a'][0],
                                                        f['b'][0])},
    'hinv2_ct': lambda f: {'R_inv': hinv2(f['R'], f['eps'][0], False)},
    'hinv2AEC_ct': lambda f: {'R_inv': hinv2(f['R'], f['eps'][0], True)},
    'diagload_ct': lambda f: {'T': f['T'] + f['eps'][0] * np.eye(f['T'].shape[0])[:, :, None]},
    'rescale_ct': lambda f: {'T': rescale(f['T'], f['threshold'][0], f['s'][0])},
    'realTraces': lambda f: {'v': np.real(np.trace(f['T'], axis1=0, axis2=1))},
    'rfft': lambda f: {'X': np.fft.rfft(f['x'])},
    'cfft': lambda f: {'X': np.fft.fft(f['x'])},
    'cifft': lambda f: {'x': np.fft.ifft(f['X'])},
}


def main():
    inputs = read_arrays(sys.argv[1])
    cases = {}
    for name, a in inputs.items():
        case, field = name.rsplit('.', 1)
        cases.setdefault(case, {})[field] = a
    outputs = {}
    for case, fields in cases.items():
        op = case.split(':', 1)[1]
        for key, value in OPS[op](fields).items():
            outputs[case + '.' + key] = value
    write_arrays(sys.argv[2], outputs)
    return 0


if __name__ == '__main__':
    sys.exit(main())
