#!/usr/bin/env python3
"""An hour of real recorded music and speech for counting keyword false alarms: half music
(drascula-music, singularity-music, asterisk-moh-opsound-wav), half recorded speech prompts
(asterisk-core-sounds-en/es/fr/it-wav), 16 kHz mono, in a fixed order. None of it says a
wake phrase, so every spot on it is a false alarm. Nothing is chosen on it.

    make_kws_real_hour.py OUT.wav

Each package gives an equal share of its half: its files in sorted order, each at a fixed RMS
(prompts with 0.5 s pauses between them), until the share is full. Packages that are not
installed are left out; none at all is an error. They are in scripts/setup's bench group.
"""
import glob
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np

RATE = 16000
HALF_SECONDS = 1800
RMS = 2000.0
PAUSE = np.zeros(RATE // 2, dtype=np.float64)
MUSIC = ['/usr/share/scummvm/drascula/audio/*.ogg',
         '/usr/share/games/singularity/music/*.ogg',
         '/usr/share/asterisk/moh/*.wav']
SPEECH = ['/usr/share/asterisk/sounds/en_US_f_Allison/**/*.wav',
          '/usr/share/asterisk/sounds/es_MX_f_Allison/**/*.wav',
          '/usr/share/asterisk/sounds/fr_CA_f_June/**/*.wav',
          '/usr/share/asterisk/sounds/it_IT_m_Carlo/**/*.wav']


def decode(path):
    with tempfile.NamedTemporaryFile(suffix='.wav') as t:
        subprocess.run(['sox', path, '-r', str(RATE), '-b', '16', '-c', '1', t.name],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with wave.open(t.name, 'rb') as w:
            x = np.frombuffer(w.readframes(w.getnframes()), dtype=np.int16)
    return x.astype(np.float64)


def half(patterns, pause):
    groups = [sorted(glob.glob(p, recursive=True)) for p in patterns]
    groups = [g for g in groups if g]
    if not groups:
        return []
    share = HALF_SECONDS * RATE // len(groups)
    parts = []
    for files in groups:
        have = 0
        for path in files:
            if have >= share:
                break
            x = decode(path)
            rms = np.sqrt(np.mean(x * x)) if len(x) else 0.0
            if rms < 1.0:
                continue
            x = (x * (RMS / rms))[:share - have]
            parts.append(x)
            have += len(x)
            if pause and have < share:
                parts.append(PAUSE[:share - have])
                have += min(len(PAUSE), share - have)
    return parts


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    parts = half(MUSIC, False) + half(SPEECH, True)
    if not parts:
        sys.exit('make_kws_real_hour.py: none of the recorded packages is installed')
    y = np.clip(np.round(np.concatenate(parts)), -32768, 32767).astype('<i2')
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[1])), exist_ok=True)
    with wave.open(sys.argv[1], 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(y.tobytes())
    print('%s: %.0f s (%d parts)' % (sys.argv[1], len(y) / RATE, len(parts)))


if __name__ == '__main__':
    main()
