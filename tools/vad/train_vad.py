#!/usr/bin/env python3
"""Trains the voice activity network on synthetic speech and writes the detector's files.

    train_vad.py OUT_DIR --fe-dump FE_DUMP [--work DIR] [--jobs N]

Writes OUT_DIR/ol_vad/ol_vad.cfg, OUT_DIR/ol_vad.bin and, only when the held-out set prefers
a decision bias other than 0.8, OUT_DIR/ol_cei.json. The held-out material (unseen sentences
and voices) stays in the work folder (default OUT_DIR/../vad_heldout) with heldout.txt, the
frame F1 figures.

Speech: espeak-ng sentences in several voices, speeds and pitches, 16 kHz through sox, with
0.5-2 s of silence around each. Noise: white and pink (sox synth) and babble of espeak-ng
utterances of other sentences; mixes at 0-20 dB in 5 dB steps. Labels: the clean speech's
c0 (fe_dump) above a fixed threshold; features: fe_dump on the mixes. Model: one hidden
ReLU layer, float weights, the feature normalisation folded into the first layer. Every
random choice comes from fixed seeds.
"""
import argparse
import json
import os
import subprocess
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', '..', 'frontend_dsp', 'tools'))
import qspopt  # noqa: E402
import vad_models  # noqa: E402

RATE = 16000
HOP = 160
C0_THRESHOLD = 12.0  # label threshold on the centre frame's c0 (the energy model's E0)
SNRS = (0, 5, 10, 15, 20)
NOISES = ('white', 'pink', 'babble')

TRAIN_SENTENCES = [
    'The quick brown fox jumps over the lazy dog.',
    'Please call me back when you get home tonight.',
    'The weather will be sunny with a light breeze.',
    'Turn left at the next corner and keep going.',
    'I would like two tickets for the evening show.',
    'Our meeting has been moved to Thursday morning.',
    'Can you tell me how far it is to the station?',
    'She bought fresh bread and cheese at the market.',
    'The train to the airport leaves every ten minutes.',
    'Remember to water the plants before you leave.',
    'My favourite colour has always been deep green.',
    'Set an alarm for half past six tomorrow.',
    'The children played football in the park all day.',
    'How many people live in this city now?',
    'Add milk, eggs and butter to the shopping list.',
    'The museum opens at nine and closes at five.',
]
HELDOUT_SENTENCES = [
    'What time does the library close on Sundays?',
    'He parked the blue car right outside the bakery.',
    'Could you play some quiet music in the kitchen?',
    'The river rose quickly after three days of rain.',
    'Send a message to my sister about the dinner.',
    'Nobody expected the concert to end so early.',
]
BABBLE_SENTENCES = [
    'Seven orange boxes were stacked beside the door.',
    'A strange noise came from the attic last night.',
    'Winter holidays are the best time for skiing.',
    'The painter mixed yellow and blue on his board.',
    'Fresh coffee smells wonderful in the morning.',
    'Several students waited outside the classroom.',
    'They walked along the beach until sunset.',
    'Fix the broken window before the storm arrives.',
]
TRAIN_VOICES = ['en-gb', 'en-us', 'en-gb-scotland', 'en-gb-x-rp+f3', 'en-us+m3', 'en-gb+f2']
HELDOUT_VOICES = ['en-029', 'en-gb-x-gbcwmd+f4']
BABBLE_VOICES = ['en-us+f1', 'en-gb+m2', 'en-gb-scotland+f5', 'en-029+m4', 'en-us+f4',
                 'en-gb-x-rp+m1']


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_wav(path):
    with wave.open(path, 'rb') as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1 and w.getframerate() == RATE
        return np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(np.float64)


def write_wav(path, x):
    x = np.clip(np.round(x), -32768, 32767).astype('<i2')
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(x.tobytes())


def speak(work, key, text, voice, speed, pitch, pad_before, pad_after):
    raw = os.path.join(work, key + '_raw.wav')
    out = os.path.join(work, key + '.wav')
    if not os.path.exists(out):
        run(['espeak-ng', '-v', voice, '-s', str(speed), '-p', str(pitch), '-w', raw, text])
        run(['sox', raw, '-r', str(RATE), '-b', '16', '-c', '1', out, 'pad', '%.3f' % pad_before,
             '%.3f' % pad_after])
        os.remove(raw)
    x = read_wav(out)
    return x[:len(x) // HOP * HOP]


def utterances(work, sentences, voices, seed, jobs):
    rng = np.random.default_rng(seed)
    plan = []
    for si, s in enumerate(sentences):
        for vi, v in enumerate(voices):
            plan.append(('s%d_%d_%d' % (seed, si, vi), s, v, int(rng.integers(140, 200)),
                         int(rng.integers(30, 71)), float(rng.uniform(0.5, 2.0)),
                         float(rng.uniform(0.5, 2.0))))
    with ThreadPoolExecutor(jobs) as ex:
        return list(ex.map(lambda p: speak(work, *p), plan))


def noise(work, kind, seconds, offset, jobs):
    """`seconds` of one noise, starting `offset` seconds into its fixed stream."""
    path = os.path.join(work, 'noise_%s.wav' % kind)
    total = 120
    if not os.path.exists(path):
        if kind in ('white', 'pink'):
            run(['sox', '-R', '-n', '-r', str(RATE), '-b', '16', '-c', '1', path, 'synth',
                 str(total), kind + 'noise', 'vol', '0.3'])
        else:
            streams = []
            for k, v in enumerate(BABBLE_VOICES):
                # Six or more talkers, each with four of the babble sentences.
                chosen = [BABBLE_SENTENCES[(k + j) % len(BABBLE_SENTENCES)] for j in range(4)]
                us = utterances(work, chosen, [v], 910 + k, jobs)
                s = np.concatenate(us)
                reps = int(np.ceil(total * RATE / len(s))) + 1
                s = np.tile(s, reps)[k * 7919:k * 7919 + total * RATE]
                streams.append(s / (np.sqrt(np.mean(s ** 2)) + 1e-9))
            b = np.sum(streams, axis=0)
            write_wav(path, b / np.max(np.abs(b)) * 12000)
    x = read_wav(path)
    a = int(offset * RATE)
    return x[a:a + int(seconds * RATE)]


def fe_features(fe_dump, cfg, wav_path, npy_path):
    run([fe_dump, '--format=npy', cfg, wav_path, npy_path])
    return np.load(npy_path).astype(np.float64)


def speech_rms(x, labels):
    """RMS over the frames labelled speech (whole signal when none)."""
    idx = np.nonzero(labels)[0]
    if idx.size == 0:
        return np.sqrt(np.mean(x ** 2)) + 1e-9
    seg = np.concatenate([x[i * HOP:(i + 1) * HOP] for i in idx if (i + 1) * HOP <= len(x)])
    return np.sqrt(np.mean(seg ** 2)) + 1e-9


class Labeller:
    def __init__(self, fe_dump, cfg, work):
        self.fe_dump, self.cfg, self.work = fe_dump, cfg, work

    def labels(self, clean, name):
        p = os.path.join(self.work, name + '.wav')
        write_wav(p, clean)
        f = fe_features(self.fe_dump, self.cfg, p, os.path.join(self.work, name + '.npy'))
        return (f[:, vad_models.CENTRE_C0] > C0_THRESHOLD).astype(np.int64)


def mix(clean, lab, nz, snr_db):
    n = nz[:len(clean)]
    if len(n) < len(clean):
        n = np.resize(n, len(clean))
    gain = speech_rms(clean, lab) / (np.sqrt(np.mean(n ** 2)) + 1e-9) / (10 ** (snr_db / 20))
    return clean + gain * n, gain


def forward(layers, x):
    (w1, b1), (w2, b2) = layers
    h = np.maximum(x @ w1.T + b1, 0)
    z = h @ w2.T + b2
    z -= z.max(axis=1, keepdims=True)
    e = np.exp(z)
    return e / e.sum(axis=1, keepdims=True)


def train(x, y, seed, hidden=32, epochs=6, batch=256, lr=2e-3):
    rng = np.random.default_rng(seed)
    mu, sd = x.mean(axis=0), x.std(axis=0) + 1e-6
    xn = (x - mu) / sd
    d = x.shape[1]
    w1 = rng.normal(0, np.sqrt(2.0 / d), (hidden, d))
    b1 = np.zeros(hidden)
    w2 = rng.normal(0, np.sqrt(1.0 / hidden), (2, hidden))
    b2 = np.zeros(2)
    params = [w1, b1, w2, b2]
    m = [np.zeros_like(p) for p in params]
    v = [np.zeros_like(p) for p in params]
    t = 0
    for _ in range(epochs):
        order = rng.permutation(len(xn))
        for a in range(0, len(order), batch):
            idx = order[a:a + batch]
            xb, yb = xn[idx], y[idx]
            h_pre = xb @ w1.T + b1
            h = np.maximum(h_pre, 0)
            z = h @ w2.T + b2
            z -= z.max(axis=1, keepdims=True)
            p = np.exp(z)
            p /= p.sum(axis=1, keepdims=True)
            g = p.copy()
            g[np.arange(len(yb)), yb] -= 1
            g /= len(yb)
            gw2 = g.T @ h
            gb2 = g.sum(axis=0)
            gh = g @ w2 * (h_pre > 0)
            gw1 = gh.T @ xb
            gb1 = gh.sum(axis=0)
            t += 1
            for i, gr in enumerate((gw1, gb1, gw2, gb2)):
                m[i] = 0.9 * m[i] + 0.1 * gr
                v[i] = 0.999 * v[i] + 0.001 * gr * gr
                params[i] -= lr * (m[i] / (1 - 0.9 ** t)) / (np.sqrt(v[i] / (1 - 0.999 ** t)) + 1e-8)
    w1, b1, w2, b2 = params
    # Fold the normalisation into the first layer.
    w1f = w1 / sd
    b1f = b1 - w1f @ mu
    return [(w1f, b1f), (w2, b2)]


def f1(decision, labels):
    tp = int(np.sum(decision & (labels == 1)))
    fp = int(np.sum(decision & (labels == 0)))
    fn = int(np.sum(~decision & (labels == 1)))
    return 2 * tp / max(1, 2 * tp + fp + fn)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--fe-dump', required=True)
    ap.add_argument('--work')
    ap.add_argument('--jobs', type=int, default=2)
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    work = os.path.abspath(args.work or os.path.join(out, '..', 'vad_heldout'))
    os.makedirs(work, exist_ok=True)
    cfg = vad_models.write_cfg(out)
    lab = Labeller(args.fe_dump, cfg, work)

    train_utts = utterances(work, TRAIN_SENTENCES, TRAIN_VOICES, 1, args.jobs)
    held_utts = utterances(work, HELDOUT_SENTENCES, HELDOUT_VOICES, 2, args.jobs)
    noises = {k: noise(work, k, 100, 0, args.jobs) for k in NOISES}

    # Training: every utterance with every noise at a drawn level, and clean once.
    rng = np.random.default_rng(5)
    clean_all = np.concatenate(train_utts)
    labels_all = lab.labels(clean_all, 'train_clean')
    starts = np.cumsum([0] + [len(u) for u in train_utts])
    clean_parts, mix_parts = [], []
    for k in NOISES:
        nz = noises[k][:80 * RATE]
        for i, u in enumerate(train_utts):
            ul = labels_all[starts[i] // HOP:starts[i + 1] // HOP]
            o = int(rng.integers(0, len(nz) - len(u)))
            m, _ = mix(u, ul, nz[o:], float(rng.choice(SNRS)))
            clean_parts.append(u)
            mix_parts.append(m)
    clean_parts += train_utts
    mix_parts += train_utts
    train_lab = lab.labels(np.concatenate(clean_parts), 'train_clean_rep')
    p = os.path.join(work, 'train_mix.wav')
    write_wav(p, np.concatenate(mix_parts))
    feats = fe_features(args.fe_dump, cfg, p, os.path.join(work, 'train_mix.npy'))
    n = min(len(feats), len(train_lab))
    layers = train(feats[:n], train_lab[:n], seed=9)
    model = qspopt.Model('ol_vad', in_dim=vad_models.FEATURE_DIM,
                         layers=[qspopt.fc(layers[0][0], layers[0][1], 'relu', 'f32'),
                                 qspopt.fc(layers[1][0], layers[1][1], 'none', 'f32')])
    vad_models.save(model, os.path.join(out, 'ol_vad.bin'))

    # Held-out: unseen sentences and voices, each noise at 0 and 10 dB (noise from the part
    # of each stream training never used), plus 10 s of each noise alone at the 10 dB level.
    held_clean = np.concatenate(held_utts)
    held_lab = lab.labels(held_clean, 'heldout_clean')
    hs = np.cumsum([0] + [len(u) for u in held_utts])
    lines, probs = [], {}
    for k in NOISES:
        nz = noises[k][85 * RATE:]
        for snr in (0, 10):
            parts, gains = [], []
            for i, u in enumerate(held_utts):
                m, g = mix(u, held_lab[hs[i] // HOP:hs[i + 1] // HOP], nz[(i * 3 % 5) * RATE:], snr)
                parts.append(m)
                gains.append(g)
            p = os.path.join(work, 'heldout_%s_%d.wav' % (k, snr))
            write_wav(p, np.concatenate(parts))
            f = fe_features(args.fe_dump, cfg, p, p[:-4] + '.npy')
            nn = min(len(f), len(held_lab))
            probs[(k, snr)] = (forward(layers, f[:nn]), held_lab[:nn])
            if snr == 10:
                write_wav(os.path.join(work, 'noise10_%s.wav' % k),
                          np.mean(gains) * nz[:10 * RATE])
            for i, u in enumerate(held_utts):
                write_wav(os.path.join(work, 'utt_%s_%d_%02d.wav' % (k, snr, i)), parts[i])
    for i, u in enumerate(held_utts):
        write_wav(os.path.join(work, 'utt_clean_%02d.wav' % i), u)

    best_bias, best = 0.8, -1.0
    for bias in np.round(np.arange(-0.8, 0.81, 0.1), 2):
        score = np.mean([f1(pr[:, 1] >= pr[:, 0] + bias, y) for (k, s), (pr, y) in probs.items()
                         if s == 10])
        if score > best + 1e-9:
            best, best_bias = score, float(bias)
    lines.append('bias %.2f (mean F1 at 10 dB %.4f; at 0.80: %.4f)' % (
        best_bias, best, np.mean([f1(pr[:, 1] >= pr[:, 0] + 0.8, y)
                                  for (k, s), (pr, y) in probs.items() if s == 10])))
    for (k, snr), (pr, y) in sorted(probs.items()):
        lines.append('%s %d dB F1 %.4f (bias %.2f)' % (k, snr, f1(pr[:, 1] >= pr[:, 0] + best_bias, y),
                                                        best_bias))
    # The energy switch on the label threshold, as a workspace of its own: its events on the
    # clean speech are the reference times of the held-out figures.
    ews = os.path.join(work, 'energy_ws')
    vad_models.write_cfg(ews)
    vad_models.save(vad_models.energy_model(2.0, C0_THRESHOLD), os.path.join(ews, 'ol_vad.bin'))
    cei = os.path.join(out, 'ol_cei.json')
    if abs(best_bias - 0.8) > 1e-6:
        with open(cei, 'w') as fo:
            json.dump({'vad': {'vad_param_asleep_speech_noise_thres': best_bias}}, fo)
    elif os.path.exists(cei):
        os.remove(cei)
    with open(os.path.join(work, 'heldout.txt'), 'w') as fo:
        fo.write('\n'.join(lines) + '\n')
    print('\n'.join(lines))


if __name__ == '__main__':
    main()
