#!/usr/bin/env python3
"""Writes the recorded material of the echo comparison's independent family: raw 16-bit
little-endian mono PCM at 16 kHz, decoded with sox from Debian data packages that the mask's
trainer never reads (they serve evaluation only):

  make_echo_bench_recordings.py OUT_DIR

OUT_DIR/rec_far_speech.pcm   fillets-ng-data-nl: the big fish's Dutch lines ("-v-" files)
OUT_DIR/rec_near_speech.pcm  fillets-ng-data-nl: the small fish's lines ("-m-" files), another actor
OUT_DIR/rec_music.pcm        frozen-bubble-data: the game's three music tracks
OUT_DIR/rec_keys.pcm         bucklespring-data: recorded key presses and releases, typed at
                             random (fixed seed) over 30 s
Files are taken in sorted order; speech lines are joined with 0.3-0.7 s pauses. Deterministic
for a given package version and sox.
"""
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np

RATE = 16000
FILLETS = '/usr/share/games/fillets-ng/sound'
FROZEN = '/usr/share/games/frozen-bubble/snd'
BUCKLE = '/usr/share/buckle/wav'


def decode(path):
    with tempfile.TemporaryDirectory() as tmp:
        raw = os.path.join(tmp, 'a.raw')
        subprocess.run(['sox', '-D', path, '-r', str(RATE), '-b', '16', '-c', '1', '-e',
                        'signed-integer', '-t', 'raw', raw], check=True, stderr=subprocess.DEVNULL)
        return np.fromfile(raw, dtype='<i2').astype(np.float64)


def speech(pattern, seconds, rng):
    files = sorted(glob.glob(os.path.join(FILLETS, '*', 'nl', pattern)))
    if not files:
        raise SystemExit('make_echo_bench_recordings: no %s under %s (fillets-ng-data-nl)' % (pattern, FILLETS))
    parts, total = [], 0
    for path in files:
        x = decode(path)
        if len(x) < RATE // 2:
            continue
        # Each line at the same speech level (RMS over the voiced part).
        active = np.abs(x) > 0.02 * np.abs(x).max()
        x *= 3000.0 / (np.sqrt(np.mean(x[active] ** 2)) + 1e-9)
        parts += [x, np.zeros(int(RATE * rng.uniform(0.3, 0.7)))]
        total += len(x)
        if total > seconds * RATE:
            break
    return np.concatenate(parts)


def music():
    tracks = [decode(os.path.join(FROZEN, n)) for n in
              ('frozen-mainzik-1p.ogg', 'frozen-mainzik-2p.ogg', 'introzik.ogg')]
    y = np.concatenate(tracks)
    return y * (3000.0 / (np.sqrt(np.mean(y ** 2)) + 1e-9))


def keys(rng, seconds=30):
    clicks = [decode(p) for p in sorted(glob.glob(os.path.join(BUCKLE, '*.wav')))]
    if not clicks:
        raise SystemExit('make_echo_bench_recordings: no key sounds under %s (bucklespring-data)' % BUCKLE)
    n = seconds * RATE
    y = np.zeros(n + RATE)
    at = 0
    while at < n:
        c = clicks[int(rng.integers(len(clicks)))]
        y[at:at + len(c)] += c[:len(y) - at]
        # Bursts of typing with pauses between words and sentences.
        at += int(RATE * (rng.uniform(0.08, 0.25) if rng.random() < 0.85 else rng.uniform(0.5, 2.0)))
    y = y[:n]
    return y * (1000.0 / (np.sqrt(np.mean(y ** 2)) + 1e-9))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(72)
    for name, x in (('rec_far_speech', speech('*-v-*.ogg', 240, rng)),
                    ('rec_near_speech', speech('*-m-*.ogg', 240, rng)),
                    ('rec_music', music()), ('rec_keys', keys(rng))):
        np.clip(np.round(x), -32768, 32767).astype('<i2').tofile(os.path.join(out, name + '.pcm'))
    return 0


if __name__ == '__main__':
    sys.exit(main())
