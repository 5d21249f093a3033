#!/usr/bin/env python3
"""Voice activity detector files: the option file and small controllable network models.

    vad_models.py cfg DIR [--extra LINE ...]     DIR/ol_vad/ol_vad.cfg
    vad_models.py energy OUT [--a A] [--e0 E0] [--wtype f32|f16|int8]
        speech logit a * (c0 - E0) on the centre frame, noise logit 0
    vad_models.py fixed OUT --p 0|1               p(speech) fixed at 0 or 1
    vad_models.py fuzz-seed OUT                  option text and energy model as one fuzz input
    vad_models.py random OUT --seed S [--wtype f32|int8] [--hidden H]
        a one-hidden-layer network with random weights (for comparing with the reference)

The front end is 16 kHz MFCC with c0 spliced over 11 frames (FE_MFCC_0+P): 143 inputs,
c0 of the centre frame at index 65. Two outputs: noise, then speech.
"""
import argparse
import os
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..',
                                'frontend_dsp', 'tools'))
import qspopt  # noqa: E402

FEATURE_DIM = 143
CENTRE_C0 = 65
CFG_LINES = [
    '--input-type=FE_16K_16BIT_PCM',
    '--output-type=FE_MFCC_0+P',
    '--NNVAD::sample-frequency=16000',
]


def write_cfg(directory, extra=()):
    path = os.path.join(directory, 'ol_vad', 'ol_vad.cfg')
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = '\n'.join(CFG_LINES + list(extra)) + '\n'
    with open(path, 'w') as f:
        f.write(text)
    return path


def energy_model(a=2.0, e0=12.0, wtype='f32'):
    w = np.zeros((2, FEATURE_DIM), dtype=np.float32)
    w[1, CENTRE_C0] = a
    b = np.array([0.0, -a * e0], dtype=np.float32)
    return qspopt.Model('vad_energy', in_dim=FEATURE_DIM, layers=[qspopt.fc(w, b, 'none', wtype)])


def fixed_model(p):
    w = np.zeros((2, FEATURE_DIM), dtype=np.float32)
    b = np.array([-20.0, 20.0] if p >= 0.5 else [20.0, -20.0], dtype=np.float32)
    return qspopt.Model('vad_fixed', in_dim=FEATURE_DIM, layers=[qspopt.fc(w, b, 'none', 'f32')])


def random_model(seed, wtype='f32', hidden=16):
    rng = np.random.default_rng(seed)
    w1 = rng.normal(0, 0.05, (hidden, FEATURE_DIM)).astype(np.float32)
    b1 = rng.normal(0, 0.5, hidden).astype(np.float32)
    w2 = rng.normal(0, 0.3, (2, hidden)).astype(np.float32)
    b2 = rng.normal(0, 0.3, 2).astype(np.float32)
    return qspopt.Model('vad_random', in_dim=FEATURE_DIM,
                        layers=[qspopt.fc(w1, b1, 'relu', wtype), qspopt.fc(w2, b2, 'none', wtype)])


def save(model, out):
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    with open(out, 'wb') as f:
        f.write(qspopt.write(model))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest='cmd', required=True)
    c = sub.add_parser('cfg')
    c.add_argument('dir')
    c.add_argument('--extra', action='append', default=[])
    e = sub.add_parser('energy')
    e.add_argument('out')
    e.add_argument('--a', type=float, default=2.0)
    e.add_argument('--e0', type=float, default=12.0)
    e.add_argument('--wtype', default='f32')
    x = sub.add_parser('fixed')
    x.add_argument('out')
    x.add_argument('--p', type=float, required=True)
    z = sub.add_parser('fuzz-seed')
    z.add_argument('out')
    r = sub.add_parser('random')
    r.add_argument('out')
    r.add_argument('--seed', type=int, required=True)
    r.add_argument('--wtype', default='f32')
    r.add_argument('--hidden', type=int, default=16)
    args = ap.parse_args()
    if args.cmd == 'cfg':
        write_cfg(args.dir, args.extra)
    elif args.cmd == 'energy':
        save(energy_model(args.a, args.e0, args.wtype), args.out)
    elif args.cmd == 'fuzz-seed':
        os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
        with open(args.out, 'wb') as f:
            f.write(b'\x01' + ('\n'.join(CFG_LINES) + '\n').encode() + b'\x00' +
                    qspopt.write(energy_model()))
    elif args.cmd == 'fixed':
        save(fixed_model(args.p), args.out)
    else:
        save(random_model(args.seed, args.wtype, args.hidden), args.out)


if __name__ == '__main__':
    main()
