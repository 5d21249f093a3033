#!/usr/bin/env python3
"""Makes echo scenes for the linear echo harness: raw 16-bit little-endian mono PCM at 16 kHz.

  make_echo_scenes.py OUT_DIR            the standard set (below), with a manifest.json
  make_echo_scenes.py --check-voice ENGINE VOICE   fails unless the synthesiser has the voice
  make_echo_scenes.py OUT_DIR --scene NAME --delay D [--tail-ms T] [--near] [--no-far]
                                         [--seed S] [--echo-gain G]

Far-end speech comes from espeak-ng, resampled to 16 kHz with sox. The echo is a numpy
convolution of the far end with a path made of the direct path at delay D plus reflections
within the next 8 ms (and, with --tail-ms, an exponentially decaying tail of that RT60);
noise at -60 dBFS is added. Near-end speech uses another voice. Per scene NAME the files are
NAME_mic.pcm, NAME_ref.pcm and the microphone's parts NAME_echo.pcm and NAME_near.pcm
(float32 before rounding is not kept: the parts are rounded like the microphone).
Deterministic for a given espeak-ng and sox: fixed texts, voices and seeds.
The mask's trainer takes the helpers of real rooms from here too (room_ir, loudspeaker, music,
tts for espeak-ng, flite and festival voices).
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'tools'))
import synth_voices  # noqa: E402

RATE = 16000
FAR_TEXT = ('The weather today will be mostly sunny with a light breeze from the west. '
            'Temperatures will rise to twenty two degrees in the afternoon. '
            'Tomorrow brings clouds and some rain in the evening, so take an umbrella. '
            'The weekend looks warm and dry across the whole region.')
NEAR_TEXT = ('Could you please turn the music down and tell me when my next meeting starts? '
             'I also need a reminder to call the office at four.')
FAR_VOICE = 'en-us'
NEAR_VOICE = 'en-gb+f3'
NOISE_DBFS = -60.0
STANDARD = [
    # name, delay D, tail RT60 ms (0: none), far end, near end
    ('echo_d1200', 1200, 0, True, False),
    ('echo_d2000', 2000, 0, True, False),
    ('echo_d4000', 4000, 0, True, False),
    ('near_only', 1200, 0, False, True),
    ('long_tail', 1200, 150, True, False),
]


def speech(text, voice, speed):
    check_voice('espeak', voice)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'tts.wav')
        raw = os.path.join(tmp, 'tts.raw')
        subprocess.run(['espeak-ng', '-v', voice, '-s', str(speed), '-w', wav, text], check=True)
        # -D: no dither; sox's default dither is random, so the scenes would differ per run.
        subprocess.run(['sox', '-D', wav, '-r', str(RATE), '-b', '16', '-c', '1', '-e',
                        'signed-integer', '-t', 'raw', raw], check=True)
        return np.fromfile(raw, dtype='<i2').astype(np.float64)


def check_voice(engine, voice):
    """Raises ValueError for a voice the synthesiser does not know (they all speak their default
    voice for such a name without an error)."""
    synth_voices.check_voice(engine, voice)


def tts(engine, voice, text, speed=None):
    """Speech of one TTS engine ('espeak', 'flite' or 'festival') at 16 kHz, float64."""
    if engine == 'espeak':
        return speech(text, voice, speed or 160)
    check_voice(engine, voice)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'tts.wav')
        raw = os.path.join(tmp, 'tts.raw')
        if engine == 'flite':
            subprocess.run(['flite', '-voice', voice, '-t', text, '-o', wav], check=True)
        else:
            txt = os.path.join(tmp, 'tts.txt')
            with open(txt, 'w') as f:
                f.write(text)
            subprocess.run(['text2wave', '-eval', '(voice_%s)' % voice, txt, '-o', wav],
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(['sox', '-D', wav, '-r', str(RATE), '-b', '16', '-c', '1', '-e',
                        'signed-integer', '-t', 'raw', raw], check=True)
        return np.fromfile(raw, dtype='<i2').astype(np.float64)


def room_ir(rng, rt60, drr_db, bulk, gain):
    """A room's impulse response: the direct path at `bulk` with gain `gain`, sparse early
    reflections in the next 30 ms and a noise tail decaying 60 dB per RT60 that darkens as it
    decays; the tail's energy is the direct path's less `drr_db`."""
    tail = int(1.2 * rt60 * RATE)
    decay = 6.9078 / (rt60 * RATE)
    g = rng.standard_normal(tail)
    from scipy.signal import lfilter
    t = np.zeros(tail)
    state = np.zeros(1)
    for at in range(16, tail, 256):  # the one-pole low-pass closes block by block
        a = 0.2 + 0.7 * at / tail
        t[at:at + 256], state = lfilter([1 - a], [1.0, -a], g[at:at + 256], zi=state)
    t *= np.exp(-decay * np.arange(tail))
    for _ in range(8):
        at = 16 + int(rng.integers(0, 480))
        t[at] += rng.choice([-1.0, 1.0]) * rng.uniform(0.3, 0.7) * np.exp(-decay * at) * 8
    scale = math.sqrt(gain * gain / 10 ** (drr_db / 10.0) / max(np.sum(t * t), 1e-12))
    h = np.zeros(bulk + tail)
    h[bulk] = gain
    h[bulk + 1:] += t[1:] * scale
    return h


def loudspeaker(x, rng):
    """A small loudspeaker: band-limited (high-pass 100-250 Hz, low-pass 4-7 kHz) and softly
    clipping above a knee."""
    from scipy.signal import butter, sosfilt
    sos = np.concatenate([butter(4, rng.uniform(100, 250), 'highpass', fs=RATE, output='sos'),
                          butter(4, rng.uniform(4000, 7000), 'lowpass', fs=RATE, output='sos')])
    y = sosfilt(sos, x)
    knee = rng.uniform(6000.0, 20000.0)
    a = np.abs(y)
    over = a > knee
    y[over] = np.sign(y[over]) * (knee + 8000.0 * np.tanh((a[over] - knee) / 8000.0))
    return y


def music(n, rng):
    """Music-like far end: chords, melody notes and held tones of a few harmonics under
    attack-decay envelopes, unit RMS."""
    y = np.zeros(n)
    at = 0
    while at < n:
        kind = int(rng.integers(3))  # 0 chord, 1 melody note, 2 held tone
        dur = int((1.5 if kind == 2 else 0.6 if kind == 0 else 0.25) * RATE *
                  rng.uniform(0.7, 1.3))
        root = int(rng.integers(40, 76))
        notes = [root, root + 4, root + 7, root + 12] if kind == 0 else [root]
        m = min(dur, n - at)
        t = np.arange(m) / RATE
        env = (1 - np.exp(-t * 200)) * np.exp(-t * (0.5 if kind == 2 else 3.0))
        for note in notes:
            f = 440.0 * 2 ** ((note - 69) / 12.0)
            v = sum(np.sin(2 * math.pi * f * h * t) / (h * h) for h in range(1, 7)
                    if f * h < RATE / 2)
            y[at:at + m] += env * v / len(notes)
        at += dur
    return y / (np.sqrt(np.mean(y ** 2)) + 1e-9)


def echo_path(delay, tail_ms, rng, gain):
    length = delay + 128 + (int(RATE * tail_ms * 2 / 1000) if tail_ms else 0) + 1
    h = np.zeros(length)
    h[delay] = gain
    # Reflections within the 8 ms after the direct path.
    for _ in range(6):
        at = delay + int(rng.integers(4, 128))
        h[at] += gain * rng.uniform(0.1, 0.4) * rng.choice([-1.0, 1.0])
    if tail_ms:
        n = np.arange(length - delay - 128)
        decay = np.exp(-6.9078 * n / (RATE * tail_ms / 1000.0))
        h[delay + 128:] += gain * 0.3 * rng.standard_normal(len(n)) * decay
    return h


def write(path, x):
    np.clip(np.round(x), -32768, 32767).astype('<i2').tofile(path)


def make_scene(out_dir, name, delay, tail_ms, far_on, near_on, seed, echo_gain, far, near):
    rng = np.random.default_rng(seed)
    length = max(len(far) if far_on else 0, len(near) if near_on else 0) + delay + RATE
    ref = np.zeros(length)
    if far_on:
        ref[:len(far)] = far
    echo = np.convolve(ref, echo_path(delay, tail_ms, rng, echo_gain))[:length] if far_on \
        else np.zeros(length)
    near_part = np.zeros(length)
    if near_on:
        near_part[RATE // 2:RATE // 2 + len(near)] = near
    noise = rng.standard_normal(length) * 32768.0 * 10 ** (NOISE_DBFS / 20.0)
    write(os.path.join(out_dir, name + '_mic.pcm'), echo + near_part + noise)
    write(os.path.join(out_dir, name + '_ref.pcm'), ref)
    write(os.path.join(out_dir, name + '_echo.pcm'), echo)
    write(os.path.join(out_dir, name + '_near.pcm'), near_part)
    return {'name': name, 'delay': delay, 'tail_ms': tail_ms, 'far': far_on, 'near': near_on,
            'samples': length, 'far_samples': len(far) if far_on else 0}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == '--check-voice':
        try:
            check_voice(sys.argv[2], sys.argv[3])
        except ValueError as e:
            print(e, file=sys.stderr)
            return 1
        return 0
    ap = argparse.ArgumentParser()
    ap.add_argument('out_dir')
    ap.add_argument('--scene')
    ap.add_argument('--delay', type=int, default=1200)
    ap.add_argument('--tail-ms', type=int, default=0)
    ap.add_argument('--near', action='store_true')
    ap.add_argument('--no-far', action='store_true')
    ap.add_argument('--seed', type=int, default=29)
    ap.add_argument('--echo-gain', type=float, default=0.5)
    args = ap.parse_args()
    os.makedirs(args.out_dir, exist_ok=True)
    far = speech(FAR_TEXT, FAR_VOICE, 150)
    near = speech(NEAR_TEXT, NEAR_VOICE, 160)
    if args.scene:
        scenes = [(args.scene, args.delay, args.tail_ms, not args.no_far, args.near)]
    else:
        scenes = STANDARD
    manifest = []
    for i, (name, delay, tail, far_on, near_on) in enumerate(scenes):
        manifest.append(make_scene(args.out_dir, name, delay, tail, far_on, near_on,
                                   args.seed + i, args.echo_gain, far, near))
    with open(os.path.join(args.out_dir, 'manifest.json'), 'w') as f:
        json.dump(manifest, f, indent=1)
    return 0


if __name__ == '__main__':
    sys.exit(main())
