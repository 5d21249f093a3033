#!/usr/bin/env python3
"""The front-end benchmark's audio and its numpy figure.

  fe_bench_numpy.py make OUT.raw   60 s of 16 kHz espeak-ng speech (16-bit little-endian PCM)
  fe_bench_numpy.py time IN.raw    CPU seconds of the numpy float64 reference
                                   (tests/common/engine_core/fe/fe_reference.py) for FE_MFCC_0+P
                                   on the file: best of 5 runs, printed as "numpy_cpu_s <value>"

numpy's BLAS runs with one thread unless OPENBLAS_NUM_THREADS is set before this starts.
"""
import os
import subprocess
import sys
import tempfile

os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')
os.environ.setdefault('OMP_NUM_THREADS', '1')

import time  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
RATE = 16000
SECONDS = 60
TEXT = ('Good morning. Today we will look at the weather, the traffic and the news. '
        'Expect light rain in the morning and clear skies in the afternoon. '
        'Traffic on the main roads is moving well, with a short delay near the bridge. '
        'In the news, the city council has approved the new park by the river. ')


def make(out):
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, 'tts.wav')
        raw = os.path.join(tmp, 'tts.raw')
        subprocess.run(['espeak-ng', '-v', 'en-us', '-s', '160', '-w', wav, TEXT * 4], check=True)
        subprocess.run(['sox', '-D', wav, '-r', str(RATE), '-b', '16', '-c', '1', '-e',
                        'signed-integer', '-t', 'raw', raw], check=True)
        x = np.fromfile(raw, dtype='<i2')
    reps = -(-RATE * SECONDS // len(x))
    np.tile(x, reps)[:RATE * SECONDS].astype('<i2').tofile(out)


def time_reference(path):
    sys.path.insert(0, os.path.join(HERE, '..', 'tests', 'common', 'engine_core', 'fe'))
    import fe_reference  # noqa: E402
    x = np.fromfile(path, dtype='<i2').astype(np.float64)
    best = None
    for _ in range(5):
        t0 = time.process_time()
        feats = fe_reference.compute(x, RATE, 'FE_MFCC_0+P', 1.0)
        t = time.process_time() - t0
        best = t if best is None else min(best, t)
    print('numpy_frames %d' % len(feats))
    print('numpy_cpu_s %.6f' % best)


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ('make', 'time'):
        sys.stderr.write('usage: fe_bench_numpy.py make OUT.raw | time IN.raw\n')
        return 2
    if sys.argv[1] == 'make':
        make(sys.argv[2])
    else:
        time_reference(sys.argv[2])
    return 0


if __name__ == '__main__':
    sys.exit(main())
