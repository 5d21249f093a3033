#!/usr/bin/env python3
"""Makes the front end's test audio: raw 16-bit little-endian mono PCM files.

Usage: make_fe_audio.py OUT_DIR

  speech16k.raw, speech8k.raw   espeak-ng sentences, resampled with sox
  noise16k.raw, noise8k.raw     sox white noise
  sweep16k.raw, sweep8k.raw     sox sine sweep
  tone_{sine,saw}_{F}.raw       sox tones at 16 kHz, F in 100 120 220 300 Hz
  white16k.raw                  sox white noise for the voicing test
  speech_p20.raw, speech_p80.raw  espeak-ng with pitch 20 and 80, 16 kHz
  speech_p20.acf, speech_p80.acf  numpy autocorrelation pitch per 10 ms frame (float64 Hz,
                                  0 where the autocorrelation finds no clear period)

Deterministic for a given espeak-ng and sox (fixed texts, voices and seeds; sox without dither).
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), *[os.pardir] * 4,
                                'tools'))
import synth_voices  # noqa: E402

TEXT = ('The quick brown fox jumps over the lazy dog. '
        'She sells sea shells by the sea shore, and the shells she sells are surely sea shells.')
PITCH_TEXT = 'Seven silver swans swam silently seaward over the calm blue lake.'


def sox_raw(args, path, rate):
    subprocess.run(['sox', '-D'] + args + ['-r', str(rate), '-b', '16', '-c', '1', '-e',
                                           'signed-integer', '-t', 'raw', path], check=True)


def speech(text, path, rate, pitch=None, voice='en-us'):
    synth_voices.check_voice('espeak', voice)
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'tts.wav')
        cmd = ['espeak-ng', '-v', voice, '-s', '150', '-w', wav]
        if pitch is not None:
            cmd += ['-p', str(pitch)]
        subprocess.run(cmd + [text], check=True)
        sox_raw([wav], path, rate)


def synth(path, rate, seconds, *what):
    subprocess.run(['sox', '-D', '-R', '-n', '-r', str(rate), '-b', '16', '-c', '1', '-e',
                    'signed-integer', '-t', 'raw', path, 'synth', str(seconds)] + list(what),
                   check=True)


def acf_pitch(path, rate=16000, shift=160, window=400, fmin=50.0, fmax=400.0):
    """Per 10 ms frame: the lag of the highest normalised autocorrelation peak in the f0 range,
    as Hz; 0 when that peak is below 0.5. The frame at t covers samples t*shift onwards over
    one window plus the longest lag."""
    x = np.fromfile(path, dtype='<i2').astype(np.float64)
    lo, hi = int(rate / fmax), int(rate / fmin)
    out = []
    t = 0
    while t * shift + window + hi <= len(x):
        seg = x[t * shift:t * shift + window + hi]
        a = seg[:window] - seg[:window].mean()
        best, best_lag = 0.0, 0
        e1 = np.dot(a, a)
        for lag in range(lo, hi + 1):
            b = seg[lag:lag + window] - seg[:window].mean()
            den = np.sqrt(e1 * np.dot(b, b))
            r = np.dot(a, b) / den if den > 0 else 0.0
            if r > best:
                best, best_lag = r, lag
        out.append(rate / best_lag if best >= 0.5 and best_lag > 0 else 0.0)
        t += 1
    return np.array(out, dtype='<f8')


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for rate, tag in ((16000, '16k'), (8000, '8k')):
        speech(TEXT, os.path.join(out, 'speech%s.raw' % tag), rate)
        synth(os.path.join(out, 'noise%s.raw' % tag), rate, 2.0, 'whitenoise', 'vol', '0.3')
        synth(os.path.join(out, 'sweep%s.raw' % tag), rate, 2.0, 'sine', '50-%d' % (rate // 2 - 100),
              'vol', '0.5')
    for f in (100, 120, 220, 300):
        synth(os.path.join(out, 'tone_sine_%d.raw' % f), 16000, 2.0, 'sine', str(f), 'vol', '0.5')
        synth(os.path.join(out, 'tone_saw_%d.raw' % f), 16000, 2.0, 'sawtooth', str(f), 'vol', '0.5')
    synth(os.path.join(out, 'white16k.raw'), 16000, 2.0, 'whitenoise', 'vol', '0.3')
    for p in (20, 80):
        raw = os.path.join(out, 'speech_p%d.raw' % p)
        speech(PITCH_TEXT, raw, 16000, pitch=p)
        acf_pitch(raw).tofile(os.path.join(out, 'speech_p%d.acf' % p))
    return 0


if __name__ == '__main__':
    sys.exit(main())
