#!/usr/bin/env python3
"""Held-out event figures of the trained detector.

    vad_figures.py VAD_EVENTS RESOURCE_DIR HELDOUT_DIR

- OnVoiceStart/OnVoiceEnd times (end detection on, 800 ms tail) on each held-out utterance
  mixed at 10 dB against the energy switch's events on the clean utterance: the share within
  +-100 ms, per noise;
- OnVoiceStart count on 10 s of each noise alone at the 10 dB mixes' level, the engine's
  round settings (target 0).
"""
import glob
import os
import re
import subprocess
import sys


def events(tool, ws, files, end):
    cmd = [tool] + (['--end'] if end else []) + [ws] + files
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    res = {}
    for line in out.splitlines():
        m = re.match(r'(\S+) starts=(\d+) start=(-?\d+) end=(-?\d+) fake=(\d)', line)
        res[m.group(1)] = tuple(int(m.group(i)) for i in range(2, 6))
    return res


def main():
    tool, res_dir, held = sys.argv[1:4]
    ews = os.path.join(held, 'energy_ws')
    clean = sorted(glob.glob(os.path.join(held, 'utt_clean_*.wav')))
    ref = events(tool, ews, clean, True)
    lines = []
    for noise in ('white', 'pink', 'babble'):
        mixes = sorted(glob.glob(os.path.join(held, 'utt_%s_10_*.wav' % noise)))
        got = events(tool, res_dir, mixes, True)
        ok_start = ok_end = 0
        offs = []
        for c, m in zip(clean, mixes):
            r, g = ref[c], got[m]
            ds, de = (g[1] - r[1]) * 10, (g[2] - r[2]) * 10
            offs.append('%+d/%+d' % (ds, de))
            ok_start += int(r[1] >= 0 and g[1] >= 0 and abs(ds) <= 100 and not g[3])
            ok_end += int(r[2] >= 0 and g[2] >= 0 and abs(de) <= 100)
        lines.append('%s 10 dB: start within 100 ms %d/%d, end within 100 ms %d/%d (ms start/end: %s)'
                     % (noise, ok_start, len(clean), ok_end, len(clean), ' '.join(offs)))
    noise_files = sorted(glob.glob(os.path.join(held, 'noise10_*.wav')))
    got = events(tool, res_dir, noise_files, False)
    for f in noise_files:
        lines.append('%s: OnVoiceStart count %d' % (os.path.basename(f), got[f][0]))
    print('\n'.join(lines))


if __name__ == '__main__':
    main()
