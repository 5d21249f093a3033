#!/usr/bin/env python3
"""Trains the voice activity network on broad synthetic material and writes the detector's files.

    train_vad.py OUT_DIR --fe-dump FE_DUMP [--work DIR] [--jobs N] [--hours H] [--seed S]
                 [--fsmn L1,S1,L2,S2] [--hidden H] [--babble-weight W] [--low-snr-weight W]
                 [--babble-share K] [--lead-share P]
                 [--reuse] [--model FILE] [--bias B] [--window MS] [--init FILE] [--max-lr R]
                 [--keep-weight W]

Writes OUT_DIR/ol_vad/ol_vad.cfg (the front end and the start rule chosen for the network),
OUT_DIR/ol_vad.bin, OUT_DIR/ol_cei.json (the service's decision bias), OUT_DIR/net.pt (the
trained network, which --reuse takes instead of training again) and OUT_DIR/training.txt (what
went in and the held-out figures). With --model, no network is trained: the bias and the start
rule are chosen for the given network file on the held-out scenes, through the runtime's own
arithmetic (qspopt's reference forward; --reuse takes its outputs from an earlier run); --bias
keeps a bias and chooses only the start rule. --init starts training from a network file's
weights (a fine-tune, best at a lower --max-lr) instead of random ones; --keep-weight has it
also learn that network's own outputs on the frames outside recorded music. Takes a quarter of
an hour with three jobs, so the build copies the committed result (see MANIFEST.md) instead of
running it. The training
features are kept in the work folder: a run with other scene options needs a folder of its own.

Speech (vad_data.py): every installed espeak-ng language voice crossed with every variant,
every festival and flite voice, except the evaluation voices; sox speed and pitch, levels,
reverberant rooms. A few training voices are set aside to choose the decision bias and the
start rule. Scenes of 8-20 s: speech with gaps in one noise (music-like, babble, TV, street,
car, keyboard, kitchen, white, pink, brown; --babble-share makes babble and TV more frequent,
--lead-share lets noise begin out of silence) at 0-30 dB, clean speech, and noise alone.
Features: fe_dump on the mixes; labels: the clean, dry speech's energy. Model (torch, one thread by default): ReLU layer, FSMN memory, ReLU layer,
FSMN memory, two outputs; int8 weight rows, the feature normalisation folded into the first
layer; frames without speech in babble and TV may weigh more in the loss (--babble-weight), and
speech under babble or TV louder than 5 dB below it less (--low-snr-weight).
Every random choice comes from fixed seeds.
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
HIDDEN = 64  # width of the hidden layers (--hidden)
FSMN = ((12, 2), (12, 3))  # (left order, left stride) of the two memory blocks
SERVICE_DEFAULT_BIAS = 0.8
HELDOUT_SNRS = (0, 5, 10, 20)
WTYPE = 'int8'  # int8 rows keep the network within 2 ms of CPU a second of audio
# The start's level check (dB) the option file carries, and where speech is left (a share of
# the window): chosen with the 300 ms window through the voice service on the training family
# (bench/vad_bench.cpp BM_ServiceStarts; model/MANIFEST.md).
START_LEVEL_MODULATION_DB = 4.5
LEAVE_SHARE = 0.6


def leave_ms(window):
    return int(round(window * LEAVE_SHARE / 10.0)) * 10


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
        except vd.UnknownVoice:
            raise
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

SCENE_KINDS = vd.NOISE_KINDS + ('none',)
# Recorded music of the training packages (--recorded): drawn only when given, so runs without
# it draw their scenes as before.
RECORDED = 'recorded'
# Held-pitch music (vad_data.sustained): extra scenes on request (--sustained-hours), never drawn.
SUSTAINED = 'sustained'
ALL_KINDS = SCENE_KINDS + (RECORDED, SUSTAINED)

_SETS = {}


def _init_sets(sets):
    _SETS.update(sets)


def scene(args):
    """One scene: (mix, labels). args: (seed, utterance set, babble set, options); the sets
    are named lists of utterances each worker receives once."""
    seed, utts, pool, opt = args
    utts, pool = _SETS[utts], _SETS[pool]
    rng = np.random.default_rng(seed)
    many = opt.get('many', 1.0)  # how much more often babble and TV come than other noises
    rec = opt.get('recorded_share', 0.0)  # how often recorded music comes against each noise
    if opt.get('kind'):
        kind = opt['kind']
    elif rec > 0:
        w = np.array([many if k in ('babble', 'tv') else 1.0 for k in SCENE_KINDS] + [rec])
        kind = ALL_KINDS[int(np.searchsorted(np.cumsum(w / w.sum())[:-1], rng.uniform(), side='right'))]
    elif many == 1.0:
        kind = SCENE_KINDS[int(rng.integers(len(SCENE_KINDS)))]
    else:
        w = np.array([many if k in ('babble', 'tv') else 1.0 for k in SCENE_KINDS])
        kind = SCENE_KINDS[int(np.searchsorted(np.cumsum(w / w.sum())[:-1], rng.uniform(), side='right'))]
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
    elif kind == RECORDED:
        music = _SETS[opt['music']]
        a = int(rng.integers(0, max(1, len(music) - n)))
        nz = np.resize(music[a:a + n], n)
        nz = nz / (np.sqrt(np.mean(nz * nz)) + 1e-9) * level * 10 ** (-snr / 20)
    else:
        nz = vd.make_noise(kind, n, rng, vd.Babble(pool)) * level * 10 ** (-snr / 20)
        if opt.get('room', rng.uniform() < 0.2):
            nz = vd.reverb(nz, rng)
        lead_share = opt.get('lead_share', 0.0) * (0.4 if with_speech else 1.0)
        if opt['lead'] if 'lead' in opt else (lead_share > 0 and rng.uniform() < lead_share):
            # The noise begins after a quiet lead: music that starts out of silence is not a voice.
            lead = int(rng.uniform(0.3, 2.0) * RATE)
            ramp = np.clip((np.arange(n) - lead) / max(1.0, rng.uniform(0, 0.05) * RATE), 0, 1)
            nz = nz * ramp
    x = sp + nz
    peak = np.max(np.abs(x)) + 1e-9
    if peak > 32000:
        x *= 32000 / peak
    x += rng.normal(0, 1.0, n)  # the converter's own floor
    return x, lab, ALL_KINDS.index(kind), with_speech, (snr if kind != 'none' else 99.0)


def build_features(work, name, scenes_args, fe_dump, cfg, jobs, sets):
    """Runs the scenes, writes them as files of about ten minutes and returns (features, labels,
    per-scene frame ranges, per-scene SNR in dB)."""
    feats_out, labs_out = os.path.join(work, name + '_x.npy'), os.path.join(work, name + '_y.npy')
    ranges_out, snr_out = os.path.join(work, name + '_r.npy'), os.path.join(work, name + '_s.npy')
    if all(os.path.exists(p) for p in (feats_out, labs_out, ranges_out, snr_out)):
        return np.load(feats_out), np.load(labs_out), np.load(ranges_out), np.load(snr_out)
    parts, labs, ranges, snrs = [], [], [], []  # ranges: (first frame, end frame, kind, with speech)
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
        for x, lab, kind, with_speech, snr in ex.map(scene, scenes_args, chunksize=4):
            snrs.append(snr)
            group.append(x)
            glab.append(lab)
            ranges.append((frames, frames + len(lab), kind, int(with_speech)))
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
    x, y, r, s = np.concatenate(parts), np.concatenate(labs), np.array(ranges), np.array(snrs)
    np.save(feats_out, x)
    np.save(labs_out, y)
    np.save(ranges_out, r)
    np.save(snr_out, s)
    return x, y, r, s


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


def load_weights(net, model, mu, sd):
    """Sets the torch network to a network file's weights (as the runtime holds them), the file's
    folded input normalisation unfolded again for the new mean and deviation."""
    import torch
    layers = model.layers
    fcs = [l for l in layers if l.weights is not None]
    mems = [l for l in layers if l.fsmn is not None]
    if len(fcs) != 3 or len(mems) != 2 or fcs[0].din != len(mu):
        raise ValueError('not a network of this trainer\'s shape')
    for l, m in zip(mems, (net.m1, net.m2)):
        stride, order, _, right = l.fsmn
        if right or order != len(m.offsets) or stride * order - 1 != m.offsets[0]:
            raise ValueError('memory blocks differ from --fsmn')

    def dense(l):
        w = l.weights.astype(np.float64)
        if l.shifts is not None:
            w = w / 2.0 ** l.shifts.astype(np.float64)[:, None]
        return w, np.asarray(l.bias, np.float64)

    w1, b1 = dense(fcs[0])
    l1w = w1 * sd[None, :]
    l1b = b1 + w1 @ mu
    with torch.no_grad():
        for lin, (w, b) in zip((net.l1, net.l2, net.l3), ((l1w, l1b), dense(fcs[1]), dense(fcs[2]))):
            if tuple(lin.weight.shape) != w.shape:
                raise ValueError('layer %s is not %s' % (tuple(lin.weight.shape), w.shape))
            lin.weight.copy_(torch.from_numpy(w.astype(np.float32)))
            lin.bias.copy_(torch.from_numpy(b.astype(np.float32)))
        for m, l in zip((net.m1, net.m2), mems):
            m.coeffs.copy_(torch.from_numpy((l.coeffs.astype(np.float64) / 2.0 ** l.out_shift).astype(np.float32)))


def train(x, y, w, seed, epochs, threads, fsmn, hidden, chunk=256, batch=48, init=None, max_lr=3e-3,
          keep=None, keep_weight=0.0):
    """With `init` and `keep_weight`, the frames marked in `keep` also learn the initial network's
    own outputs (its divergence from them, at that weight): a fine-tune that adds what the new
    frames teach without forgetting the rest."""
    import copy
    import torch
    torch.set_num_threads(threads)
    torch.manual_seed(seed)
    rng = np.random.default_rng(seed)
    mu = x.mean(axis=0)
    sd = x.std(axis=0) + 1e-4
    xn = torch.from_numpy(((x - mu) / sd).astype(np.float32))
    yt = torch.from_numpy(y.astype(np.int64))
    wt = torch.from_numpy(w.astype(np.float32))
    net = torch_model(x.shape[1], hidden, fsmn)
    if init is not None:
        load_weights(net, init, mu, sd)
    teacher = copy.deepcopy(net) if init is not None and keep_weight > 0 else None
    kt = torch.from_numpy(keep.astype(np.float32)) if teacher is not None else None
    opt = torch.optim.Adam(net.parameters(), lr=max_lr)
    n_chunks = len(x) // chunk
    steps = epochs * (n_chunks // batch)
    sched = torch.optim.lr_scheduler.OneCycleLR(opt, max_lr=max_lr, total_steps=steps)
    step = 0
    for ep in range(epochs):
        offs = int(rng.integers(0, chunk))
        starts = offs + chunk * rng.permutation(n_chunks - 1)
        tot = 0.0
        for b in range(0, len(starts) - batch + 1, batch):
            idx = torch.from_numpy((starts[b:b + batch, None] + np.arange(chunk)[None, :]).astype(np.int64))
            xb, yb, wb = xn[idx], yt[idx], wt[idx].reshape(-1)
            z = net(xb)
            ce = torch.nn.functional.cross_entropy(z.reshape(-1, 2), yb.reshape(-1), reduction='none')
            loss = (ce * wb).sum() / wb.sum()
            if teacher is not None:
                with torch.no_grad():
                    pt = torch.softmax(teacher(xb), dim=-1).reshape(-1, 2)
                kl = (pt * (torch.log(pt + 1e-9) - torch.log_softmax(z.reshape(-1, 2), dim=-1))).sum(dim=1)
                kb = kt[idx].reshape(-1)
                loss = loss + keep_weight * (kl * kb).sum() / kb.sum().clamp(min=1.0)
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


def runtime_speech_minus_noise(model, x, ranges):
    """p(speech) - p(noise) of a network file as the runtime computes it (qspopt's reference),
    each scene a stream from its first frame; frames past the network's output count as noise."""
    n = max(b - a for a, b, _, _ in ranges)
    xs = np.zeros((n, len(ranges), x.shape[1]), np.float32)
    for i, (a, b, _, _) in enumerate(ranges):
        xs[:b - a, i] = x[a:b]
    y = qspopt.Reference(model, len(ranges)).run(xs, 0).reshape(-1, len(ranges), 2)
    p = np.exp(y - y.max(axis=2, keepdims=True))
    p /= p.sum(axis=2, keepdims=True)
    d = p[..., 1] - p[..., 0]
    out = []
    for i, (a, b, _, _) in enumerate(ranges):
        v = d[:b - a, i]
        out.append(np.concatenate([v, np.full(b - a - len(v), -1.0)]))
    return np.concatenate(out)


def export(net, mu, sd, fsmn):
    hidden = net.l2.weight.shape[0]
    l1w = net.l1.weight.detach().numpy().astype(np.float64)
    l1b = net.l1.bias.detach().numpy().astype(np.float64)
    w1 = l1w / sd[None, :]
    b1 = l1b - w1 @ mu
    layers = [qspopt.fc(w1, b1, 'relu', WTYPE),
              qspopt.fsmn(hidden, net.m1.coeffs.detach().numpy(), fsmn[0][0], fsmn[0][1]),
              qspopt.fc(net.l2.weight.detach().numpy(), net.l2.bias.detach().numpy(), 'relu', WTYPE),
              qspopt.fsmn(hidden, net.m2.coeffs.detach().numpy(), fsmn[1][0], fsmn[1][1]),
              qspopt.fc(net.l3.weight.detach().numpy(), net.l3.bias.detach().numpy(), 'none', WTYPE)]
    return qspopt.Model('ol_vad', in_dim=vad_models.FEATURE_DIM, layers=layers)


class Rule:
    """The engine's smoothing window and start rule (ms): a start when `enter` of the last
    `window` are speech votes, placed the window plus `lookback` before that vote; speech is
    left at `leave` or fewer and ends after the service's tail (many utterances, the window
    cleared after each end)."""

    def __init__(self, window=300, enter=200, leave=150, lookback=120, tail=800):
        self.window, self.enter, self.leave, self.lookback, self.tail = window, enter, leave, lookback, tail

    def triggers(self, dec, gate=None):
        """Frames of the votes that start speech; with a gate, silence turns to speech only at a
        frame whose gate is true."""
        w, e, lv = self.window // 10, self.enter // 10, self.leave // 10
        end_count = (self.tail - self.leave) // 10
        ring = np.zeros(w, dtype=np.int64)
        pos = total = wstate = quiet = 0
        speaking = False
        out = []
        for f, v in enumerate(dec.astype(np.int64)):
            total += v - ring[pos]
            ring[pos] = v
            pos = (pos + 1) % w
            if wstate == 1:
                if total <= lv:
                    wstate = 0
                quiet = 0
            elif total < e or (gate is not None and not gate[f]):
                quiet += 1
                if speaking and quiet >= end_count:
                    speaking = False
                    ring[:] = 0
                    pos = total = quiet = 0
            else:
                wstate, quiet = 1, 0
                if not speaking:
                    out.append(f)
                    speaking = True
        return out

    def cfg_lines(self):
        return ['--NNVAD::window-size=%d' % self.window,
                '--NNVAD::sil-2-speech-time-thres=%d' % self.enter,
                '--NNVAD::speech-2-sil-time-thres=%d' % self.leave,
                '--NNVAD::lookback-time-start-point=%d' % self.lookback]


def utterances(lab):
    """Labelled utterances: runs of speech frames joined across gaps up to 300 ms."""
    out = []
    for i in np.flatnonzero(lab):
        if out and i - out[-1][1] <= 30:
            out[-1][1] = i
        else:
            out.append([i, i])
    return out


def trigger_errors(trig, lab):
    """Per utterance after 1.2 s without speech (the service has ended the one before): the
    nearest trigger frame minus the onset (frames), or None past 1 s."""
    errs = []
    t = np.array(trig)
    last = -1000
    for a, b in utterances(lab):
        gap, last = a - last, b
        if gap < 120:
            continue
        if len(t) == 0:
            errs.append(None)
            continue
        k = int(np.argmin(np.abs(t - a)))
        errs.append(int(t[k] - a) if abs(t[k] - a) <= 100 else None)
    return errs


def rates(dec, lab):
    tp = np.sum(dec & (lab == 1))
    tn = np.sum(~dec & (lab == 0))
    pos, neg = max(1, np.sum(lab == 1)), max(1, np.sum(lab == 0))
    return tp / pos, 1 - tn / neg


def parse_fsmn(text):
    v = [int(t) for t in text.split(',')]
    return ((v[0], v[1]), (v[2], v[3]))


def music_packages(recorded, music='', held_music=''):
    """(held out whole, file name) of the recorded family's music packages in name order: the
    ones named in `music` (every one when empty) and those in `held_music` (comma-separated)."""
    whole = {'noise_%s.wav' % n for n in held_music.split(',') if n}
    taken = {'noise_%s.wav' % n for n in music.split(',') if n}
    names = [f for f in sorted(os.listdir(recorded)) if f.startswith('noise_') and f.endswith('.wav')]
    missing = (whole | taken) - set(names)
    if missing:
        sys.exit('train_vad: no %s in %s' % (', '.join(sorted(missing)), recorded))
    return [(f in whole, f) for f in names if not taken or f in taken or f in whole]


def held_out_scene_list(rng, recorded=False):
    """Held out: every noise with speech at four levels, clean speech, and each noise alone (a
    minute, three of babble and of TV and of recorded music) for false starts. Scene arguments
    and their keys, drawn from `rng` after the training scenes."""
    held_scenes, held_keys = [], []
    for kind in vd.NOISE_KINDS + ('none',) + ((RECORDED,) if recorded else ()):
        for snr in (HELDOUT_SNRS if kind != 'none' else (99,)):
            for _ in range(2):
                held_scenes.append((int(rng.integers(0, 2 ** 31)), 'held', 'held',
                                    {'kind': kind, 'snr': snr, 'speech': True, 'seconds': 12.0,
                                     'room': False, 'lead': False, 'music': 'music_held'}))
                held_keys.append((kind, snr))
        for _ in range(12 if kind in ('babble', 'tv', RECORDED) else 4):
            held_scenes.append((int(rng.integers(0, 2 ** 31)), 'held', 'held',
                                {'kind': kind, 'snr': 10, 'speech': False, 'seconds': 15.0,
                                 'room': False, 'lead': False, 'music': 'music_held'}))
            held_keys.append((kind, 'alone'))
    return held_scenes, held_keys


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
    ap.add_argument('--fsmn', default='%d,%d,%d,%d' % (FSMN[0] + FSMN[1]),
                    help='order,stride of the first and of the second memory block')
    ap.add_argument('--babble-weight', type=float, default=1.0,
                    help='loss weight of the frames without speech in babble and TV scenes')
    ap.add_argument('--low-snr-weight', type=float, default=1.0,
                    help='loss weight of the speech frames in babble and TV scenes below 5 dB SNR')
    ap.add_argument('--hidden', type=int, default=HIDDEN, help='width of the hidden layers')
    ap.add_argument('--babble-share', type=float, default=1.0,
                    help='how many times as often babble and TV scenes come as each other noise')
    ap.add_argument('--lead-share', type=float, default=0.0,
                    help='share of the noise-alone scenes whose noise begins after a quiet lead '
                         '(0.4 of it in scenes with speech)')
    ap.add_argument('--context', default='5,5',
                    help='MFCC context: frames before,after each frame (their sum stays 10)')
    ap.add_argument('--recorded',
                    help='the training family of make_vad_real.py: its music (noise_*.wav) joins '
                         'the noises, the last fifth of each package held out for the choice of bias and rule')
    ap.add_argument('--music', default='',
                    help='take only these packages of the recorded family (comma-separated names of '
                         'noise_NAME.wav; default every one), so a family that grew still gives a '
                         'model its own material')
    ap.add_argument('--held-music', default='',
                    help='packages of the recorded family (comma-separated names of noise_NAME.wav) '
                         'held out whole: never trained on, all of them in the held-out set')
    ap.add_argument('--recorded-share', type=float, default=3.0,
                    help='how many times as often recorded-music scenes come as each other noise')
    ap.add_argument('--sustained-hours', type=float, default=0.0,
                    help='hours of extra training scenes in music that holds a pitch (strings, organ, '
                         'brass), half of them without speech, from their own seed')
    ap.add_argument('--window', type=int, default=300,
                    help='smoothing window of the start rule (ms); the votes it needs are chosen')
    ap.add_argument('--bias', type=float,
                    help='keep this decision bias and choose only the start rule')
    ap.add_argument('--model', help='choose the bias and start rule for this network file '
                                    '(its own runtime arithmetic) instead of training one')
    ap.add_argument('--init', help='start from this network file\'s weights (same hidden width and '
                                   'memory) instead of random ones: a fine-tune')
    ap.add_argument('--keep-weight', type=float, default=0.0,
                    help='with --init: loss weight of the initial network\'s own outputs on the '
                         'frames outside recorded music (keeps what it did there)')
    ap.add_argument('--max-lr', type=float, default=3e-3,
                    help='peak learning rate of the one-cycle schedule (lower for --init)')
    ap.add_argument('--reuse', action='store_true',
                    help='take the network of an earlier run in OUT_DIR (net.pt) instead of training')
    args = ap.parse_args()
    fsmn = parse_fsmn(args.fsmn)
    out = os.path.abspath(args.out)
    work = os.path.abspath(args.work or os.path.join(out, '..', 'vad_training'))
    os.makedirs(work, exist_ok=True)
    # The MFCC context: frames before and after each frame (the front end's default 5 and 5).
    # Frames after it delay every decision by that many frames.
    left, right = (int(v) for v in args.context.split(','))
    fe_lines = [] if (left, right) == (5, 5) else ['--ContextExpansion::minus=%d' % left,
                                                   '--ContextExpansion::plus=%d' % right]
    cfg = vad_models.write_cfg(out, fe_lines)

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
    opt = {}
    if args.babble_share != 1.0:
        opt['many'] = args.babble_share
    if args.lead_share > 0:
        opt['lead_share'] = args.lead_share
    sets = {'train': train_x, 'babble': pool_train}
    held_sets = {'held': held_x}
    if args.recorded:
        # The last fifth of each package's music is held out, and the whole of each package
        # named in --held-music: music of a package the network never heard.
        music = [(held, vd.read_wav(os.path.join(args.recorded, f)))
                 for held, f in music_packages(args.recorded, args.music, args.held_music)]
        sets['music_train'] = np.concatenate([m[:len(m) * 4 // 5] for held, m in music if not held])
        held_sets['music_held'] = np.concatenate([m if held else m[len(m) * 4 // 5:] for held, m in music])
        cut = len(sets['music_train'])
        opt['recorded_share'] = args.recorded_share
        opt['music'] = 'music_train'
        log('recorded music: %.0f s for training, %.0f s held out' % (cut / RATE, len(held_sets['music_held']) / RATE))
    scenes = [(int(s), 'train', 'babble', opt) for s in rng.integers(0, 2 ** 31, n_scenes)]
    if args.model:  # no training: only the held-out scenes are needed
        x, y, w = np.zeros((0, vad_models.FEATURE_DIM), np.float32), np.zeros(1), None
    else:
        x, y, r, snrs = build_features(work, 'train', scenes, args.fe_dump, cfg, args.jobs, sets)
        if args.sustained_hours > 0:
            # Their own seed: the other scenes and the held-out set stay as they were.
            srng = np.random.default_rng(args.seed + 4)
            count = int(args.sustained_hours * 3600 / 14)
            sopt = dict(opt, kind=SUSTAINED)
            extra = [(int(s), 'train', 'babble', dict(sopt, speech=bool(srng.uniform() < 0.5)))
                     for s in srng.integers(0, 2 ** 31, count)]
            sx, sy, sr, ss = build_features(work, 'sustained%d' % count, extra, args.fe_dump, cfg,
                                            args.jobs, sets)
            sr = sr.copy()
            sr[:, :2] += len(y)
            x, y = np.concatenate([x, sx]), np.concatenate([y, sy])
            r, snrs = np.concatenate([r, sr]), np.concatenate([snrs, ss])
            log('held-pitch music: %d scenes, %d frames' % (count, len(sy)))
        log('training frames %d, speech share %.3f' % (len(y), y.mean()))
        # Frames without speech in many-talker scenes may weigh more: false starts come from them.
        w = np.ones(len(y), dtype=np.float32)
        many = {ALL_KINDS.index('babble'), ALL_KINDS.index('tv')}
        for (a, b, kind, _), snr in zip(r, snrs):
            if kind in many:
                w[a:b][y[a:b] == 0] = args.babble_weight
                # A talker under louder babble is barely there: taught as speech, it teaches
                # that babble alone is speech.
                if snr < 5:
                    w[a:b][y[a:b] == 1] = args.low_snr_weight

    held_scenes, held_keys = held_out_scene_list(rng, bool(args.recorded))
    hx, hy, hr, _ = build_features(work, 'held2', held_scenes, args.fe_dump, cfg, args.jobs,
                                   held_sets)

    state = os.path.join(out, 'net.pt')
    if args.model:
        net = None
        with open(args.model, 'rb') as f:
            model_bytes = f.read()
        with open(os.path.join(out, 'ol_vad.bin'), 'wb') as f:
            f.write(model_bytes)
    elif args.reuse and os.path.exists(state):  # choose the bias and rule again, no training
        import torch
        saved = torch.load(state)
        net, mu, sd = torch_model(x.shape[1], args.hidden, fsmn), saved['mu'], saved['sd']
        net.load_state_dict(saved['net'])
    else:
        import torch
        init = None
        if args.init:
            with open(args.init, 'rb') as f:
                init = qspopt.read(f.read())
        keep = np.ones(len(y), dtype=bool)
        for a, b, kind, _ in r:
            if kind == ALL_KINDS.index(RECORDED):
                keep[a:b] = False
        net, mu, sd = train(x, y, w, args.seed + 3, args.epochs, args.threads, fsmn, args.hidden,
                            init=init, max_lr=args.max_lr, keep=keep, keep_weight=args.keep_weight)
        torch.save({'net': net.state_dict(), 'mu': mu, 'sd': sd}, state)
    if net is not None:
        vad_models.save(export(net, mu, sd, fsmn), os.path.join(out, 'ol_vad.bin'))

    # The decision bias and the start rule, on the held-out training voices: best mean balanced
    # accuracy over the noises and levels, less the share of utterances (clean and 10 dB) not
    # started within a second and 0.01 for each false start a minute on the noises alone, with
    # at most one false start a minute on babble and on TV alone, half a one on the noises
    # alone on average, and the false-positive rate on clean speech at most 0.03.
    kept = os.path.join(out, 'held_d.npy')
    if net is not None:
        d = np.concatenate([speech_minus_noise(net, mu, sd, hx[a:b]) for a, b, _, _ in hr])
    elif args.reuse and os.path.exists(kept):  # the runtime forward of an earlier run
        d = np.load(kept)
    else:
        d = runtime_speech_minus_noise(qspopt.read(model_bytes), hx, hr)
    np.save(os.path.join(out, 'held_d.npy'), d)
    keys = list(zip(held_keys, [(a, b) for a, b, _, _ in hr]))
    alone_kinds = sorted({k for (k, s), _ in keys if s == 'alone'})
    lines = ['voices: ' + json.dumps(info), 'training frames %d (speech %.3f), held-out frames %d'
             % (len(y), y.mean(), len(hy)),
             'network file %s' % args.model if args.model else
             'hidden %d, memory blocks %s, babble weight %.2f, low-SNR speech weight %.2f, babble '
             'share %.1f, lead share %.2f, context %s, recorded music %s (share %.1f, held out whole: %s), '
             'held-pitch music %.2f h'
             % (args.hidden, args.fsmn, args.babble_weight, args.low_snr_weight, args.babble_share,
                args.lead_share, args.context,
                (args.recorded + (' (%s)' % args.music if args.music else '')) if args.recorded else 'none',
                args.recorded_share,
                args.held_music or 'none', args.sustained_hours)
             + ('; from %s, peak learning rate %g, %d epochs, keep weight %g'
                % (args.init, args.max_lr, args.epochs, args.keep_weight) if args.init else '')]
    best = (-1e9, SERVICE_DEFAULT_BIAS, 200)
    biases = [args.bias] if args.bias is not None else np.round(np.arange(-0.6, 0.951, 0.05), 2)
    for bias in biases:
        dec = d >= bias
        bas = []
        for (kind, snr), (a, b) in keys:
            if snr != 'alone':
                tpr, fpr = rates(dec[a:b], hy[a:b])
                bas.append((tpr + 1 - fpr) / 2)
        clean = [(a, b) for (k, s), (a, b) in keys if k == 'none' and s != 'alone']
        _, clean_fpr = rates(np.concatenate([dec[a:b] for a, b in clean]),
                             np.concatenate([hy[a:b] for a, b in clean]))
        if clean_fpr > 0.03 and args.bias is None:
            continue
        for enter in range(args.window - 100, args.window - 9, 10):
            rule = Rule(window=args.window, enter=enter, leave=leave_ms(args.window))
            fs = []
            for kind in alone_kinds:
                sel = [(a, b) for (k, s), (a, b) in keys if k == kind and s == 'alone']
                fs.append(sum(len(rule.triggers(dec[a:b])) for a, b in sel)
                          / (sum(b - a for a, b in sel) / 6000.0))
            many = [f for kind, f in zip(alone_kinds, fs) if kind in ('babble', 'tv', RECORDED)]
            # 1.05: scenes a frame short of 15 s. A given bias leaves only the rule to choose.
            if args.bias is None and (max(many) > 1.05 or np.mean(fs) > 0.5):
                continue
            errs = [e for (k, s), (a, b) in keys if s in (10, 99)
                    for e in trigger_errors(rule.triggers(dec[a:b]), hy[a:b])]
            missed = sum(e is None for e in errs) / max(1, len(errs))
            score = float(np.mean(bas)) - missed - 0.01 * float(np.mean(fs))
            if score > best[0] + 1e-9:
                best = (score, float(bias), enter)
    score, bias, enter = best
    dec = d >= bias
    rule = Rule(window=args.window, enter=enter, leave=leave_ms(args.window))
    errs = [e for (k, s), (a, b) in keys if s == 10 for e in trigger_errors(rule.triggers(dec[a:b]), hy[a:b])]
    found = [e for e in errs if e is not None]
    # The look-back puts the median start 60 ms ahead of the onset, so that most starts keep
    # the first sound; the engine's option check takes no look-back under 10 ms.
    med = float(np.median(found)) if found else 0.0
    rule.lookback = int(np.clip(10 * round(med - rule.window // 10 + 6), 10, 300))
    starts = (np.array(found) - rule.window // 10 - rule.lookback // 10) * 10
    lines.append('bias %.2f, start at %d of %d ms, look-back %d ms: score %.4f (mean balanced '
                 'accuracy less the share of utterances missed and 0.01 a false start a minute '
                 'alone) on the held-out training voices' % (bias, enter, rule.window, rule.lookback, score))
    lines.append('start at 10 dB: median %+.0f ms, within 100 ms %.2f, %d of %d utterances started'
                 % (np.median(starts) if len(starts) else float('nan'),
                    np.mean(np.abs(starts) <= 100) if len(starts) else 0.0, len(found), len(errs)))
    for kind in vd.NOISE_KINDS + ('none',) + ((RECORDED,) if args.recorded else ()):
        row = []
        for snr in (HELDOUT_SNRS if kind != 'none' else (99,)):
            sel = [(a, b) for (k, s), (a, b) in keys if k == kind and s == snr]
            dd = np.concatenate([dec[a:b] for a, b in sel])
            ll = np.concatenate([hy[a:b] for a, b in sel])
            tpr, fpr = rates(dd, ll)
            row.append('%s dB R %.3f FPR %.3f' % (snr, tpr, fpr))
        alone = [(a, b) for (k, s), (a, b) in keys if k == kind and s == 'alone']
        row.append('alone FPR %.3f, starts %d in %d s' % (
            np.mean(np.concatenate([dec[a:b] for a, b in alone])),
            sum(len(rule.triggers(dec[a:b])) for a, b in alone), sum(b - a for a, b in alone) // 100))
        lines.append('%-8s ' % kind + '; '.join(row))
    vad_models.write_cfg(out, fe_lines + rule.cfg_lines() +
                         ['--NNVAD::start-level-modulation=%g' % START_LEVEL_MODULATION_DB])
    with open(os.path.join(out, 'ol_cei.json'), 'w') as fo:
        json.dump({'vad': {'vad_param_asleep_speech_noise_thres': bias}}, fo)
        fo.write('\n')
    with open(os.path.join(out, 'training.txt'), 'w') as fo:
        fo.write('\n'.join(lines) + '\n')
    print('\n'.join(lines))


if __name__ == '__main__':
    main()
