#!/usr/bin/env python3
"""Evaluation material of the voice detector: the evaluation voices (never used in training)
and noises made with seeds training never drew.

    make_vad_eval.py OUT_DIR [--jobs N]

Writes into OUT_DIR:
- clean_<voice>.wav: the voice's evaluation sentences with 0.4-2 s pauses (about 30 s), and
  clean_<voice>.u8: one byte per 10 ms frame, 1 for speech (the clean speech's energy, the rule
  of the training labels);
- noise_<kind>.wav: 120 s of each noise (music, babble and tv of six talkers, street, car,
  keyboard, kitchen, pink) at a fixed RMS; the benchmark mixes them with the speech at a given SNR (speech RMS over
  its labelled frames against the noise RMS);
- index.txt: the voices and noises, one "voice NAME" or "noise KIND" line each;
- heldout_pink_10.wav: every voice in pink noise at 10 dB, one file (other benchmarks' speech).
Voices that are not installed are left out (index.txt lists those written).
"""
import argparse
import os
import sys
from concurrent.futures import ThreadPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vad_data as vd  # noqa: E402

NOISES = ('music', 'babble', 'tv', 'street', 'car', 'keyboard', 'kitchen', 'pink')
NOISE_SECONDS = 120
NOISE_RMS = 3000.0
SEED = 7046


def eval_voices():
    out = []
    for i, v in enumerate(vd.EVAL_ESPEAK_VARIANTS):
        out.append(('espeak-' + v, 'espeak', ('en-us' if i % 2 == 0 else 'en-gb') + '+' + v))
    have_fest = vd.festival_voices()
    out += [('festival-' + v, 'festival', v) for v in vd.EVAL_FESTIVAL if v in have_fest]
    out += [('flite-' + v, 'flite', v) for v in vd.EVAL_FLITE if v in vd.flite_voices()]
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--jobs', type=int, default=3)
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    work = os.path.join(out, 'speech')
    os.makedirs(work, exist_ok=True)
    voices = eval_voices()
    rng = np.random.default_rng(SEED)

    def say(v):
        name, eng, voice = v
        keys = []
        if eng == 'festival':
            items = [('%s_%d' % (name, j), t) for j, t in enumerate(vd.EVAL_SENTENCES)]
            vd.festival_batch(work, voice, items)
            keys = [k for k, _ in items]
        else:
            for j, t in enumerate(vd.EVAL_SENTENCES):
                k = '%s_%d' % (name, j)
                try:
                    if eng == 'espeak':
                        vd.espeak(work, k, t, voice, 160, 50)
                    else:
                        vd.flite(work, k, t, voice)
                except vd.UnknownVoice:
                    raise
                except Exception:
                    continue
                keys.append(k)
        utts = []
        for k in keys:
            p = os.path.join(work, k + '.wav')
            if os.path.exists(p):
                utts.append(vd.trim(vd.read_wav(p)))
        return name, utts

    with ThreadPoolExecutor(args.jobs) as ex:
        spoken = [s for s in ex.map(say, voices) if s[1]]
    lines = []
    tracks = []
    for name, utts in spoken:
        parts = [np.zeros(int(rng.uniform(1.0, 2.0) * vd.RATE) // vd.HOP * vd.HOP)]
        labs = [np.zeros(len(parts[0]) // vd.HOP, dtype=np.uint8)]
        for u in utts:
            u = u / vd.active_rms(u) * 10 ** (-26 / 20) * 32768  # -26 dBFS active level
            u = u[:len(u) // vd.HOP * vd.HOP]
            lab = vd.labels_of(u, len(u) // vd.HOP)
            gap = int(rng.uniform(0.4, 2.0) * vd.RATE) // vd.HOP * vd.HOP
            parts += [u, np.zeros(gap)]
            labs += [lab, np.zeros(gap // vd.HOP, dtype=np.uint8)]
        x = np.concatenate(parts)
        lab = np.concatenate(labs)
        vd.write_wav(os.path.join(out, 'clean_%s.wav' % name), x)
        lab.tofile(os.path.join(out, 'clean_%s.u8' % name))
        lines.append('voice ' + name)
        tracks.append((x, lab))
    pool = [u for _, us in spoken for u in us]
    for kind in NOISES:
        n = NOISE_SECONDS * vd.RATE
        k = {'music': 'band'}.get(kind, kind)
        nz = vd.make_noise(k, n, rng, vd.Babble(pool), talkers=6) * NOISE_RMS
        vd.write_wav(os.path.join(out, 'noise_%s.wav' % kind), nz)
        lines.append('noise ' + kind)
        if kind == 'pink':
            mixes = []
            for i, (x, lab) in enumerate(tracks):
                e = vd.frame_db(x)[:len(lab)]
                srms = np.sqrt(np.mean(10 ** (e[lab[:len(e)] == 1] / 10)) / vd.WIN)
                seg = np.resize(np.roll(nz, i * 7 * vd.RATE), len(x))
                mixes.append(x + seg * srms / NOISE_RMS / 10 ** 0.5)
            vd.write_wav(os.path.join(out, 'heldout_pink_10.wav'), np.concatenate(mixes))
    with open(os.path.join(out, 'index.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
