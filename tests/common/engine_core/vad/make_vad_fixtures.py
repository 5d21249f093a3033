#!/usr/bin/env python3
"""Fixtures of the voice activity tests: option file, controllable models, test audio and the
reference probabilities of two random networks on that audio.

    make_vad_fixtures.py OUT_DIR FE_DUMP
"""
import os
import struct
import subprocess
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, '..', '..', '..', '..')
sys.path.insert(0, os.path.join(ROOT, 'tools', 'vad'))
sys.path.insert(0, os.path.join(ROOT, 'frontend_dsp', 'tools'))
import qspopt  # noqa: E402
import vad_models  # noqa: E402


def write_wav(path, x):
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.asarray(x, dtype='<i2').tobytes())


def read_npy_features(path):
    return np.load(path).astype(np.float32)


def softmax_speech(logits):
    z = logits - logits.max(axis=1, keepdims=True)
    e = np.exp(z)
    return e[:, 1] / e.sum(axis=1)


def main():
    out, fe_dump = sys.argv[1], sys.argv[2]
    os.makedirs(out, exist_ok=True)
    cfg = vad_models.write_cfg(out)
    vad_models.save(vad_models.energy_model(), os.path.join(out, 'energy.bin'))
    vad_models.save(vad_models.fixed_model(0), os.path.join(out, 'fixed0.bin'))
    vad_models.save(vad_models.fixed_model(1), os.path.join(out, 'fixed1.bin'))
    # Wrong input dimension, and a one-output network (nothing left for speech).
    w = np.zeros((2, 10), dtype=np.float32)
    vad_models.save(qspopt.Model('dim10', in_dim=10, layers=[qspopt.fc(w, np.zeros(2), 'none')]),
                    os.path.join(out, 'dim10.bin'))
    w = np.zeros((1, vad_models.FEATURE_DIM), dtype=np.float32)
    vad_models.save(qspopt.Model('one', in_dim=vad_models.FEATURE_DIM,
                                 layers=[qspopt.fc(w, np.zeros(1), 'none')]),
                    os.path.join(out, 'one_output.bin'))

    # Noise with tone and chirp bursts, 3 s.
    rng = np.random.default_rng(7)
    t = np.arange(48000) / 16000.0
    x = rng.normal(0, 300, t.size)
    for a, b, f in ((0.4, 1.1, 300), (1.6, 2.5, 700)):
        m = (t >= a) & (t < b)
        x[m] += 6000 * np.sin(2 * np.pi * (f + 200 * t[m]) * t[m])
    x = np.clip(np.round(x), -32768, 32767).astype(np.int16)
    mix = os.path.join(out, 'mix.wav')
    write_wav(mix, x)
    feats = os.path.join(out, 'mix_feats.npy')
    subprocess.run([fe_dump, '--format=npy', cfg, mix, feats], check=True)
    feats = read_npy_features(feats)
    for name, wtype in (('random_f32', 'f32'), ('random_i8', 'int8')):
        m = vad_models.random_model(11, wtype)
        vad_models.save(m, os.path.join(out, name + '.bin'))
        logits = qspopt.Reference(m).run(feats)[:, 0, :]
        with open(os.path.join(out, name + '_ref.txt'), 'w') as f:
            for p in softmax_speech(np.asarray(logits, dtype=np.float64)):
                f.write('%.9g\n' % p)

    # Tones of known RMS from sox (amplitude 0.1 and 0.01 of full scale: RMS A / sqrt 2); -R
    # seeds sox's dither, which otherwise differs on every run.
    for name, vol in (('tone_loud', '0.1'), ('tone_quiet', '0.01')):
        subprocess.run(['sox', '-R', '-n', '-r', '16000', '-b', '16', '-c', '1',
                        os.path.join(out, name + '.wav'), 'synth', '1', 'sine', '500',
                        'vol', vol], check=True)


if __name__ == '__main__':
    main()
