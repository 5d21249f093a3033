#!/usr/bin/env python3
"""What separates music the network calls speech from real speech onsets, on held-out training
material only, and start rules replayed over it.

    start_rule.py dump WORK --fe-dump FE_DUMP --recorded DIR [--held-music blupi] [--model M]
    start_rule.py dump-recorded WORK --fe-dump FE_DUMP --recorded DIR [--held-music blupi]
    start_rule.py sweep WORK [--rules "bias,window,votes,modulation;..."]
    start_rule.py dump-utterances WORK --fe-dump FE_DUMP --recorded DIR [--espeak N] [--prompts N]
    start_rule.py sweep-utterances WORK [--rules ...]

`dump` makes the trainer's held-out scenes (held-out voices, every generated noise with speech
and alone, the held-out recorded music of the training family) without synthesising the
training speech, runs the network file through the runtime's arithmetic (qspopt's reference,
about 1 ms a frame: a quarter of an hour) and keeps per frame p(speech) - p(noise), the centre
frame's c0 (the frame's log energy, natural log: dB x 0.2303), the labels and the scene keys
(WORK/rule_*.npy). `dump-recorded` does the same for the recorded training family as the bench
hears it (DIR of make_vad_real.py --family train: each package's held-out music alone at its
10 dB level, the prompts clean and in that music at 10 dB; WORK/rec_*.npz). `sweep` replays
start rules over both: the engine's window vote, optionally with the start's level check (the
RMS deviation of c0 from its 150 ms trailing mean over the window, the engine's
"start-level-modulation" in nats), printing the starts a minute on each noise alone, the share
of utterances started within a second and the median trigger frame after the onset.
`dump-utterances` lays many held-out utterances one after another with pauses that make each a
fresh start (the held-out training voices' and the recorded training speakers' prompts, which
the network never heard), clean and with one noise at 10 dB per minute-long stream, and each noise
alone; `sweep-utterances` replays rules over them (a 0.01 change in the share started is some
ten utterances of each set).
"""
import argparse
import glob
import json
import os
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import train_vad as tv  # noqa: E402
import vad_data as vd  # noqa: E402
import vad_models  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def dump(args):
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    _, held_plan, info = tv.voice_plan(args.seed, args.espeak)
    held = tv.synthesize(os.path.join(work, 'speech'), held_plan, args.jobs)
    held_x = [u for _, u in held]
    tv.log('held-out utterances', len(held_x), json.dumps(info['held_variants']))
    sets = {'held': held_x}
    whole = {'noise_%s.wav' % n for n in args.held_music.split(',') if n}
    names = sorted(f for f in os.listdir(args.recorded) if f.startswith('noise_') and f.endswith('.wav'))
    music = [(f in whole, vd.read_wav(os.path.join(args.recorded, f))) for f in names]
    sets['music_held'] = np.concatenate([m if h else m[len(m) * 4 // 5:] for h, m in music])
    rng = np.random.default_rng(args.seed + 2)
    rng.integers(0, 2 ** 31, int(args.hours * 3600 / 14))  # the training scenes' draws
    scenes, keys = tv.held_out_scene_list(rng, True)
    cfg = vad_models.write_cfg(work, [])
    hx, hy, hr, _ = tv.build_features(work, 'held2', scenes, args.fe_dump, cfg, args.jobs, sets)
    with open(args.model, 'rb') as f:
        d = tv.runtime_speech_minus_noise(tv.qspopt.read(f.read()), hx, hr)
    np.save(os.path.join(work, 'rule_d.npy'), d.astype(np.float32))
    np.save(os.path.join(work, 'rule_c0.npy'), hx[:, vad_models.CENTRE_C0].astype(np.float32))
    np.save(os.path.join(work, 'rule_y.npy'), hy)
    np.save(os.path.join(work, 'rule_r.npy'), hr)
    with open(os.path.join(work, 'rule_keys.json'), 'w') as f:
        json.dump([[k, s] for k, s in keys], f)
    tv.log('frames', len(d))


def dump_recorded(args):
    """The recorded training family as the bench hears it: each package's held-out music alone
    at its 10 dB level (blupi whole, the last fifth of the others), and the prompts clean and
    with the held-out music at 10 dB. Per stream: margins, c0 and labels (WORK/rec_*.npz)."""
    work = os.path.abspath(args.work)
    with open(args.model, 'rb') as f:
        model = tv.qspopt.read(f.read())
    cfg = vad_models.write_cfg(work, [])
    whole = set(n for n in args.held_music.split(',') if n)
    voices, music = {}, {}
    for line in open(os.path.join(args.recorded, 'index.txt')):
        kind, name = line.split()
        if kind == 'voice':
            x = vd.read_wav(os.path.join(args.recorded, 'clean_%s.wav' % name))
            lab = np.fromfile(os.path.join(args.recorded, 'clean_%s.u8' % name), np.uint8)
            act = np.array([np.sqrt(np.mean(x[f * 160:f * 160 + 400] ** 2)) for f in np.flatnonzero(lab)])
            voices[name] = (x, lab, np.sqrt(np.mean(act ** 2)))
        else:
            m = vd.read_wav(os.path.join(args.recorded, 'noise_%s.wav' % name))
            music[name] = m if name in whole else m[len(m) * 4 // 5:]
    rms_sp = np.mean([v[2] for v in voices.values()])
    streams = {}
    for name, m in music.items():
        g = rms_sp / (np.sqrt(np.mean(m ** 2)) + 1e-9) / 10 ** 0.5
        streams['alone_' + name] = (m * g, np.zeros(len(m) // 160, np.uint8))
    for vname, (x, lab, r) in voices.items():
        streams['clean_' + vname] = (x, lab)
        for name, m in music.items():
            nz = np.resize(m, len(x)) * r / (np.sqrt(np.mean(m ** 2)) + 1e-9) / 10 ** 0.5
            streams['m10_%s_%s' % (vname, name)] = (x + nz, lab)
    # All streams in one batched forward: each cut into 60 s pieces, each piece a stream of its
    # own from its first frame (the memory's warm-up at each cut is a few frames).
    feats, ranges, spans = [], [], {}
    total = 0
    for key, (x, lab) in sorted(streams.items()):
        p = os.path.join(work, 'rec_tmp.wav')
        vd.write_wav(p, np.clip(np.round(x), -32768, 32767))
        vd.run([args.fe_dump, '--format=npy', cfg, p, p[:-4] + '.npy'])
        feat = np.load(p[:-4] + '.npy').astype(np.float32)
        n = len(lab)
        feat = np.concatenate([feat, np.repeat(feat[-1:], max(0, n - len(feat)), 0)])[:n]
        feats.append(feat)
        spans[key] = (total, total + n)
        for a in range(0, n, 6000):
            ranges.append((total + a, total + min(n, a + 6000), 0, 0))
        total += n
    x = np.concatenate(feats)
    d = tv.runtime_speech_minus_noise(model, x, ranges)
    for key, (x0, lab) in streams.items():
        a, b = spans[key]
        np.savez(os.path.join(work, 'rec_%s.npz' % key), d=d[a:b].astype(np.float32),
                 c0=x[a:b, vad_models.CENTRE_C0], y=lab)
    tv.log('streams', len(streams), 'frames', total)


def load(work):
    g = lambda n: np.load(os.path.join(work, 'rule_%s.npy' % n))
    with open(os.path.join(work, 'rule_keys.json')) as f:
        keys = [tuple(k) for k in json.load(f)]
    return g('d'), g('c0'), g('y'), g('r'), keys


def window_stats(d, c0, w):
    """Per frame, over the `w` frames ending at it: the c0 range (dB-like units), the spread of
    c0 about its 150 ms moving mean (modulation at syllabic rates and above) and the mean margin."""
    pad = lambda v, k: np.concatenate([np.full(k - 1, v[0]), v])
    from numpy.lib.stride_tricks import sliding_window_view as sw
    cw = sw(pad(c0, w), w)
    rng_ = cw.max(1) - cw.min(1)
    k = 15
    mm = np.convolve(pad(c0, k), np.ones(k) / k, mode='valid')
    hp = c0 - mm
    mod = np.sqrt(sw(pad(hp * hp, w), w).mean(1))
    mean_d = sw(pad(d, w), w).mean(1)
    return {'range': rng_, 'mod': mod, 'mean': mean_d}


def triggers(dec, gate, w, enter, leave, tail=800):
    """The engine's window vote (train_vad.Rule) with a gate, in frames."""
    return tv.Rule(window=w * 10, enter=enter * 10, leave=leave * 10, tail=tail).triggers(dec, gate)


def evaluate(d, y, r, keys, bias, w, enter, gate):
    dec = d >= bias
    alone, started, errs = {}, {}, {}
    for (kind, snr), (a, b, _, _) in zip(keys, r):
        if snr == 'alone':
            n, m = alone.get(kind, (0, 0.0))
            alone[kind] = (n + len(triggers(dec[a:b], gate[a:b], w, enter, w // 2)), m + (b - a) / 6000.0)
        elif snr in (10, 99):
            e = tv.trigger_errors(triggers(dec[a:b], gate[a:b], w, enter, w // 2), y[a:b])
            started.setdefault(snr, []).extend(e)
    res = {k: n / m for k, (n, m) in alone.items()}
    for s, e in started.items():
        ok = [v for v in e if v is not None]
        res['started_%s' % s] = len(ok) / max(1, len(e))
        res['median_%s' % s] = float(np.median(ok)) if ok else float('nan')
    return res


def recorded_figures(work, bias, w, enter, mod):
    """Starts a minute on each package's music alone and the share of prompts started within a
    second (clean, and in the music at 10 dB) with their median trigger frame after the onset."""
    out, started = {}, {}
    for p in sorted(glob.glob(os.path.join(work, 'rec_*.npz'))):
        key = os.path.basename(p)[4:-4]
        z = np.load(p)
        gate = window_stats(z['d'], z['c0'], w)['mod'] >= mod if mod > 0 else np.ones(len(z['d']), bool)
        trig = triggers(z['d'] >= bias, gate, w, enter, w // 2)
        if key.startswith('alone_'):
            out[key[6:]] = len(trig) / (len(z['d']) / 6000.0)
        else:
            started.setdefault('clean' if key.startswith('clean') else 'music10', []).extend(
                tv.trigger_errors(trig, z['y']))
    for k, e in started.items():
        ok = [v for v in e if v is not None]
        out['started_' + k] = len(ok) / max(1, len(e))
        out['median_' + k] = float(np.median(ok)) if ok else float('nan')
    return out


def sweep(args):
    """Each rule "bias,window frames,votes,modulation" (modulation: least RMS deviation of c0,
    in nats, from its 150 ms trailing mean over the window; 0 off) on the held-out scenes and,
    when dumped, the recorded family."""
    d, c0, y, r, keys = load(args.work)
    rec = glob.glob(os.path.join(args.work, 'rec_*.npz'))
    for spec in args.rules.split(';'):
        b, w, e, m = (float(v) for v in spec.split(','))
        w, e = int(w), int(e)
        gate = window_stats(d, c0, w)['mod'] >= m if m > 0 else np.ones(len(d), bool)
        res = evaluate(d, y, r, keys, b, w, e, gate)
        line = 'bias %.2f window %d ms votes %d modulation %.2f | held-out alone: %s | started 10 dB %.3f, median %+.0f frames' % (
            b, w * 10, e, m, ' '.join('%s %.1f' % (k, v) for k, v in sorted(res.items())
                                      if not k.startswith(('started', 'median'))),
            res.get('started_10', 0), res.get('median_10', 0))
        if rec:
            rf = recorded_figures(args.work, b, w, e, m)
            line += ' | recorded alone: %s | started clean %.3f, in music %.3f, median %+.0f / %+.0f' % (
                ' '.join('%s %.1f' % (k, v) for k, v in sorted(rf.items())
                         if not k.startswith(('started', 'median'))),
                rf.get('started_clean', 0), rf.get('started_music10', 0),
                rf.get('median_clean', 0), rf.get('median_music10', 0))
        print(line, flush=True)


UTT_NOISES = ('babble', 'tv', 'street', 'car', 'chords', 'melody', 'piano', 'band', 'tones',
              'drums', 'pink', 'kitchen', 'keyboard')


def _prompts(rng, count):
    """Recorded prompts of the training family's speakers (never trained on), half a second and
    longer, `count` at most per speaker."""
    import make_vad_real as mr
    out = []
    for name, _, pattern in mr.FAMILIES['train']['voices']:
        files = sorted(glob.glob(pattern, recursive=True))
        taken = 0
        for i in rng.permutation(len(files)):
            if taken == count:
                break
            u = vd.trim(mr.decode(files[i]))
            if len(u) >= vd.RATE // 2 and vd.labels_of(u).sum() >= 20:
                out.append(u)
                taken += 1
    return out


def _utterance_streams(utts, rng, tag, music, pool, seconds=60.0):
    """The utterances laid one after another with 1.3-2.5 s pauses (each a fresh start for the
    service) in streams of about a minute, each stream clean and again with one noise at 10 dB
    (the generated kinds and the held-out recorded music in turn)."""
    order = list(rng.permutation(len(utts)))
    streams, k = [], 0
    while order:
        level = 10 ** (rng.uniform(-36, -16) / 20) * 32768
        lead = int(rng.uniform(1.3, 2.0) * vd.RATE) // vd.HOP * vd.HOP
        parts, labs, n = [np.zeros(lead)], [np.zeros(lead // vd.HOP, np.uint8)], lead
        while order and n < seconds * vd.RATE:
            u = utts[order.pop()]
            u = u / vd.active_rms(u) * 10 ** (rng.uniform(-4, 4) / 20)
            u = u[:len(u) // vd.HOP * vd.HOP]
            gap = int(rng.uniform(1.3, 2.5) * vd.RATE) // vd.HOP * vd.HOP
            parts += [u, np.zeros(gap)]
            labs += [vd.labels_of(u * level, len(u) // vd.HOP), np.zeros(gap // vd.HOP, np.uint8)]
            n += len(u) + gap
        sp, lab = np.concatenate(parts) * level, np.concatenate(labs)
        kind = (UTT_NOISES + ('recorded',))[k % (len(UTT_NOISES) + 1)]
        if kind == 'recorded':
            a = int(rng.integers(0, len(music) - len(sp)))
            nz = music[a:a + len(sp)]
            nz = nz / (np.sqrt(np.mean(nz * nz)) + 1e-9)
        else:
            nz = vd.make_noise(kind, len(sp), rng, vd.Babble(pool))
        floor = rng.normal(0, 1.0, len(sp))
        streams.append(('clean_%s_%d' % (tag, k), sp + floor, lab))
        streams.append(('n10_%s_%s_%d' % (tag, kind, k), sp + nz * level * 10 ** (-0.5) + floor, lab))
        k += 1
    return streams


_MARGINS = {}


def _init_margins(model, x):
    with open(model, 'rb') as f:
        _MARGINS['model'] = tv.qspopt.read(f.read())
    _MARGINS['x'] = x


def _margins(group):
    x = _MARGINS['x']
    sub = np.concatenate([x[a:b] for a, b in group])
    ranges, at = [], 0
    for a, b in group:
        ranges.append((at, at + b - a, 0, 0))
        at += b - a
    return tv.runtime_speech_minus_noise(_MARGINS['model'], sub, ranges)


def dump_utterances(args):
    """Many held-out utterances (held-out training voices, the recorded training speakers)
    clean and at 10 dB, and each noise alone, through the committed network (WORK/utt.npz)."""
    work = os.path.abspath(args.work)
    os.makedirs(work, exist_ok=True)
    _, held_plan, info = tv.voice_plan(args.seed, args.espeak)
    # A bare language voice is a training voice too: keep held-out variants only.
    held_plan = [p for p in held_plan if p[1] != 'espeak' or '+' in p[2]]
    held = [u for _, u in tv.synthesize(os.path.join(work, 'speech'), held_plan, args.jobs)]
    rng = np.random.default_rng(args.seed + 73)
    rec = _prompts(rng, args.prompts)
    tv.log('held-out utterances', len(held), 'recorded prompts', len(rec), json.dumps(info['held_variants']))
    whole = {'noise_%s.wav' % n for n in args.held_music.split(',') if n}
    names = sorted(f for f in os.listdir(args.recorded) if f.startswith('noise_') and f.endswith('.wav'))
    music = np.concatenate([m if f in whole else m[len(m) * 4 // 5:]
                            for f, m in ((f, vd.read_wav(os.path.join(args.recorded, f))) for f in names)])
    streams = _utterance_streams(held, rng, 'synth', music, held)
    streams += _utterance_streams(rec, rng, 'rec', music, held)
    for kind in UTT_NOISES + ('recorded',):
        for i in range(args.alone_minutes):
            n = 60 * vd.RATE
            level = 10 ** (rng.uniform(-36, -16) / 20) * 32768 * 10 ** (-0.5)
            if kind == 'recorded':
                a = int(rng.integers(0, len(music) - n))
                nz = music[a:a + n] / (np.sqrt(np.mean(music[a:a + n] ** 2)) + 1e-9)
            else:
                nz = vd.make_noise(kind, n, rng, vd.Babble(held))
            streams.append(('alone_%s_%d' % (kind, i), nz * level + rng.normal(0, 1.0, n),
                            np.zeros(n // vd.HOP, np.uint8)))
    cfg = vad_models.write_cfg(work, [])

    def feat(item):
        i, (key, x, lab) = item
        p = os.path.join(work, 'utt_%d.wav' % i)
        vd.write_wav(p, np.clip(np.round(x), -32768, 32767))
        vd.run([args.fe_dump, '--format=npy', cfg, p, p[:-4] + '.npy'])
        f = np.load(p[:-4] + '.npy').astype(np.float32)
        os.remove(p)
        os.remove(p[:-4] + '.npy')
        n = len(lab)
        return np.concatenate([f, np.repeat(f[-1:], max(0, n - len(f)), 0)])[:n]

    from concurrent.futures import ThreadPoolExecutor
    with ThreadPoolExecutor(args.jobs) as ex:
        feats = list(ex.map(feat, enumerate(streams)))
    # The network over every stream, cut in the middle of its pauses into pieces of at most
    # 15 s (each a stream of its own from its first frame: over a second of pause precedes every
    # utterance after a cut); pieces of like length run together, in two processes.
    spans, pieces, total = {}, [], 0
    for (key, _, lab), f in zip(streams, feats):
        n = len(lab)
        spans[key] = (total, total + n)
        cuts, a = [], 0
        while n - a > 1500:
            quiet = [i for i in range(a + 750, a + 1500) if not lab[max(0, i - 60):i + 60].any()]
            b = quiet[-1] if quiet else a + 1500
            cuts.append((a, b))
            a = b
        cuts.append((a, n))
        pieces += [(total + a, total + b) for a, b in cuts]
        total += n
    x = np.concatenate(feats)
    tv.log('streams', len(streams), 'pieces', len(pieces), 'frames', total)
    pieces.sort(key=lambda p: p[1] - p[0])
    groups = [pieces[i:i + 100] for i in range(0, len(pieces), 100)]
    d = np.zeros(total, np.float32)
    from concurrent.futures import ProcessPoolExecutor
    with ProcessPoolExecutor(2, initializer=_init_margins, initargs=(args.model, x)) as ex:
        for g, v in zip(groups, ex.map(_margins, groups)):
            at = 0
            for a, b in g:
                d[a:b] = v[at:at + b - a]
                at += b - a
    np.savez(os.path.join(work, 'utt.npz'), d=d.astype(np.float32), c0=x[:, vad_models.CENTRE_C0],
             y=np.concatenate([s[2] for s in streams]))
    with open(os.path.join(work, 'utt_keys.json'), 'w') as f:
        json.dump(spans, f)
    tv.log('done')


def sweep_utterances(args):
    """Each rule over WORK/utt.npz: share of utterances started within a second (clean and at
    10 dB, held-out voices and recorded speakers, and per noise), median trigger frame after the
    onset, starts a minute on each noise alone."""
    z = np.load(os.path.join(args.work, 'utt.npz'))
    d, c0, y = z['d'], z['c0'], z['y']
    with open(os.path.join(args.work, 'utt_keys.json')) as f:
        spans = json.load(f)
    for spec in args.rules.split(';'):
        b, w, e, m = (float(v) for v in spec.split(','))
        w, e = int(w), int(e)
        starts, errs = {}, {}
        for key, (a, c) in spans.items():
            dd = d[a:c]
            gate = window_stats(dd, c0[a:c], w)['mod'] >= m if m > 0 else None
            trig = triggers(dd >= b, gate, w, e, w // 2)
            parts = key.split('_')
            if parts[0] == 'alone':
                n, mins = starts.get(parts[1], (0, 0.0))
                starts[parts[1]] = (n + len(trig), mins + (c - a) / 6000.0)
            else:
                ev = tv.trigger_errors(trig, y[a:c])
                errs.setdefault('%s_%s' % (parts[0], parts[1]), []).extend(ev)
                if parts[0] == 'n10':
                    errs.setdefault('n10_%s' % parts[2], []).extend(ev)
        out = []
        for k in sorted(errs):
            ok = [v for v in errs[k] if v is not None]
            out.append('%s %d/%d=%.4f med %+.0f' % (k, len(ok), len(errs[k]), len(ok) / max(1, len(errs[k])),
                                                     np.median(ok) if ok else float('nan')))
        al = ' '.join('%s %.2f' % (k, n / mins) for k, (n, mins) in sorted(starts.items()))
        print('RULE bias %.2f window %d ms votes %d modulation %.3f nats (%.2f dB)\n  started: %s\n  alone a minute: %s' % (
            b, w * 10, e, m, m * 20 / np.log(10) / 2, ' | '.join(out), al), flush=True)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest='cmd', required=True)
    dumps = {}
    for name in ('dump', 'dump-recorded', 'dump-utterances'):
        a = dumps[name] = sub.add_parser(name)
        a.add_argument('work')
        a.add_argument('--fe-dump', required=True)
        a.add_argument('--recorded', required=True)
        a.add_argument('--held-music', default='blupi')
        a.add_argument('--model', default=os.path.join(HERE, 'model', 'ol_vad.bin'))
    a = dumps['dump']
    a.add_argument('--seed', type=int, default=46)
    a.add_argument('--espeak', type=int, default=1200)
    a.add_argument('--hours', type=float, default=2.5)
    a.add_argument('--jobs', type=int, default=3)
    a = dumps['dump-utterances']
    a.add_argument('--seed', type=int, default=46)
    a.add_argument('--espeak', type=int, default=12000)
    a.add_argument('--prompts', type=int, default=500)
    a.add_argument('--alone-minutes', type=int, default=6)
    a.add_argument('--jobs', type=int, default=3)
    for name in ('sweep', 'sweep-utterances'):
        a = sub.add_parser(name)
        a.add_argument('work')
        a.add_argument('--rules', default='0.3,40,30,0;0.3,30,24,1.0')
    args = ap.parse_args()
    if args.cmd == 'dump':
        dump(args)
    elif args.cmd == 'dump-recorded':
        dump_recorded(args)
    elif args.cmd == 'dump-utterances':
        dump_utterances(args)
    elif args.cmd == 'sweep-utterances':
        sweep_utterances(args)
    else:
        sweep(args)


if __name__ == '__main__':
    main()
