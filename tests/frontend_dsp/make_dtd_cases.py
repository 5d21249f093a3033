#!/usr/bin/env python3
"""Writes the double-talk detector's test fixtures, with float64 numpy references.

Usage: make_dtd_cases.py OUT_DIR

Text model files (one signed decimal per line, the bit pattern of a float32) are written as
OUT_DIR/<case>.txt; the reference for each is OUT_DIR/<case>.bin in the named-array format of
dsp_reference.py: "input" (blocks x numins x dimins), "output" (blocks x numouts x dimouts) and
"shape" (numins, numouts). The references are written from the layers' definitions over the
whole input history (no state rings), in double precision; tanh and sigmoid are exact here,
the library's table approximations stay within 2e-5 of them.

Also written: fbank.bin (log-mel features of random spectra, three normalisation modes),
hmm.bin (a two-state adaptive HMM run on random likelihoods), and the double-talk scene:
dtd_dense.txt (a hand-built Dense 80 -> 2 softmax on microphone-minus-reference log energy) with
dtd_scene.bin ("mic", "ref": float samples at 16 kHz on the 16-bit scale; "truth": near-end
presence per 20 ms block). Deterministic: fixed seeds.
"""
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from dsp_reference import write_arrays  # noqa: E402

PAD_GARBAGE = 99.0  # pad lanes of parameter rows must never be read


def pad(n):
    return 4 * ((n + 3) // 4)


def mat_block(m):
    r, c = m.shape
    out = np.full((r, pad(c)), PAD_GARBAGE)
    out[:, :c] = m
    return out.ravel()


def vec_block(v):
    out = np.full(pad(len(v)), PAD_GARBAGE)
    out[:len(v)] = v
    return out


def write_model(path, header, layers, blocks, crlf=False, comments=False):
    """header: numins, numouts, dimins, dimouts; layers: lists of up to 8 header ints."""
    p = [float(h) for h in header] + [float(len(layers))] + [7.0] * 5
    for lh in layers:
        row = [float(v) for v in lh] + [0.0] * (8 - len(lh)) + [5.0, 5.0]
        p += row
    for b in blocks:
        p += list(np.asarray(b, dtype=np.float64))
    bits = np.asarray(p, dtype=np.float32).view(np.int32)
    eol = '\r\n' if crlf else '\n'
    lines = []
    for k, v in enumerate(bits):
        if comments and k % 7 == 0:
            lines.append('# values from %d' % k)
            lines.append('')
        lines.append(('  %d' if comments and k % 3 == 0 else '%d') % int(v))
    with open(path, 'w', newline='') as f:
        f.write(eol.join(lines) + eol)
    return len(bits)


# ---- numpy layer definitions (float64) ----

def act(code, y):
    if code == 0:
        return y
    if code == 1:
        return np.where(y < 0, 0.0, y)
    if code == 2:
        return np.tanh(y)
    if code == 3:
        return 1.0 / (1.0 + np.exp(-y))
    e = np.exp(y - y.max())
    s = e / e.sum()
    return s if code == 4 else np.log(s)


def dense(x, w, b, code):
    y = w @ x + (b if b is not None else 0.0)
    return act(code, y)


def fsmn_seq(xs, lt, rt, lorder, rorder):
    """xs: blocks x dims for one channel; output over the whole history."""
    T, D = xs.shape

    def at(t):
        return xs[t] if t >= 0 else np.zeros(D)
    out = np.zeros((T, D))
    for t in range(T):
        y = at(t - rorder).copy()
        for l in range(lorder):
            y += lt[l] * at(t - rorder - (lorder - 1 - l))
        for r in range(rorder):
            y += rt[r] * at(t - (rorder - 1 - r))
        out[t] = y
    return out


def rnd(rng, *shape, scale=0.5):
    return rng.uniform(-scale, scale, size=shape)


def case_dense(rng):
    C, I, H, O = 2, 6, 5, 3
    w1, b1, w2 = rnd(rng, H, I), rnd(rng, H), rnd(rng, O, H)
    x = rnd(rng, 12, C, I, scale=2.0)
    y = np.array([[dense(dense(x[t, c], w1, b1, 1), w2, None, 4) for c in range(C)] for t in range(12)])
    layers = [[1, 0, I, H, 1, 1], [1, C, H, O, 0, 4]]
    return (C, C, I, O), (C, C), layers, [mat_block(w1), vec_block(b1), mat_block(w2)], x, y


def case_fsmn(rng, lorder=3, rorder=2):
    C, D = 2, 7
    lt, rt = rnd(rng, lorder, D), rnd(rng, rorder, D)
    x = rnd(rng, 12, C, D, scale=2.0)
    y = np.stack([fsmn_seq(x[:, c], lt, rt, lorder, rorder) for c in range(C)], axis=1)
    blocks = [mat_block(lt)] + ([mat_block(rt)] if rorder > 0 else [])
    # numins and numouts 0 in the header: as the caller says.
    return (0, 0, D, D), (C, C), [[4, 0, D, lorder, rorder]], blocks, x, y


def dfsmn_ref(x, stacks, dimouts, lorder, rorder):
    T, C, _ = x.shape
    cur = x
    for (we, be, wp, lt, rt) in stacks:
        hid = np.array([[dense(cur[t, c], we, be, 1) for c in range(C)] for t in range(T)])
        prj = np.array([[dense(hid[t, c], wp, None, 0) for c in range(C)] for t in range(T)])
        out = np.stack([fsmn_seq(prj[:, c], lt, rt, lorder, rorder) for c in range(C)], axis=1)
        if cur.shape[2] == dimouts:
            delayed = np.zeros_like(cur)
            delayed[rorder:] = cur[:T - rorder] if rorder > 0 else cur
            out = out + delayed
        cur = out
    return cur


def case_dfsmn(rng, dimins, dimouts, rorder):
    C, E, L, S = 2, 9, 3, 2
    stacks, blocks = [], []
    for u in range(S):
        din = dimins if u == 0 else dimouts
        st = (rnd(rng, E, din), rnd(rng, E), rnd(rng, dimouts, E), rnd(rng, L, dimouts),
              rnd(rng, rorder, dimouts))
        stacks.append(st)
        blocks += [mat_block(st[0]), vec_block(st[1]), mat_block(st[2]), mat_block(st[3])]
        if rorder > 0:
            blocks.append(mat_block(st[4]))
    x = rnd(rng, 12, C, dimins, scale=2.0)
    y = dfsmn_ref(x, stacks, dimouts, L, rorder)
    return (C, C, dimins, dimouts), (C, C), [[8, C, dimins, E, dimouts, L, rorder, S]], blocks, x, y


def case_sele(rng, numouts):
    C, I, N, P, L, R = 3, 6, 5, 3, 2, 1
    a_w, a_b, b_w, lt, rt, c_w, c_b = (rnd(rng, N, I), rnd(rng, N), rnd(rng, P, N), rnd(rng, L, P),
                                       rnd(rng, R, P), rnd(rng, N, P), rnd(rng, N))
    x = rnd(rng, 12, C, I, scale=2.0)
    T = 12
    a = np.array([[dense(x[t, c], a_w, a_b, 1) for c in range(C)] for t in range(T)])
    b = np.array([[dense(a[t, c], b_w, None, 0) for c in range(C)] for t in range(T)])
    f = np.stack([fsmn_seq(b[:, c], lt, rt, L, R) for c in range(C)], axis=1)
    y = np.array([[dense(f[t, c], c_w, c_b, 1) for c in range(C)] for t in range(T)])
    if numouts == 1:
        y = y.max(axis=1, keepdims=True)
    blocks = [mat_block(a_w), vec_block(a_b), mat_block(b_w), mat_block(lt), mat_block(rt),
              mat_block(c_w), vec_block(c_b)]
    outs = 1 if numouts == 1 else C
    return (C, outs, I, N), (C, outs), [[6, C, numouts, I, N, P, L, R]], blocks, x, y


def case_seq(rng, fusion):
    C, N, P, L, R, S = 3, 6, 3, 2, 1, 2
    T = 12
    x = rnd(rng, T, C, N, scale=2.0)
    cur = x
    blocks = []
    for i in range(S):
        wi, lt, rt, wo, bo = rnd(rng, P, N), rnd(rng, L, P), rnd(rng, R, P), rnd(rng, N, P), rnd(rng, N)
        blocks += [mat_block(wi), mat_block(lt), mat_block(rt), mat_block(wo), vec_block(bo)]
        chs = cur.shape[1]
        p = np.array([[dense(cur[t, c], wi, None, 0) for c in range(chs)] for t in range(T)])
        f = np.stack([fsmn_seq(p[:, c], lt, rt, L, R) for c in range(chs)], axis=1)
        cur = np.array([[dense(f[t, c], wo, bo, 1) for c in range(chs)] for t in range(T)])
        if i == fusion:
            cur = cur.max(axis=1, keepdims=True)
    outs = cur.shape[1]
    return (C, outs, N, N), (C, outs), [[5, C, N, P, L, R, S, fusion]], blocks, x, cur


def case_gru(rng):
    C, I, D = 2, 6, 5
    M = [rnd(rng, D, I) for _ in range(3)] + [rnd(rng, D, D) for _ in range(3)]
    V = [rnd(rng, D) for _ in range(6)]
    x = rnd(rng, 12, C, I, scale=2.0)
    sig = lambda v: 1.0 / (1.0 + np.exp(-v))  # noqa: E731
    y = np.zeros((12, C, D))
    for c in range(C):
        h = np.zeros(D)
        for t in range(12):
            r = sig(M[1] @ x[t, c] + V[1] + M[4] @ h + V[4])
            n = np.tanh(M[2] @ x[t, c] + V[2] + r * (M[5] @ h + V[5]))
            z = sig(M[0] @ x[t, c] + V[0] + M[3] @ h + V[3])
            h = z * h + (1 - z) * n
            y[t, c] = h
    blocks = [mat_block(m) for m in M] + [vec_block(v) for v in V]
    return (C, C, I, D), (C, C), [[2, C, I, D, 2]], blocks, x, y


def case_maxpool(rng):
    C, D = 3, 5
    x = rnd(rng, 12, C, D, scale=2.0)
    return (C, 1, D, D), (C, 1), [[9, C, D]], [], x, x.max(axis=1, keepdims=True)


def case_attention(rng, numouts):
    C, F, A, W = 3, 5, 4, 3
    w, b, v = rnd(rng, A, F), rnd(rng, A), rnd(rng, A, scale=2.0)
    T = 12
    x = rnd(rng, T, C, F, scale=2.0)
    score = lambda row: np.exp(v @ np.tanh(w @ row + b))  # noqa: E731
    if numouts == 1:
        seq = [(x[t, c], score(x[t, c])) for t in range(T) for c in range(C)]
        wins = [[(np.zeros(F), 1.0)] * (W * C) + seq[:(t + 1) * C] for t in range(T)]
        y = np.array([[sum(s * r for r, s in win[-W * C:]) / sum(s for _, s in win[-W * C:])]
                      for win in wins])
        outs = 1
    else:
        y = np.zeros((T, C, F))
        for c in range(C):
            win = [(np.zeros(F), 1.0)] * W
            for t in range(T):
                win = (win + [(x[t, c], score(x[t, c]))])[-W:]
                y[t, c] = sum(s * r for r, s in win) / sum(s for _, s in win)
        outs = C
    blocks = [mat_block(w), vec_block(b), vec_block(v)]
    return (C, outs, F, F), (C, outs), [[3, C, numouts, F, A, W]], blocks, x, y


def layer_cases(out):
    rng = np.random.default_rng(20261213)
    cases = {
        'dense': case_dense(rng),
        'fsmn': case_fsmn(rng),
        'fsmn_left_only': case_fsmn(rng, lorder=2, rorder=0),
        'dfsmn': case_dfsmn(rng, 6, 5, 1),
        'dfsmn_skip_r0': case_dfsmn(rng, 5, 5, 0),
        'fsmnsele_pool': case_sele(rng, 1),
        'fsmnsele': case_sele(rng, 0),
        'seqfsmn': case_seq(rng, -1),
        'seqfsmn_fusion0': case_seq(rng, 0),
        'gru': case_gru(rng),
        'maxpooling': case_maxpool(rng),
        'attention': case_attention(rng, 0),
        'attention_shared': case_attention(rng, 1),
    }
    for name, (header, shape, layers, blocks, x, y) in cases.items():
        write_model(os.path.join(out, name + '.txt'), header, layers, blocks)
        write_arrays(os.path.join(out, name + '.bin'),
                     {'input': x, 'output': y, 'shape': np.array(shape, dtype=np.float64)})
    # The dense model again, with comments, blank lines, leading blanks and CR LF line ends.
    header, _, layers, blocks, _, _ = cases['dense']
    write_model(os.path.join(out, 'dense_crlf.txt'), header, layers, blocks, crlf=True, comments=True)
    with open(os.path.join(out, 'layer_cases.txt'), 'w') as f:
        f.write('\n'.join(cases) + '\n')


# ---- features and HMM ----

def band_edges(fs=16000, numbins=320, featsize=40, frlower=0.0125, frupper=0.975):
    mel = lambda f: 0.0 if f <= 0 else 2595 * np.log10(1 + f / 700.0)  # noqa: E731
    ml, mh = mel(frlower * fs / 2), mel(frupper * fs / 2)
    return [int(np.floor((10 ** ((ml + i * (mh - ml) / (featsize + 1)) / 2595) - 1) * 700 * 2 *
                         numbins / fs + 0.5)) for i in range(featsize + 2)]


def fbank_energies(spec, edges):
    p = np.abs(spec) ** 2
    e = np.zeros(len(edges) - 2)
    for j in range(1, len(edges) - 1):
        lo, c, hi = edges[j - 1], edges[j], edges[j + 1]
        for k in range(lo, c):
            e[j - 1] += p[k] * (k - lo) / (c - lo)
        for k in range(c, hi):
            e[j - 1] += p[k] * (hi - k) / (hi - c)
    return e


def fbank_case(out):
    rng = np.random.default_rng(7)
    T, C, K = 4, 2, 320
    spec = (rng.normal(size=(T, C, K)) + 1j * rng.normal(size=(T, C, K))) * 30.0
    spec[:, 1, 100:200] = 0  # some bands empty: the floor at -75
    spec = spec.astype(np.complex64).astype(np.complex128)
    edges = band_edges()
    e = np.array([[fbank_energies(spec[t, c], edges) for c in range(C)] for t in range(T)])
    with np.errstate(divide='ignore'):
        d = np.maximum(10 * np.log10(e), -75.0)
    mode1 = np.zeros_like(d)
    m = np.zeros((C, 40))
    s = np.zeros((C, 40))
    for t in range(T):
        mode1[t] = (d[t] - m) / np.maximum(s, 1.0)
        s = 0.99 * s + 0.00999999 * np.abs(d[t] - m)
        m = 0.99 * m + 0.00999999 * d[t]
    mode2 = np.zeros_like(d)
    M = np.zeros((C, 40))
    for t in range(T):
        M = 0.975 * M + 0.024999976 * e[t]
        mode2[t] = np.sqrt(e[t] / (M + 1e-6) ** 0.98 + 2) - 1.4142135
    write_arrays(os.path.join(out, 'fbank.bin'),
                 {'spectra': spec, 'mode0': d, 'mode1': mode1, 'mode2': mode2,
                  'edges': np.array(edges, dtype=np.float64)})


def hmm_case(out):
    rng = np.random.default_rng(11)
    T, B, lam = 60, 8, 0.99
    obs = rng.uniform(0.01, 1.0, size=(T, 2))
    obs[20:35, 1] *= 3  # a stretch leaning to state 1
    n = 2
    alpha = np.array([3.0, 1.0]) / 4
    delta = alpha.copy()
    Tm = np.ones((2, 2)) + np.array([[2, 1], [1, 2]])

    def settran(Tm):
        Tm = Tm + 0.001
        return Tm / Tm.sum(axis=1, keepdims=True)
    Tm = settran(Tm)
    gammas, bests, paths = [], [], []
    back = np.zeros((n, T), dtype=int)
    for t in range(T):
        o = obs[t]
        xi = alpha[:, None] * Tm * o[None, :]
        g = xi.sum(axis=0)
        xi = xi / max(xi.sum(), 1e-6)
        g = g / g.sum()
        w = lam + (1 - lam) * (1 - g)
        Tm = w[:, None] * Tm + (1 - w[:, None]) * xi / np.maximum(g, 1e-6)[:, None]
        Tm = settran(Tm)
        alpha = g
        cand = delta[:, None] * Tm  # cand[j, i]
        arg = cand.argmax(axis=0)
        d2 = o * cand.max(axis=0)
        back[:, t] = arg
        best = int(d2.argmax())
        delta = d2 / d2.sum()
        gammas.append(g)
        bests.append(best)
        # the best path over the last B blocks (states before the start are 0)
        path = [best]
        for k in range(B - 1):
            tt = t - k
            path.append(back[path[-1], tt] if tt >= 0 else 0)
        paths.append(path[::-1])
    write_arrays(os.path.join(out, 'hmm.bin'),
                 {'obs': obs, 'gamma': np.array(gammas), 'best': np.array(bests, dtype=np.float64),
                  'path': np.array(paths, dtype=np.float64), 'tran': Tm})


# ---- the double-talk scene and its hand-built model ----

RATE = 16000


def shaped_noise(rng, n, lo, hi):
    spec = np.fft.rfft(rng.normal(size=n))
    f = np.fft.rfftfreq(n, 1.0 / RATE)
    spec[(f < lo) | (f > hi)] = 0
    spec /= np.sqrt(np.maximum(f, 50.0) / 50.0)  # falling like speech
    x = np.fft.irfft(spec, n)
    return x / np.sqrt(np.mean(x ** 2))


def syllables(rng, n, floor):
    """A syllable-rate envelope (3 ... 6 Hz), never below floor."""
    t = np.arange(n) / RATE
    rate = 4.5 + 1.5 * np.sin(2 * np.pi * 0.13 * t + rng.uniform(0, 6))
    phase = 2 * np.pi * np.cumsum(rate) / RATE
    env = floor + (1 - floor) * np.abs(np.sin(phase)) ** 1.5
    return env


def dtd_scene(out):
    rng = np.random.default_rng(31)
    seconds = 48
    n = seconds * RATE
    far = shaped_noise(rng, n, 120, 3800) * syllables(rng, n, 0.25) * 3000.0
    # Echo path: 8 ms direct delay, a few reflections and a short decaying tail, -20 dB overall.
    rir = np.zeros(1600)
    rir[128] = 1.0
    rir[300], rir[420], rir[610] = 0.5, -0.3, 0.2
    rir[640:] += rng.normal(size=960) * 0.05 * np.exp(-np.arange(960) / 250.0)
    rir *= 0.1 / np.sqrt(np.sum(rir ** 2))
    echo = np.convolve(far, rir)[:n]
    # Near-end talk in stretches of 3.5 ... 5 s, separated by echo-only stretches as long.
    truth = np.zeros(n, dtype=bool)
    pos = int(2.0 * RATE)
    while pos < n:
        length = int(rng.uniform(3.5, 5.0) * RATE)
        truth[pos:pos + length] = True
        pos += length + int(rng.uniform(3.5, 5.0) * RATE)
    near_sig = shaped_noise(rng, n, 200, 3400) * syllables(rng, n, 0.3) * 2500.0
    ramp = np.convolve(truth.astype(float), np.hanning(161) / np.hanning(161).sum(), 'same')
    near = near_sig * ramp
    noise = rng.normal(size=n) * 3.0  # about -80 dB below full scale
    mic = echo + near + noise
    blocks = truth[:n - n % 320].reshape(-1, 320).mean(axis=1) >= 0.5
    write_arrays(os.path.join(out, 'dtd_scene.bin'),
                 {'mic': mic, 'ref': far, 'truth': blocks.astype(np.float64)})
    # Dense 80 -> 2, softmax: the active logit grows by 0.5 per dB of microphone-minus-reference
    # energy averaged over the 40 bands, even at -10 dB; the inactive logit stays 0.
    slope, threshold_db = 0.5, -10.0
    w = np.zeros((2, 80))
    w[1, :40] = slope / 40
    w[1, 40:] = -slope / 40
    b = np.array([0.0, -slope * threshold_db])
    write_model(os.path.join(out, 'dtd_dense.txt'), (1, 1, 80, 2), [[1, 1, 80, 2, 1, 4]],
                [mat_block(w), vec_block(b)], comments=True)
    # Bias-only: always active (likelihoods about 0 and 1).
    write_model(os.path.join(out, 'dtd_always.txt'), (1, 1, 80, 2), [[1, 1, 80, 2, 1, 4]],
                [mat_block(np.zeros((2, 80))), vec_block(np.array([0.0, 12.0]))])


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    layer_cases(out)
    fbank_case(out)
    hmm_case(out)
    dtd_scene(out)
    with open(os.path.join(out, 'done'), 'w') as f:
        f.write('ok\n')


if __name__ == '__main__':
    main()
