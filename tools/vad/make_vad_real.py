#!/usr/bin/env python3
"""Recorded material of the voice detector from Debian data packages, split by package: the
training family (the only one a setting or a model may be chosen on) and the evaluation
family (judges a finished detector once). Nothing here is synthetic.

    make_vad_real.py OUT_DIR --family train|eval

Writes the layout of make_vad_eval.py, so bench/vad_bench.cpp reads either (VAD_BENCH_EVAL):
- clean_<package>.wav / .u8: recorded prompts of one speaker package, resampled to 16 kHz, at
  -26 dBFS active level with 0.4-2 s pauses, and their frame labels (the training labels'
  energy rule on each prompt);
- noise_<package>.wav: the package's music (Ogg Vorbis or Opus), every track at a fixed RMS,
  one after another;
- index.txt.
Packages that are not installed are left out; none at all is an error. The packages are in
scripts/setup's bench group, except the training family's wider music (Wesnoth, HyperRogue,
Warzone 2100, Planet Blupi, Fret's on Fire's Muldjord songs, LinCity-NG), which only training
needs: the models group.
"""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import vad_data as vd  # noqa: E402

# (name, package, glob of its files); a speaker is in one family only.
FAMILIES = {
    'train': {
        'voices': [('allison-en', 'asterisk-core-sounds-en-wav',
                    '/usr/share/asterisk/sounds/en_US_f_Allison/**/*.wav'),
                   ('allison-es', 'asterisk-core-sounds-es-wav',
                    '/usr/share/asterisk/sounds/es_MX_f_Allison/**/*.wav')],
        'music': [('drascula', 'drascula-music', '/usr/share/scummvm/drascula/audio/*.ogg'),
                  ('singularity', 'singularity-music', '/usr/share/games/singularity/music/*.ogg'),
                  ('wesnoth', 'wesnoth-1.16-music', '/usr/share/games/wesnoth/1.16/data/core/music/*.ogg'),
                  ('hyperrogue', 'hyperrogue-music', '/usr/share/hyperrogue/music/*.ogg'),
                  ('warzone', 'warzone2100-music', '/usr/share/games/warzone2100/music/**/*.opus'),
                  ('blupi', 'planetblupi-music-ogg', '/usr/share/planetblupi/music/*.ogg'),
                  # Rock songs: song.ogg is the band without the lead guitar (guitar.ogg).
                  ('muldjord', 'fretsonfire-songs-muldjord',
                   '/usr/share/games/fretsonfire/data/songs/muldjord/*/song.ogg'),
                  # Held out whole by the trainer (--held-music): the choices' unheard package.
                  ('lincity', 'lincity-ng-data', '/usr/share/games/lincity-ng/music/default/*.ogg')],
    },
    'eval': {
        'voices': [('june-fr', 'asterisk-core-sounds-fr-wav',
                    '/usr/share/asterisk/sounds/fr_CA_f_June/**/*.wav'),
                   ('carlo-it', 'asterisk-core-sounds-it-wav',
                    '/usr/share/asterisk/sounds/it_IT_m_Carlo/**/*.wav')],
        'music': [('moh', 'asterisk-moh-opsound-wav', '/usr/share/asterisk/moh/*.wav')],
    },
}
CLIPS = 80          # prompts per speaker
MUSIC_SECONDS = 1200
NOISE_RMS = 3000.0
SEED = {'train': 7301, 'eval': 7302}


def decode(path):
    with tempfile.NamedTemporaryFile(suffix='.wav') as t, \
            tempfile.NamedTemporaryFile(suffix='.wav') as o:
        if path.endswith('.opus'):  # sox has no Opus reader
            subprocess.run(['opusdec', '--quiet', path, o.name], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            path = o.name
        subprocess.run(['sox', path, '-r', str(vd.RATE), '-b', '16', '-c', '1', t.name],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return vd.read_wav(t.name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--family', choices=sorted(FAMILIES), required=True)
    args = ap.parse_args()
    fam = FAMILIES[args.family]
    os.makedirs(args.out, exist_ok=True)
    rng = np.random.default_rng(SEED[args.family])
    lines = []
    for name, _, pattern in fam['voices']:
        files = sorted(glob.glob(pattern, recursive=True))
        if not files:
            continue
        parts = [np.zeros(int(rng.uniform(1.0, 2.0) * vd.RATE) // vd.HOP * vd.HOP)]
        labs = [np.zeros(len(parts[0]) // vd.HOP, dtype=np.uint8)]
        taken = 0
        for i in rng.permutation(len(files)):
            if taken == CLIPS:
                break
            u = vd.trim(decode(files[i]))
            if len(u) < vd.RATE // 2 or vd.labels_of(u).sum() < 20:
                continue
            u = u / vd.active_rms(u) * 10 ** (-26 / 20) * 32768
            u = u[:len(u) // vd.HOP * vd.HOP]
            lab = vd.labels_of(u, len(u) // vd.HOP)
            gap = int(rng.uniform(0.4, 2.0) * vd.RATE) // vd.HOP * vd.HOP
            parts += [u, np.zeros(gap)]
            labs += [lab, np.zeros(gap // vd.HOP, dtype=np.uint8)]
            taken += 1
        vd.write_wav(os.path.join(args.out, 'clean_%s.wav' % name), np.concatenate(parts))
        np.concatenate(labs).tofile(os.path.join(args.out, 'clean_%s.u8' % name))
        lines.append('voice ' + name)
    for name, _, pattern in fam['music']:
        tracks = []
        total = 0
        for f in sorted(glob.glob(pattern, recursive=True)):
            x = decode(f)
            x = x / (np.sqrt(np.mean(x ** 2)) + 1e-9) * NOISE_RMS
            tracks.append(x)
            total += len(x)
            if total >= MUSIC_SECONDS * vd.RATE:
                break
        if tracks:
            vd.write_wav(os.path.join(args.out, 'noise_%s.wav' % name),
                         np.concatenate(tracks)[:MUSIC_SECONDS * vd.RATE])
            lines.append('noise ' + name)
    if not lines:
        sys.exit('make_vad_real: none of the %s packages is installed (scripts/setup bench)'
                 % args.family)
    with open(os.path.join(args.out, 'index.txt'), 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
