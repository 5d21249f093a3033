#!/usr/bin/env python3
"""Trains the voice activity network on broad synthetic material and writes the detector's files.

    train_vad.py OUT_DIR --fe-dump FE_DUMP [--work DIR] [--jobs N] [--hours H] [--seed S]

Writes OUT_DIR/ol_vad/ol_vad.cfg, OUT_DIR/ol_vad.bin, OUT_DIR/ol_cei.json (the service's
decision bias, chosen on held-out training voices) and
OUT_DIR/training.txt (what went in and the held-out figures). Takes about half an hour with
three jobs, so the build copies the committed result (see MANIFEST.md) instead of running it.

Speech (vad_data.py): every installed espeak-ng language voice crossed with every variant,
every festival and flite voice, except the evaluation voices; sox speed and pitch, levels,
reverberant rooms. A few training voices are set aside to choose the decision bias. Scenes of
8-20 s: speech with gaps in one noise (music-like, babble, TV, street, car, keyboard, kitchen,
white, pink, brown) at 0-30 dB, clean speech, and noise alone. Features: fe_dump on the mixes;
labels: the clean, dry speech's energy. Model (torch, one thread by default): ReLU layer, FSMN memory,
ReLU layer, FSMN memory, two outputs; float weights, the feature normalisation folded into the
first layer. Every random choice comes from fixed seeds.
"""
import argparse
import json
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor

os.environ.setdefault('OMP_NUM_THREADS', '1')
os.environ.setdefault('OPENBLAS_NUM_THREADS', '1')

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, '..', '..', 'frontend_dsp', 'tools'))
import qspopt  # noqa: E402
import vad_data as vd  # noqa: E402
import vad_models  # noqa: E402

RATE, HOP = vd.RATE, vd.HOP
HIDDEN = 64
FSMN = ((12, 2), (12, 3))  # (left order, left stride) of the two memory blocks
SERVICE_DEFAULT_BIAS = 0.8
HELDOUT_SNRS = (0, 5, 10, 20)
WTYPE = 'int8'  # int8 rows keep the network within 2 ms of CPU a second of audio


def log(*a):
    print(time.strftime('%H:%M:%S'), *a, flush=True)


# ---- speech ----

def voice_plan(seed, espeak_count, per_voice=None):
    """Training and bias-choice utterance plans: (key, engine, voice, text, speed, pitch)."""
    rng = np.random.default_rng(seed)
    variants = vd.training_espeak_variants()
    fest = [v for v in vd.festival_voices() if v not in vd.EVAL_FESTIVAL]
    fli = [v for v in vd.flite_voices() if v not in vd.EVAL_FLITE]
    held_variants = set(rng.choice(variants, size=max(1, len(variants) // 10), replace=False))
    held_fest = {fest[int(rng.integers(len(fest)))]} if len(fest) > 1 else set()
    held_flite = {fli[int(rng.integers(len(fli)))]} if len(fli) > 1 else set()
    train, held = [], []
    for i in range(espeak_count):
        v = variants[int(rng.integers(len(variants)))]
        base = vd.ESPEAK_BASES[int(rng.integers(len(vd.ESPEAK_BASES)))]
        voice = base if rng.uniform() < 0.1 else base + '+' + v
        text = vd.TRAIN_SENTENCES[int(rng.integers(len(vd.TRAIN_SENTENCES)))]
        item = ('e%d_%d' % (seed, i), 'espeak', voice, text, int(rng.integers(110, 240)),
                int(rng.integers(10, 91)))
        (held if v in held_variants else train).append(item)
    sentences = vd.TRAIN_SENTENCES[:per_voice]
    for v in fest:
        for j, text in enumerate(sentences):
            (held if v in held_fest else train).append(('f_%s_%d' % (v, j), 'festival', v, text, 0, 0))
    for v in fli:
        for j, text in enumerate(sentences):
            (held if v in held_flite else train).append(('l_%s_%d' % (v, j), 'flite', v, text, 0, 0))
    info = {'espeak_variants': len(variants), 'espeak_bases': len(vd.ESPEAK_BASES),
            'festival': fest, 'flite': fli, 'held_variants': sorted(held_variants),
            'held_festival': sorted(held_fest), 'held_flite': sorted(held_flite)}
    return train, held, info


def synthesize(work, plan, jobs):
    os.makedirs(work, exist_ok=True)
    fest = {}
    for key, eng, voice, text, _, _ in plan:
        if eng == 'festival':
            fest.setdefault(voice, []).append((key, text))

    def one(p):
        key, eng, voice, text, speed, pitch = p
        try:
            if eng == 'espeak':
                vd.espeak(work, key, text, voice, speed, pitch)
            elif eng == 'flite':
                vd.flite(work, key, text, voice)
        except Exception:  # a voice that cannot say the text is left out
            pass

    with ThreadPoolExecutor(jobs) as ex:
        list(ex.map(one, plan))
        list(ex.map(lambda v: vd.festival_batch(work, v, fest[v]), sorted(fest)))
    out = []
    for p in plan:
        path = os.path.join(work, p[0] + '.wav')
        if os.path.exists(path):
            try:
                x = vd.trim(vd.read_wav(path))
            except (EOFError, AssertionError, ValueError):
                continue
            if len(x) > RATE // 5 and vd.labels_of(x).sum() > 10:
                out.append((p, x))
    return out


def varied(work, utts, seed, share, jobs):
    """A share of the utterances again through sox speed and pitch."""
    rng = np.random.default_rng(seed)
    todo = []
    for (p, _) in utts:
        if rng.uniform() < share:
            todo.append((p, float(rng.uniform(0.82, 1.22)), int(rng.integers(-500, 501))))

    def one(t):
        p, speed, cents = t
        src = os.path.join(work, p[0] + '.wav')
        dst = os.path.join(work, '%s_v%d_%d.wav' % (p[0], int(speed * 1000), cents))
        vd.vary(src, dst, speed, cents)
        return vd.trim(vd.read_wav(dst))

    with ThreadPoolExecutor(jobs) as ex:
        return list(ex.map(one, todo))


# ---- scenes ----

_SETS = {}


def _init_sets(sets):
    _SETS.update(sets)


def scene(args):
    """One scene: (mix, labels). args: (seed, utterance set, babble set, options); the sets
    are named lists of utterances each worker receives once."""
    seed, utts, pool, opt = args
    utts, pool = _SETS[utts], _SETS[pool]
    rng = np.random.default_rng(seed)
    kind = opt.get('kind') or (vd.NOISE_KINDS + ('none',))[int(rng.integers(len(vd.NOISE_KINDS) + 1))]
    with_speech = opt.get('speech', rng.uniform() < 0.7)
    secs = opt.get('seconds') or rng.uniform(8, 20)
    n = int(secs * RATE) // HOP * HOP
    clean = np.zeros(n)
    lab = np.zeros(n // HOP, dtype=np.uint8)
    level = 10 ** (rng.uniform(-42, -14) / 20) * 32768  # active speech RMS
    if with_speech:
        pos = int(rng.uniform(0.1, 2.0) * RATE) // HOP * HOP
        while pos < n - RATE // 2:
            u = utts[int(rng.integers(len(utts)))]
            u = u / vd.active_rms(u) * 10 ** (rng.uniform(-4, 4) / 20)
            ln = min(len(u), n - pos)
            clean[pos:pos + ln] = u[:ln]
            # Each utterance labelled alone, at the scene's level.
            ul = vd.labels_of(u[:ln] * level)
            lab[pos // HOP:pos // HOP + len(ul)] = ul[:len(lab) - pos // HOP]
            pos += (ln + int(rng.uniform(0.2, 3.0) * RATE)) // HOP * HOP
    snr = opt.get('snr', rng.uniform(0, 30) if rng.uniform() < 0.9 else rng.uniform(-5, 0))
    sp = clean * level
    if with_speech and opt.get('room', rng.uniform() < 0.3):
        sp = vd.reverb(sp, rng)
    if kind == 'none':
        nz = rng.normal(0, 1, n) * level * 10 ** (-rng.uniform(40, 70) / 20)
    else:
        nz = vd.make_noise(kind, n, rng, vd.Babble(pool)) * level * 10 ** (-snr / 20)
        if opt.get('room', rng.uniform() < 0.2):
            nz = vd.reverb(nz, rng)
    x = sp + nz
    peak = np.max(np.abs(x)) + 1e-9
    if peak > 32000:
        x *= 32000 / peak
    x += rng.normal(0, 1.0, n)  # the converter's own floor
    return x, lab


def build_features(work, name, scenes_args, fe_dump, cfg, jobs, sets):
    """Runs the scenes, writes them as files of about ten minutes and returns (features, labels,
    per-scene frame ranges)."""
    feats_out, labs_out = os.path.join(work, name + '_x.npy'), os.path.join(work, name + '_y.npy')
    ranges_out = os.path.join(work, name + '_r.npy')
    if os.path.exists(feats_out) and os.path.exists(ranges_out):
        return np.load(feats_out), np.load(labs_out), np.load(ranges_out)
    parts, labs, ranges = [], [], []
    group, glab, frames, file_idx = [], [], 0, 0
    files = []

    def flush():
        nonlocal group, glab, file_idx
        if group:
            p = os.path.join(work, '%s_%03d.wav' % (name, file_idx))
            vd.write_wav(p, np.concatenate(group))
            files.append((p, np.concatenate(glab)))
            file_idx += 1
        group, glab = [], []

    with ProcessPoolExecutor(jobs, initializer=_init_sets, initargs=(sets,)) as ex:
        count = 0
        for x, lab in ex.map(scene, scenes_args, chunksize=4):
            group.append(x)
            glab.append(lab)
            ranges.append((frames, frames + len(lab)))
            frames += len(lab)
            count += len(x)
            if count >= 600 * RATE:
                flush()
                count = 0
        flush()

    def feat(item):
        p, lab = item
        vd.run([fe_dump, '--format=npy', cfg, p, p[:-4] + '.npy'])
        f = np.load(p[:-4] + '.npy').astype(np.float32)
        n = min(len(f), len(lab))
        f = np.concatenate([f[:n], np.repeat(f[n - 1:n], len(lab) - n, axis=0)]) if n < len(lab) else f[:n]
        os.remove(p)
        return f, lab

    with ThreadPoolExecutor(jobs) as ex:
        for f, lab in ex.map(feat, files):
            parts.append(f)
            labs.append(lab)
    x, y, r = np.concatenate(parts), np.concatenate(labs), np.array(ranges)
    np.save(feats_out, x)
    np.save(labs_out, y)
    np.save(ranges_out, r)
    return x, y, r


# ---- network ----

def torch_model(din, hidden, fsmn):
    import torch
    from torch import nn

    class Fsmn(nn.Module):
        """Output = input + per-dimension taps on past frames at stride * (order - w) - 1."""

        def __init__(self, dim, order, stride):
            super().__init__()
            self.offsets = [stride * (order - w) - 1 for w in range(order)]
            self.coeffs = nn.Parameter(torch.zeros(order, dim))

        def forward(self, h):  # (B, T, D)
            out = h
            T = h.shape[1]
            for w, off in enumerate(self.offsets):
                if off == 0:
                    shifted = h
                elif off >= T:
                    continue
                else:
                    shifted = torch.nn.functional.pad(h[:, :T - off], (0, 0, off, 0))
                out = out + shifted * self.coeffs[w]
            return out

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.l1 = nn.Linear(din, hidden)
            self.m1 = Fsmn(hidden, *fsmn[0])
            self.l2 = nn.Linear(hidden, hidden)
            self.m2 = Fsmn(hidden, *fsmn[1])
            self.l3 = nn.Linear(hidden, 2)

        def forward(self, x):
            h = self.m1(torch.relu(self.l1(x)))
            h = self.m2(torch.relu(self.l2(h)))
            return self.l3(h)

    return Net()


def train(x, y, seed, epochs, threads, chunk=256, batch=48):
    import torch
    torch.set_num_threads(threads)
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    mu = x.mean(axis=0)
    sd = x.std(axis=0) + 1e-4
    xn = torch.from_numpy(((x - mu) / sd).astype(np.float32))
    yt = torch.from_numpy(y.astype(np.int64))
    net = torch_model(x.shape[1], HIDDEN, FSMN)
    opt = torch.optim.Adam(net.parameters(), lr=2e-3)
    n_chunks = len(x) // chunk
    steps = epochs * (n_chunks // batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=3e-3, total_steps=steps)
    step = 0
    for ep in range(epochs):
        offs = int(rng.integers(0, chunk))
        starts = offs + chunk * rng.permutation(n_chunks - 1)
        tot = 0.0
        for b in range(0, len(starts) - batch + 1, batch):
            idx = torch.from_numpy((starts[b:b + batch, None] + np.arange(chunk)[None, :]).astype(np.int64))
            xb, yb = xn[idx], yt[idx]
            z = net(xb)
            loss = torch.nn.functional.cross_entropy(z.reshape(-1, 2), yb.reshape(-1))
            opt.zero_grad()
            loss.backward()
            opt.step()
            if step < steps - 1:
                sched.step()
            step += 1
            tot += float(loss)
        log('epoch %d loss %.4f' % (ep, tot / max(1, len(starts) // batch)))
    return net, mu, sd


def speech_minus_noise(net, mu, sd, x):
    import torch
    with torch.no_grad():
        z = net(torch.from_numpy(((x - mu) / sd).astype(np.float32))[None])[0]
        p = torch.softmax(z, dim=-1).numpy()
    return p[:, 1] - p[:, 0]


def export(net, mu, sd):
    l1w = net.l1.weight.detach().numpy().astype(np.float64)
    l1b = net.l1.bias.detach().numpy().astype(np.float64)
    w1 = l1w / sd[None, :]
    b1 = l1b - w1 @ mu
    layers = [qspopt.fc(w1, b1, 'relu', WTYPE),
              qspopt.fsmn(HIDDEN, net.m1.coeffs.detach().numpy(), FSMN[0][0], FSMN[0][1]),
              qspopt.fc(net.l2.weight.detach().numpy(), net.l2.bias.detach().numpy(), 'relu', WTYPE),
              qspopt.fsmn(HIDDEN, net.m2.coeffs.detach().numpy(), FSMN[1][0], FSMN[1][1]),
              qspopt.fc(net.l3.weight.detach().numpy(), net.l3.bias.detach().numpy(), 'none', WTYPE)]
    return qspopt.Model('ol_vad', in_dim=vad_models.FEATURE_DIM, layers=layers)


def window_starts(dec):
    """Starts of the engine's smoothing window (20 of 30 frames; silence again at 15 or fewer,
    a new start after 65 more frames) over frame decisions."""
    ring = np.zeros(30, dtype=np.int64)
    pos = total = state = quiet = starts = 0
    in_speech = False
    for v in dec.astype(np.int64):
        total += v - ring[pos]
        ring[pos] = v
        pos = (pos + 1) % 30
        if state == 1 and total <= 15:
            state = 0
        elif state == 0 and total >= 20:
            state = 1
        if state == 1:
            quiet = 0
            starts += 0 if in_speech else 1
            in_speech = True
        elif in_speech:
            quiet += 1
            if quiet >= 65:
                in_speech = False
    return starts


def rates(dec, lab):
    tp = np.sum(dec & (lab == 1))
    tn = np.sum(~dec & (lab == 0))
    pos, neg = max(1, np.sum(lab == 1)), max(1, np.sum(lab == 0))
    return tp / pos, 1 - tn / neg


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('out')
    ap.add_argument('--fe-dump', required=True)
    ap.add_argument('--work')
    ap.add_argument('--jobs', type=int, default=3)
    ap.add_argument('--hours', type=float, default=2.5)
    ap.add_argument('--espeak', type=int, default=1200)
    ap.add_argument('--epochs', type=int, default=16)
    ap.add_argument('--seed', type=int, default=46)
    # One torch thread is the fastest on a shared, busy machine; never more than three.
    ap.add_argument('--threads', type=int, default=1, choices=(1, 2, 3))
    ap.add_argument('--per-voice', type=int, help='festival and flite sentences per voice')
    args = ap.parse_args()
    out = os.path.abspath(args.out)
    work = os.path.abspath(args.work or os.path.join(out, '..', 'vad_training'))
    os.makedirs(work, exist_ok=True)
    cfg = vad_models.write_cfg(out)

    train_plan, held_plan, info = voice_plan(args.seed, args.espeak, args.per_voice)
    log('voices', json.dumps(info))
    speech_dir = os.path.join(work, 'speech')
    train_utts = synthesize(speech_dir, train_plan, args.jobs)
    held_utts = synthesize(speech_dir, held_plan, args.jobs)
    log('utterances: %d training, %d held out' % (len(train_utts), len(held_utts)))
    train_x = [u for _, u in train_utts] + varied(speech_dir, train_utts, args.seed + 1, 0.4, args.jobs)
    held_x = [u for _, u in held_utts]
    log('with sox variations: %d' % len(train_x))

    # Babble talkers come from the same side of the split as the foreground.
    n_scenes = int(args.hours * 3600 / 14)
    rng = np.random.default_rng(args.seed + 2)
    pool_train = train_x[::3]
    scenes = [(int(s), 'train', 'babble', {}) for s in rng.integers(0, 2 ** 31, n_scenes)]
    x, y, _ = build_features(work, 'train', scenes, args.fe_dump, cfg, args.jobs,
                             {'train': train_x, 'babble': pool_train})
    log('training frames %d, speech share %.3f' % (len(y), y.mean()))

    held_scenes, held_keys = [], []
    for kind in vd.NOISE_KINDS + ('none',):
        for snr in (HELDOUT_SNRS if kind != 'none' else (99,)):
            for k in range(2):
                held_scenes.append((int(rng.integers(0, 2 ** 31)), 'held', 'held',
                                    {'kind': kind, 'snr': snr, 'speech': True, 'seconds': 12.0,
                                     'room': False}))
                held_keys.append((kind, snr))
        held_scenes.append((int(rng.integers(0, 2 ** 31)), 'held', 'held',
                            {'kind': kind, 'snr': 10, 'speech': False, 'seconds': 12.0,
                             'room': False}))
        held_keys.append((kind, 'alone'))
    hx, hy, hr = build_features(work, 'held', held_scenes, args.fe_dump, cfg, args.jobs,
                                {'held': held_x})

    net, mu, sd = train(x, y, args.seed + 3, args.epochs, args.threads)
    model = export(net, mu, sd)
    vad_models.save(model, os.path.join(out, 'ol_vad.bin'))

    # The decision bias: best mean balanced accuracy over the held-out noises and levels, with
    # the false-positive rate on clean speech at most 0.03.
    d = np.concatenate([speech_minus_noise(net, mu, sd, hx[a:b]) for a, b in hr])
    lines = ['voices: ' + json.dumps(info), 'training frames %d (speech %.3f), held-out frames %d'
             % (len(y), y.mean(), len(hy))]
    best, best_bias = -1.0, SERVICE_DEFAULT_BIAS
    for bias in np.round(np.arange(-0.9, 0.951, 0.05), 2):
        dec = d >= bias
        bas, clean_fpr = [], 0.0
        for (kind, snr), (a, b) in zip(held_keys, hr):
            if snr == 'alone':
                continue
            tpr, fpr = rates(dec[a:b], hy[a:b])
            bas.append((tpr + 1 - fpr) / 2)
            if kind == 'none':
                clean_fpr = max(clean_fpr, fpr)
        # False starts a minute on the noises alone weigh against a bias too.
        alone = [window_starts(dec[a:b]) / ((b - a) / 6000.0)
                 for (kind, snr), (a, b) in zip(held_keys, hr) if snr == 'alone']
        score = float(np.mean(bas)) - 0.01 * float(np.mean(alone))
        if clean_fpr <= 0.03 and score > best + 1e-9:
            best, best_bias = score, float(bias)
    lines.append('bias %.2f: score %.4f (mean balanced accuracy less 0.01 a false start a minute '
                 'alone) on the held-out training voices' % (best_bias, best))
    dec = d >= best_bias
    for kind in vd.NOISE_KINDS + ('none',):
        row = []
        for snr in (HELDOUT_SNRS if kind != 'none' else (99,)):
            sel = [(a, b) for (k, s), (a, b) in zip(held_keys, hr) if k == kind and s == snr]
            dd = np.concatenate([dec[a:b] for a, b in sel])
            ll = np.concatenate([hy[a:b] for a, b in sel])
            tpr, fpr = rates(dd, ll)
            row.append('%s dB R %.3f FPR %.3f' % (snr, tpr, fpr))
        alone = [(a, b) for (k, s), (a, b) in zip(held_keys, hr) if k == kind and s == 'alone']
        row.append('alone FPR %.3f, window starts %d in %d s' % (
            np.mean(np.concatenate([dec[a:b] for a, b in alone])),
            sum(window_starts(dec[a:b]) for a, b in alone), sum(b - a for a, b in alone) // 100))
        lines.append('%-8s ' % kind + '; '.join(row))
    with open(os.path.join(out, 'ol_cei.json'), 'w') as fo:
        json.dump({'vad': {'vad_param_asleep_speech_noise_thres': best_bias}}, fo)
        fo.write('\n')
    with open(os.path.join(out, 'training.txt'), 'w') as fo:
        fo.write('\n'.join(lines) + '\n')
    print('\n'.join(lines))


if __name__ == '__main__':
    main()
