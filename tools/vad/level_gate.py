#!/usr/bin/env python3
"""Replays the engine's frame vote with its noise-level gate ("snr-threshold") on the trainer's
held-out scenes, for a network's held-out outputs.

    level_gate.py --work WORK --d HELD_D [--bias B] [--window MS] [--enter MS] [--thresholds T,..]

WORK is the trainer's work folder (its held-out features and labels, the synthesised speech);
HELD_D the network's p(speech) - p(noise) on them (OUT/held_d.npy of a train_vad.py run). The
held-out scenes are made again from the trainer's seeds for their frame energies. Prints, per
threshold, the false starts a minute on babble and TV alone, the mean balanced accuracy (and at
0 dB) and the share of utterances (clean and 10 dB) not started within a second.
"""
import argparse
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_vad as tv  # noqa: E402
import vad_data as vd  # noqa: E402


def held_scenes(seed, hours):
    """The trainer's held-out scene arguments and keys, drawn after its training scenes."""
    rng = np.random.default_rng(seed + 2)
    rng.integers(0, 2 ** 31, int(hours * 3600 / 14))
    return tv.held_out_scene_list(rng)


def scene_db(args):
    """Frame energies as the engine frames them: the 16-bit samples' 25 ms windows."""
    x, lab, _, _, _ = tv.scene(args)
    e = np.maximum(vd.frame_db(np.clip(np.round(x), -32768, 32767)), -100)
    return np.concatenate([e, np.full(max(0, len(lab) - len(e)), e[-1])])[:len(lab)]


def votes(d, db, bias, thr, frames=200):
    """The engine's vote: speech when d >= bias, the frame's dB at least `thr` above the mean
    level of the frames voted noise and its energy above half the noise trace."""
    out = np.zeros(len(d), bool)
    level, trace = -100.0, 1.0
    for i in range(len(d)):
        e = int(10 ** (db[i] / 10) * 0.0025)
        if (1 - d[i]) / 2 > 0.8:
            if e <= trace:
                if e * 100 > trace:
                    trace = 0.05 * e + 0.95 * trace
            elif not (trace >= 100 and e >= 10 * trace):
                t = 0.02 * e + 0.98 * trace
                trace = min(t, 1.5 * trace) if trace >= 1 else t
        if d[i] >= bias:
            out[i] = db[i] - level >= thr and e > 0.5 * trace
        else:
            level = db[i] if level < -99.9 else (db[i] + (frames - 1) * level) / frames
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--work', required=True)
    ap.add_argument('--d', required=True)
    ap.add_argument('--bias', type=float, default=0.30)
    ap.add_argument('--window', type=int, default=400)
    ap.add_argument('--enter', type=int, default=300)
    ap.add_argument('--thresholds', default='-1000,-2,-1,0,3')
    ap.add_argument('--seed', type=int, default=46)
    ap.add_argument('--hours', type=float, default=2.5)
    ap.add_argument('--espeak', type=int, default=1200)
    ap.add_argument('--jobs', type=int, default=3)
    args = ap.parse_args()
    _, held_plan, _ = tv.voice_plan(args.seed, args.espeak)
    held_x = [u for _, u in tv.synthesize(os.path.join(args.work, 'speech'), held_plan, args.jobs)]
    scenes, keys = held_scenes(args.seed, args.hours)
    with ProcessPoolExecutor(args.jobs, initializer=tv._init_sets, initargs=({'held': held_x},)) as ex:
        db = list(ex.map(scene_db, scenes, chunksize=4))
    hy = np.load(os.path.join(args.work, 'held2_y.npy'))
    hr = np.load(os.path.join(args.work, 'held2_r.npy'))
    d = np.load(args.d)
    assert len(d) == len(hy) == sum(len(e) for e in db), 'held-out scenes of another generator'
    runs = [(k, a, b, e) for k, (a, b, _, _), e in zip(keys, hr, db)]
    rule = tv.Rule(window=args.window, enter=args.enter, leave=args.window // 2)
    for thr in [float(t) for t in args.thresholds.split(',')]:
        dec = [votes(d[a:b], e, args.bias, thr) for _, a, b, e in runs]
        ba, ba0, errs, starts = [], [], [], {}
        for i, ((kind, snr), a, b, _) in enumerate(runs):
            if snr == 'alone':
                n, s = starts.get(kind, (0, 0))
                starts[kind] = (n + len(rule.triggers(dec[i])), s + (b - a) / 6000.0)
                continue
            r, f = tv.rates(dec[i], hy[a:b])
            ba.append((r + 1 - f) / 2)
            if snr == 0:
                ba0.append(ba[-1])
            if snr in (10, 99):
                errs += tv.trigger_errors(rule.triggers(dec[i]), hy[a:b])
        print('snr-threshold %g: babble %.1f, TV %.1f starts a minute alone; mean balanced '
              'accuracy %.3f (0 dB %.3f); utterances missed %.0f %%'
              % (thr, starts['babble'][0] / starts['babble'][1], starts['tv'][0] / starts['tv'][1],
                 np.mean(ba), np.mean(ba0), 100.0 * sum(e is None for e in errs) / len(errs)),
              flush=True)


if __name__ == '__main__':
    main()
