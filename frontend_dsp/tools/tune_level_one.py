#!/usr/bin/env python3
"""Compares settings of the long-tail canceller's first level on training scenes.

  tune_level_one.py --harness linear_echo_harness [--codes 110,105/0.75,...] [--work DIR]

Scenes as the mask's trainer builds them (train_aes.py's training voices and music, its rooms,
loudspeakers and noise; seeds of their own): far end alone for 24 s with an echo-path change at
12 s, bulk delays 20-300 ms, RT60 0.2-0.7 s. Each setting C or C/F runs the engine's default
linear stage with update code C (and first-level forgetting factor F):
linear_echo_harness --engine-defaults --update-code C [--forgetting F]. Reported per scene and
as means and worst cases: echo reduction before and after the change, the re-convergence time
(after the change, until 0.5 s windows reach the after-change reduction less 3 dB) and the
harness's CPU seconds.
Evaluation voices and the comparison bench's scenes are never used here.
"""
import argparse
import os
import resource
import subprocess
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import train_aes  # noqa: E402

RATE = 16000
LATENCY = 320  # the harness's output lag
SECONDS = 24
CHANGE = 12 * RATE
SEED = 7000
SCENES = [(0.2, False, 20), (0.4, True, 40), (0.7, False, 80), (0.2, True, 150),
          (0.4, False, 300), (0.7, True, 40), (0.4, False, 150), (0.2, True, 80)]


def make_scenes(work):
    tools = train_aes.scene_tools()
    far = train_aes.utterances(tools, train_aes.FAR_TEXTS, train_aes.FAR_VOICES, 1)
    n = SECONDS * RATE
    out = []
    for i, (rt60, is_music, delay_ms) in enumerate(SCENES):
        rng = np.random.default_rng(SEED + i)
        x = tools.music(n, rng) if is_music else train_aes.place(rng, far, n, 0, (800, 4000))
        x *= 10 ** (rng.uniform(-24, -14) / 20) * 32768
        played = tools.loudspeaker(x, rng)
        bulk = delay_ms * RATE // 1000
        ha = tools.room_ir(rng, rt60, rng.uniform(0, 6), bulk, 0.5)
        hb = tools.room_ir(rng, rt60, rng.uniform(0, 6), bulk + int(rng.integers(0, 32)),
                           rng.uniform(0.35, 0.65))
        ea = np.convolve(played, ha)[:n]
        eb = np.convolve(played, hb)[:n]
        echo = np.concatenate([ea[:CHANGE], eb[CHANGE:]])
        mic = echo + rng.standard_normal(n) * 32.8
        name = os.path.join(work, 'scene%d' % i)
        tools.write(name + '_mic.pcm', mic)
        tools.write(name + '_ref.pcm', x)
        out.append((name, rt60, is_music, delay_ms))
    return out


def erle(mic, res, far, a, b):
    em = eo = 0.0
    for k in range(a // 160, b // 160):
        s = slice(160 * k, 160 * (k + 1))
        if np.mean(far[s] ** 2) <= 100.0 ** 2:
            continue
        em += np.sum(mic[s] ** 2)
        eo += np.sum(res[s] ** 2)
    return 10 * np.log10(max(em, 1.0) / max(eo, 1.0))


def run(harness, name, setting):
    code, _, forgetting = setting.partition('/')
    extra = ['--forgetting', forgetting] if forgetting else []
    before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime
    subprocess.run([harness, '--mic', name + '_mic.pcm', '--ref', name + '_ref.pcm', '--out',
                    name + '_out.pcm', '--engine-defaults', '--update-code', code] + extra,
                   check=True)
    cpu = resource.getrusage(resource.RUSAGE_CHILDREN).ru_utime - before
    mic = np.fromfile(name + '_mic.pcm', dtype='<i2').astype(np.float64)
    far = np.fromfile(name + '_ref.pcm', dtype='<i2').astype(np.float64)
    out = np.fromfile(name + '_out.pcm', dtype='<i2').astype(np.float64)
    res = np.zeros_like(mic)
    res[:len(out) - LATENCY] = out[LATENCY:]
    e0 = erle(mic, res, far, 3 * RATE, CHANGE)
    e1 = erle(mic, res, far, CHANGE + RATE, SECONDS * RATE)
    reconv = 9.0
    for t in range(CHANGE, SECONDS * RATE - RATE // 2 + 1, RATE // 10):
        if erle(mic, res, far, t, t + RATE // 2) >= e1 - 3.0:
            reconv = (t - CHANGE) / RATE
            break
    return e0, e1, reconv, cpu


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--harness', required=True)
    ap.add_argument('--codes', default='110,105,104,102')
    ap.add_argument('--work', default='/tmp/tune_level_one')
    ap.add_argument('--reuse', action='store_true', help='the scenes in --work are made')
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    scenes = make_scenes(args.work) if not args.reuse else [
        (os.path.join(args.work, 'scene%d' % i),) + s for i, s in enumerate(SCENES)]
    for code in args.codes.split(','):
        rows = [run(args.harness, s[0], code) for s in scenes]
        for s, r in zip(scenes, rows):
            print('code %s rt60 %.1f %-6s %3d ms: erle %5.1f, after change %5.1f dB, '
                  're-convergence %.1f s' % (code, s[1], 'music' if s[2] else 'speech', s[3],
                                              r[0], r[1], r[2]))
        r = np.array(rows)
        print('code %s: erle mean %.1f (min %.1f), after change %.1f (min %.1f), '
              're-convergence mean %.2f worst %.1f s, cpu %.2f s' %
              (code, r[:, 0].mean(), r[:, 0].min(), r[:, 1].mean(), r[:, 1].min(),
               r[:, 2].mean(), r[:, 2].max(), r[:, 3].sum()), flush=True)


if __name__ == '__main__':
    main()
