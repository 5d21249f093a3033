#!/usr/bin/env python3
"""Trains the keyword phone model on make_train_data.py's shards and writes it in the
recognizer's network format: a Kaldi nnet1 triple (final.net: the net, the input
normalisation folded into its first layer; final.mvn: the identity; final.prior) beside the
one-state monophone model (mono1.tree, mono1.mdl: pdf = phone - 1) that maps the lexicon's
phones to the net's outputs. The net is either affine + rectified-linear layers and a softmax,
or with `--dfsmn` a deep FSMN: a linear projection of the spliced frames, an FSMN memory
(per-unit taps over past and a few future 20-ms frames), blocks of (ReLU layer, projection,
memory, plus the block's input), a ReLU layer and the softmax (nnet1 AffineTransform, Fsmn,
DeepFsmn, AffineTransform + RectifiedLinear, AffineTransform + Softmax). The memories give the
net well over a second of context for a fraction of what splicing that many frames would cost.

The net reads the front end's frames: 40 log mel bands every 10 ms, `--context` frames either
side spliced (8: 680 values), every second frame kept (20 ms). Training runs in two stages: frame by
frame (cross-entropy) on the phone timing the synthesisers gave (`--ce-updates`), which leads
the net off the CTC blank plateau, then CTC (blank = pdf 0 = "sil") on every utterance. The
first shard of DATA_DIR is the held-out check; its greedy phone error is printed every
`--check-every` updates and the best net so far is written to OUT_DIR (the frame-level net
also to OUT_DIR_frame_level).

All material sits in memory as one float32 tensor (about 60 MB per hour of audio); a batch is
a gather of frames, the speaker warp a band matrix applied in torch, so an update costs the
net's forward and backward pass and little else (the times per update are printed).

usage: train_ctc.py DATA_DIR OUT_DIR [--extra-data DIR]... [--ce-updates N] [--minutes M]
                    [--seed S] [--hidden H] [--layers L] [--context C] [--warp W] [--threads N]
                    [--dfsmn PROJ,BLOCKS,LEFT_ORDER,RIGHT_ORDER,LEFT_STRIDE,RIGHT_STRIDE]
                    [--init OUT_DIR] [--init-net MODEL_DIR [--grow-blocks N]] [--mix-babble P]
                    [--teacher MODEL_DIR [--teacher-weight W]]
                    [--near-miss-weight W [--near-miss-margin M] [--lexicon LEXICON]
                     [--near-miss-phrase TEXT]...] [--ema DECAY] [--keep-every N]
With --teacher the CTC loss gains W times the per-frame KL divergence from a fixed net's
outputs on the same batch (a fine-tune that learns new material without forgetting what that
net hears well: the teacher is usually the net the fine-tune starts from).
With --near-miss-weight the loss also ranks near misses of "hey veritalk" and "hey computer"
(material of make_train_data.py --near-miss) below the phrases: NearMissLoss below;
--near-miss-phrase names the phrase(s) it ranks (the others are then neither scored nor hinged).
With --ema a moving average of the weights is kept beside the trained ones (WeightAverage); the
checks, the --keep-every snapshots and the export are then of the average.
Uses python3-torch with --threads threads (3), fixed seeds; the learning rate decays over the
last 40% of the time budget, so a run on a slower or busier machine makes fewer updates.
"""
import argparse
import copy
import glob
import os
import sys
import time

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "common", "engine_core", "gen"))
sys.path.insert(0, os.path.join(ROOT, "tests", "common", "engine_core", "kws", "gen"))
import nnet1  # noqa: E402
import phones as ph  # noqa: E402

CONTEXT = 8  # frames either side; --context sets it
BANDS = 40
LOW_HZ, HIGH_HZ = 20.0, 8000.0  # the front end's mel range


class Corpus:
    """Every utterance's frames in one contiguous float32 tensor (offsets per utterance), its
    labels in another and the synthesiser's phone of every 10-ms frame (-1: no timing), so a
    batch is a gather with no per-frame work in Python."""

    def __init__(self, names, drop=None):
        """drop: a test on a voice name; its utterances are left out."""
        feats, labels, align, voices, texts = [], [], [], [], []
        flen, llen = [], []
        for path in names:
            with np.load(path) as z:
                d = {k: z[k] for k in ("feats", "labels", "feat_len", "label_len", "voices")}
                al = z["align"] if "align" in z.files else None
                tx = z["texts"] if "texts" in z.files else None
            fo = np.concatenate([[0], np.cumsum(d["feat_len"])])
            lo = np.concatenate([[0], np.cumsum(d["label_len"])])
            for i in range(len(d["feat_len"])):
                if "awb_time" in str(d["voices"][i]):  # a clock-time voice: wrong phones
                    continue
                if drop is not None and drop(str(d["voices"][i])):
                    continue
                n = int(fo[i + 1] - fo[i])
                a = None if al is None else al[fo[i]:fo[i + 1]].astype(np.int16)
                if a is None or a[0] < 0:
                    a = np.full(n, -1, np.int16)
                feats.append(d["feats"][fo[i]:fo[i + 1]])
                labels.append(d["labels"][lo[i]:lo[i + 1]].astype(np.int64))
                align.append(a)
                voices.append(str(d["voices"][i]))
                texts.append("" if tx is None else str(tx[i]))
                flen.append(n)
                llen.append(int(lo[i + 1] - lo[i]))
        self.feats = torch.from_numpy(np.concatenate(feats).astype(np.float32))
        self.align = torch.from_numpy(np.concatenate(align).astype(np.int64))
        self.labels = torch.from_numpy(np.concatenate(labels))
        self.flen = np.array(flen, np.int64)
        self.llen = np.array(llen, np.int64)
        self.foff = np.concatenate([[0], np.cumsum(self.flen)[:-1]]).astype(np.int64)
        self.loff = np.concatenate([[0], np.cumsum(self.llen)[:-1]]).astype(np.int64)
        self.timed = np.array([a[0] >= 0 for a in align])
        self.voices = voices
        self.texts = texts

    def __len__(self):
        return len(self.flen)

    def hours(self):
        return float(self.flen.sum()) / 360000.0


def mel(f):
    return 1127.0 * np.log1p(np.asarray(f) / 700.0)


def warp_index(alpha):
    """Fractional source band of every band when the spectrum is stretched by `alpha`
    (vocal-tract length: formants move by alpha; piecewise linear near the top, as VTLP)."""
    lo, hi = mel(LOW_HZ), mel(HIGH_HZ)
    edges = np.linspace(lo, hi, BANDS + 2)
    centre_hz = 700.0 * np.expm1(edges[1:-1] / 1127.0)
    knee = 0.8 * HIGH_HZ * min(1.0, 1.0 / alpha)
    src = np.where(centre_hz <= knee * alpha, centre_hz / alpha,
                   knee + (centre_hz - knee * alpha) * (HIGH_HZ - knee) /
                   max(HIGH_HZ - knee * alpha, 1.0))
    idx = (mel(np.clip(src, LOW_HZ, HIGH_HZ)) - lo) / (hi - lo) * (BANDS + 1) - 1.0
    return np.clip(idx, 0, BANDS - 1)


def warp_matrix(alpha):
    """(40, 40) band interpolation of warp_index: frames @ matrix gives the warped bands."""
    idx = warp_index(alpha)
    i0 = np.floor(idx).astype(int)
    i1 = np.minimum(i0 + 1, BANDS - 1)
    f = idx - i0
    m = np.zeros((BANDS, BANDS), np.float32)
    m[i0, np.arange(BANDS)] += 1 - f
    m[i1, np.arange(BANDS)] += f
    return m


class Net(torch.nn.Module):
    """The first layer is an affine map of the spliced window, computed as a strided
    convolution over the 10-ms frames (edge frames repeated, as the front end's splicing
    does); then ReLU affine layers frame by frame and the output layer."""

    def __init__(self, hidden, layers, out_dim):
        super().__init__()
        self.first = torch.nn.Conv1d(BANDS, hidden, 2 * CONTEXT + 1, stride=2)
        self.hidden = torch.nn.ModuleList(
            [torch.nn.Linear(hidden, hidden) for _ in range(layers - 1)])
        self.out = torch.nn.Linear(hidden, out_dim)
        self.drop = torch.nn.Dropout(0.1)

    def forward(self, x):
        """x: (N, T, 40), already normalised -> logits (N, ceil(T/2), out)."""
        x = torch.nn.functional.pad(x.transpose(1, 2), (CONTEXT, CONTEXT), mode="replicate")
        h = self.first(x).transpose(1, 2).contiguous()
        n, t, d = h.shape
        h = self.drop(torch.relu(h.reshape(n * t, d)))  # rows: see DfsmnNet.forward
        for lin in self.hidden:
            h = self.drop(torch.relu(lin(h)))
        return self.out(h).reshape(n, t, -1)

    def affine_layers(self):
        """(weight, bias) per affine layer on the spliced input (frame-major: the 40 bands of
        the earliest frame first)."""
        layers = [spliced_affine(self.first)]
        for lin in list(self.hidden) + [self.out]:
            layers.append((lin.weight.detach().double().numpy(),
                           lin.bias.detach().double().numpy()))
        return layers


def spliced_affine(conv):
    """(weight, bias) of the strided first convolution as an affine map of the spliced window
    (frame-major: the 40 bands of the earliest frame first)."""
    w = conv.weight.detach().double()  # (H, 40, 2 * CONTEXT + 1)
    return (w.permute(0, 2, 1).reshape(w.shape[0], -1).numpy(),
            conv.bias.detach().double().numpy())


class Fsmn(torch.nn.Module):
    """An FSMN memory block on 20-ms frames: y = x + sum_j left[j] * x[t - j*ls]
    (j < l_order, j = 0 the frame itself) + sum_j right[j-1] * x[t + j*rs] (1 <= j <= r_order),
    taps outside the stream adding nothing, as the runtime's Fsmn and DeepFsmn layers do."""

    def __init__(self, dim, l_order, r_order, l_stride, r_stride):
        super().__init__()
        self.orders = (l_order, r_order, l_stride, r_stride)
        self.left = torch.nn.Parameter(torch.zeros(l_order, dim))
        self.right = torch.nn.Parameter(torch.zeros(max(r_order, 0), dim))
        self.span_l = (l_order - 1) * l_stride
        self.span_r = r_order * r_stride

    def forward(self, x):
        """x: (N, T, D) -> (N, T, D)."""
        l_order, r_order, ls, rs = self.orders
        kernel = x.new_zeros(x.shape[2], self.span_l + self.span_r + 1)
        # Kernel tap m reads frame t - span_l + m.
        kernel = kernel.index_add(1, self.span_l - torch.arange(l_order) * ls, self.left.t())
        if r_order:
            kernel = kernel.index_add(1, self.span_l + torch.arange(1, r_order + 1) * rs,
                                      self.right.t())
        h = torch.nn.functional.pad(x.transpose(1, 2), (self.span_l, self.span_r))
        mem = torch.nn.functional.conv1d(h, kernel[:, None, :], groups=x.shape[2])
        return x + mem.transpose(1, 2).contiguous()


class DfsmnNet(torch.nn.Module):
    """Spliced window -> linear projection -> memory, then blocks of (ReLU hidden layer, linear
    projection, memory, plus the block's input), a ReLU layer and the output layer: the
    runtime's AffineTransform, Fsmn, DeepFsmn, AffineTransform + RectifiedLinear and
    AffineTransform + Softmax."""

    def __init__(self, hidden, proj, blocks, orders, out_dim):
        super().__init__()
        self.orders = orders
        self.first = torch.nn.Conv1d(BANDS, proj, 2 * CONTEXT + 1, stride=2)
        self.mem0 = Fsmn(proj, *orders)
        self.up = torch.nn.ModuleList([torch.nn.Linear(proj, hidden) for _ in range(blocks)])
        self.down = torch.nn.ModuleList(
            [torch.nn.Linear(hidden, proj, bias=False) for _ in range(blocks)])
        self.mems = torch.nn.ModuleList([Fsmn(proj, *orders) for _ in range(blocks)])
        self.tail = torch.nn.Linear(proj, hidden)
        self.out = torch.nn.Linear(hidden, out_dim)
        self.drop = torch.nn.Dropout(0.1)

    def forward(self, x):
        # Dense layers run on (N*T, D) rows: torch's batched products on strided 3-D tensors
        # are many times slower on the CPU.
        x = torch.nn.functional.pad(x.transpose(1, 2), (CONTEXT, CONTEXT), mode="replicate")
        p = self.mem0(self.first(x).transpose(1, 2).contiguous())
        n, t, d = p.shape
        for up, down, mem in zip(self.up, self.down, self.mems):
            z = down(torch.relu(up(p.reshape(n * t, d))))
            p = p + mem(z.reshape(n, t, d))
        h = self.drop(torch.relu(self.tail(p.reshape(n * t, d))))
        return self.out(h).reshape(n, t, -1)


def batches(lengths, rng, max_frames):
    """Groups of utterances of similar length, at most max_frames 10-ms frames (padded) each."""
    order = np.argsort(lengths + rng.uniform(0, 30, len(lengths)), kind="stable")
    groups, cur, cur_max = [], [], 0
    for i in order:
        n = int(lengths[i])
        if cur and max(cur_max, n) * (len(cur) + 1) > max_frames:
            groups.append(np.array(cur))
            cur, cur_max = [], 0
        cur.append(i)
        cur_max = max(cur_max, n)
    if cur:
        groups.append(np.array(cur))
    rng.shuffle(groups)
    return groups


class Batcher:
    """Padded batches gathered from a Corpus, normalised, with the training variations: another
    speaker (vocal-tract length by a band warp, spectral tilt), level, a short gap in time and a
    masked band group."""

    def __init__(self, corpus, mean, std, warp_range=0.0, babble=0.0):
        self.c = corpus
        self.babble = babble
        self.mean = torch.from_numpy(np.asarray(mean, np.float32))
        self.std = torch.from_numpy(np.asarray(std, np.float32))
        self.warp_range = warp_range
        if warp_range > 0:
            self.alphas = np.linspace(1 - warp_range, 1 + warp_range, 33)
            self.bank = torch.from_numpy(np.stack([warp_matrix(a) for a in self.alphas]))
        self.slope = torch.linspace(-1, 1, BANDS)

    def make(self, group, rng=None):
        c = self.c
        n = len(group)
        lens = torch.from_numpy(c.flen[group])
        t = int(lens.max())
        steps = torch.arange(t)[None, :]
        idx = torch.from_numpy(c.foff[group])[:, None] + torch.minimum(steps, lens[:, None] - 1)
        x = c.feats[idx]  # (N, T, 40); padding repeats the last frame (the splice's edge rule)
        if rng is not None and self.warp_range > 0:
            sel = torch.from_numpy(rng.integers(0, len(self.alphas), n))
            x = torch.bmm(x, self.bank[sel])
            x = x + torch.from_numpy(rng.uniform(-1.0, 1.0, n).astype(np.float32))[:, None,
                                                                                    None] * self.slope
        if rng is not None and self.babble > 0:
            x = self.mix_babble(x, group, rng)
        x = (x - self.mean) / self.std
        if rng is not None:
            x = x + torch.from_numpy(rng.uniform(-2.5, 2.5, n).astype(np.float32))[:, None,
                                                                                  None] / self.std
            # a short gap in time in half the utterances (the utterance's own frames only)
            gap = torch.from_numpy((rng.random(n) < 0.5) & (c.flen[group] > 60))
            t0 = torch.from_numpy((rng.random(n) * np.maximum(c.flen[group] - 8, 1)).astype(
                np.int64))
            g_len = torch.from_numpy(rng.integers(2, 8, n))
            tm = (steps >= t0[:, None]) & (steps < (t0 + g_len)[:, None]) & gap[:, None]
            # band masking in half of them
            band = torch.arange(BANDS)[None, :]
            bm = torch.from_numpy(rng.random(n) < 0.5)
            f0 = torch.from_numpy(rng.integers(0, BANDS - 6, n))
            f_len = torch.from_numpy(rng.integers(1, 7, n))
            fm = (band >= f0[:, None]) & (band < (f0 + f_len)[:, None]) & bm[:, None]
            x = x.masked_fill(tm[:, :, None] | fm[:, None, :], 0.0)
        y = torch.cat([c.labels[o:o + l] for o, l in zip(c.loff[group], c.llen[group])])
        xl = (lens + 1) // 2
        return x, xl, y, torch.from_numpy(c.llen[group])

    def mix_babble(self, x, group, rng):
        """Other utterances of the material, each from a random point and brought to the same
        mean power, summed with the speech's mel powers (log mel bands: a log-add) 0-15 dB
        below it: a new crowd for every batch, where the generator's babble repeats a small
        pool."""
        c = self.c
        n, t = x.shape[0], x.shape[1]
        sel = np.flatnonzero(rng.random(n) < self.babble)
        if len(sel) == 0:
            return x
        steps = torch.arange(t)[None, :]
        x = x.clone()
        for i in sel:
            talkers = rng.integers(0, len(c), rng.integers(3, 7))
            lens = torch.from_numpy(c.flen[talkers])
            start = torch.from_numpy(rng.integers(0, c.flen[talkers]))
            idx = (torch.from_numpy(c.foff[talkers])[:, None] +
                   (start[:, None] + steps) % lens[:, None])
            b = c.feats[idx]  # (talkers, T, 40)
            power = torch.logsumexp(b.reshape(len(talkers), -1), 1) - np.log(b[0].numel())
            crowd = torch.logsumexp(b - power[:, None, None], 0)
            own = int(c.flen[group[i]])
            speech = torch.logsumexp(x[i, :own].reshape(-1), 0) - np.log(own * x.shape[2])
            crowd = crowd - (torch.logsumexp(crowd.reshape(-1), 0) - np.log(crowd.numel()))
            gain = speech - float(rng.uniform(0, 15)) * np.log(10) / 10
            x[i] = torch.logaddexp(x[i], crowd + gain)
        return x

    def frame_targets(self, group, t_out):
        """The synthesiser's phone of every output frame (-1: none, padding or no timing)."""
        c = self.c
        lens = torch.from_numpy(c.flen[group])
        frames = 2 * torch.arange(t_out)[None, :]
        idx = torch.from_numpy(c.foff[group])[:, None] + torch.minimum(frames, lens[:, None] - 1)
        tgt = c.align[idx]
        return tgt.masked_fill(frames >= lens[:, None], -1)


def teacher_divergence(student_log_probs, teacher_logits, out_lens):
    """Mean over the utterances' own output frames of KL(teacher || student)."""
    lt = torch.log_softmax(teacher_logits, -1)
    kl = (lt.exp() * (lt - student_log_probs)).sum(-1)
    valid = (torch.arange(kl.shape[1])[None, :] < out_lens[:, None]).to(kl.dtype)
    return (kl * valid).sum() / valid.sum().clamp(min=1.0)


# The phrases the near-miss loss ranks (the wake phrase and the host phrase the benches use).
NEAR_MISS_PHRASES = ("hey veritalk", "hey computer")


def phrase_pronunciations(lexicon, settings, phrases=NEAR_MISS_PHRASES):
    """Every pronunciation (pdf ids) of each of the phrases: the lexicon's and the wake
    phrase's own from settings.json."""
    words = {w for p in phrases for w in p.upper().split()}
    prons = {w: [] for w in words}
    with open(lexicon) as f:
        for line in f:
            parts = line.split()
            if parts and parts[0] in words:
                prons[parts[0]].append(parts[1:])
    if settings and os.path.exists(settings):
        import json
        with open(settings) as f:
            for w, alts in json.load(f).get("pronunciations", {}).items():
                if w in prons:
                    prons[w] += [a.split() for a in alts]
    out = {}
    for phrase in phrases:
        seqs = [[]]
        for w in phrase.upper().split():
            if not prons[w]:
                raise ValueError("the lexicon has no " + w)
            seqs = [a + b for a in seqs for b in prons[w]]
        out[phrase] = [[ph.PDF[p] for p in q] for q in seqs]
    return out


def keyword_scores(lp, out_lens, rows, seqs):
    """Soft best-window scores of token sequences: for pair k, the log of the CTC path
    probabilities of seqs[k]'s tokens (blank between them) in utterance rows[k], summed over
    every start and end frame, the frames outside the window free. Differentiable; (K,) for
    log posteriors lp (N, T, C). All pairs run in one pass (sequences padded)."""
    exts = []
    for tokens in seqs:
        ext = []
        for k, tok in enumerate(tokens):
            if k:
                ext.append(0)
            ext.append(tok)
        exts.append(ext)
    s_max = max(len(e) for e in exts)
    ext_t = torch.tensor([e + [0] * (s_max - len(e)) for e in exts])  # (K, S)
    skip = torch.tensor([[2 <= s < len(e) and e[s] != 0 and e[s] != e[s - 2]
                          for s in range(s_max)] for e in exts])
    last = torch.tensor([len(e) - 1 for e in exts])
    rows_t = torch.tensor(rows)
    lens = out_lens[rows_t]
    t_max = int(lens.max())
    sub = lp[rows_t, :t_max]  # (K, T, C)
    emit = torch.gather(sub, 2, ext_t[:, None, :].expand(-1, t_max, -1))  # (K, T, S)
    k_n = len(rows)
    neg = torch.full((k_n, 2), -1e30, dtype=lp.dtype)
    start = torch.full((k_n, s_max), -1e30, dtype=lp.dtype)
    start[:, 0] = 0.0  # entering the first token from the free frames before
    alpha = emit[:, 0] + start
    ends = [alpha]
    for t in range(1, t_max):
        step = torch.cat([neg[:, :1], alpha], 1)[:, :s_max]
        jump = torch.cat([neg, alpha], 1)[:, :s_max].masked_fill(~skip, -1e30)
        alpha = emit[:, t] + torch.logsumexp(torch.stack([alpha, step, jump, start]), 0)
        ends.append(alpha)
    ends = torch.gather(torch.stack(ends, 1), 2,
                        last[:, None, None].expand(-1, t_max, 1))[:, :, 0]  # (K, T)
    valid = torch.arange(t_max)[None, :] < lens[:, None]
    return torch.logsumexp(ends.masked_fill(~valid, -1e30), 1)


class NearMissLoss:
    """A hinge that scores near misses of each phrase below the phrase itself: for an
    utterance whose text shares a word or a word's start with a phrase but does not say it,
    max(0, score - (reference - margin)), the reference being a running mean of the scores
    of the utterances that say the phrase (a batch holds few; not trained through: those
    keep the CTC target). Scores are keyword_scores', over the best of the
    phrase's pronunciations."""

    def __init__(self, prons, margin):
        self.prons = prons
        self.margin = margin
        self.ref = {p: None for p in prons}
        self.stats = {p: [0.0, 0, 0.0, 0, 0] for p in prons}  # pos sum, n, neg sum, n, active

    @staticmethod
    def near(text, phrase):
        words = text.split()
        loose = "hey" in words  # "hey very ...", "hey commuter ..."
        return any(w == v or w.startswith(v[:4]) or (loose and w.startswith(v[:3]))
                   for w in words for v in phrase.split())

    def __call__(self, lp, out_lens, texts):
        rows, seqs, plan = [], [], []
        for phrase, prons in self.prons.items():
            pos = [i for i, tx in enumerate(texts) if phrase in tx]
            neg = [i for i, tx in enumerate(texts) if phrase not in tx and self.near(tx, phrase)]
            plan.append((phrase, len(pos), len(neg)))
            for i in pos + neg:
                for q in prons:
                    rows.append(i)
                    seqs.append(q)
        loss, pairs = lp.new_zeros(()), 0
        if not rows:
            return loss
        flat = keyword_scores(lp, out_lens, rows, seqs)
        at = 0
        for phrase, n_pos, n_neg in plan:
            n_q = len(self.prons[phrase])
            count = (n_pos + n_neg) * n_q
            # the best of the phrase's pronunciations, softly
            score = torch.logsumexp(flat[at:at + count].reshape(-1, n_q), 1)
            at += count
            st = self.stats[phrase]
            if n_pos:
                p_mean = float(score[:n_pos].detach().mean())
                st[0] += p_mean * n_pos
                st[1] += n_pos
                old = self.ref[phrase]
                self.ref[phrase] = p_mean if old is None else 0.9 * old + 0.1 * p_mean
            ref = self.ref[phrase]
            if not n_neg or ref is None:
                continue
            s_neg = score[n_pos:]
            st[2] += float(s_neg.detach().sum())
            st[3] += n_neg
            hinge = torch.relu(s_neg - (ref - self.margin))
            st[4] += int((hinge > 0).sum())
            loss = loss + hinge.sum()
            pairs += n_neg
        return loss / max(pairs, 1)

    def report(self):
        out = []
        for phrase, (ps, pn, ns, nn, act) in self.stats.items():
            out.append("%s: true %.1f (%d), near %.1f (%d, %d above the bound)" % (
                phrase, ps / max(pn, 1), pn, ns / max(nn, 1), nn, act))
            self.stats[phrase] = [0.0, 0, 0.0, 0, 0]
        return "; ".join(out)


class WeightAverage:
    """An exponential moving average of a net's weights, kept in a copy beside it: after each
    update avg = decay * avg + (1 - decay) * weights, starting from the weights it was made
    with. The trained net is not touched; buffers are copied as they are."""

    def __init__(self, net, decay):
        if not 0.0 < decay < 1.0:
            raise ValueError("the average's decay lies between 0 and 1")
        self.decay = decay
        self.net = copy.deepcopy(net)
        for q in self.net.parameters():
            q.requires_grad_(False)

    def update(self, net):
        with torch.no_grad():
            for a, p in zip(self.net.parameters(), net.parameters()):
                a.mul_(self.decay).add_(p.detach(), alpha=1.0 - self.decay)
            for a, b in zip(self.net.buffers(), net.buffers()):
                a.copy_(b)


def evaluate(net, dev, batcher):
    """CTC loss per frame and the greedy phone error rate."""
    net.eval()
    loss_sum, frames, errs, total = 0.0, 0, 0, 0
    ctc = torch.nn.CTCLoss(blank=0, reduction="sum", zero_infinity=True)
    with torch.no_grad():
        for g in batches(dev.flen, np.random.default_rng(0), 30000):
            x, xl, y, yl = batcher.make(g)
            lp = torch.log_softmax(net(x), -1)
            loss_sum += ctc(lp.transpose(0, 1), y, xl, yl).item()
            frames += int(xl.sum())
            best = lp.argmax(-1).numpy()
            for k, i in enumerate(g):
                b = best[k, :int(xl[k])]
                keep = (b != 0) & np.concatenate([[True], b[1:] != b[:-1]])
                ref = dev.labels[dev.loff[i]:dev.loff[i] + dev.llen[i]].tolist()
                errs += edit_distance(list(b[keep]), ref)
                total += len(ref)
    net.train()
    return loss_sum / max(frames, 1), errs / max(total, 1)


def edit_distance(a, b):
    d = list(range(len(b) + 1))
    for i in range(1, len(a) + 1):
        prev, d[0] = d[0], i
        for j in range(1, len(b) + 1):
            cur = min(d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] != b[j - 1]))
            prev, d[j] = d[j], cur
    return d[len(b)]


# ---- export --------------------------------------------------------------------------------------


def export(net, mean, std, out_dir, version):
    import make_kaldi_nets as kn
    import make_kaldi_am as kam
    import make_kws_kit as kit
    import make_ynn_nets as yn
    os.makedirs(out_dir, exist_ok=True)

    def affine(w, b, first=False):
        if first:  # fold (x - mean) / std of every spliced frame into the first layer
            w = w / np.tile(std, 2 * CONTEXT + 1)[None, :]
            b = b - w @ np.tile(mean, 2 * CONTEXT + 1)
        return kn.comp("AffineTransform", w.shape[0], w.shape[1],
                       kn.affine1(w.astype(np.float32), b.astype(np.float32)))

    def mem_body(m, hid=None):
        l_order, r_order, ls, rs = m.orders
        body = yn.fsmn_options(l_order, r_order, ls, rs, hid) + yn.k_matrix(
            m.left.detach().numpy())
        if r_order:
            body += yn.k_matrix(m.right.detach().numpy())
        return body

    def np_of(t):
        return t.detach().double().numpy()

    comps = []
    if isinstance(net, DfsmnNet):
        w, b = spliced_affine(net.first)
        first_dim = w.shape[1]
        proj = w.shape[0]
        comps.append(affine(w, b, first=True))
        comps.append(kn.comp("Fsmn", proj, proj, mem_body(net.mem0)))
        for up, down, mem in zip(net.up, net.down, net.mems):
            hid = up.weight.shape[0]
            body = (mem_body(mem, hid) + yn.k_matrix(np_of(down.weight)) +
                    yn.k_matrix(np_of(up.weight)) + yn.k_vector(np_of(up.bias)))
            comps.append(kn.comp("DeepFsmn", proj, proj, body))
        tail = [(np_of(net.tail.weight), np_of(net.tail.bias)),
                (np_of(net.out.weight), np_of(net.out.bias))]
    else:
        tail = net.affine_layers()
        first_dim = tail[0][0].shape[1]
    for k, (w, b) in enumerate(tail):
        comps.append(affine(w, b, first=not comps))
        if k + 1 < len(tail):
            comps.append(kn.comp("RectifiedLinear", w.shape[0], w.shape[0]))
        else:
            comps.append(kn.comp("Softmax", w.shape[0], w.shape[0]))
    n = len(ph.PHONES)
    files = {
        "final.net": kn.nnet1(comps),
        "final.mvn": kn.mvn_text([0], np.zeros(first_dim, np.float32),
                                 np.ones(first_dim, np.float32)),
        "final.prior": ("[ " + " ".join("1" for _ in range(n)) + " ]\n").encode(),
        "phones.txt": "".join(p + "\n" for p in ph.PHONES).encode(),
    }
    kit.NUM_PHONES = n
    tree = kit.mono_tree(1)
    triples = kit.triples_of(1, 0, kit.ONE_STATE, tree)
    files["mono1.tree"] = kam.b_tree(tree, width=1, central=0)
    files["mono1.mdl"] = kit.b_mdl(kit.ONE_STATE, triples, kit.log_probs_of(triples,
                                                                             kit.ONE_STATE))
    for name, data in files.items():
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
    torch.save({"state": net.state_dict(), "mean": mean, "std": std, "version": version,
                "context": CONTEXT, "arch": getattr(net, "arch", None)},
               os.path.join(out_dir, "torch_state.pt"))


def load_exported(net, path, mean, std):
    """Sets a DfsmnNet's weights from a final.net its export wrote, unfolding the input
    normalisation (mean, std) export folded into the first layer."""
    if not isinstance(net, DfsmnNet):
        raise ValueError("only a DFSMN net starts from an exported one")
    comps = [c for c in nnet1.read(path) if c[0] not in ("RectifiedLinear", "Softmax")]
    kinds = [c[0] for c in comps]
    blocks = kinds.count("DeepFsmn")
    form = ["AffineTransform", "Fsmn"] + ["DeepFsmn"] * blocks + ["AffineTransform"] * 2
    if blocks > len(net.up) or kinds != form:
        raise ValueError("%s is not a net of this form: %s" % (path, kinds))

    def put(param, value):
        value = torch.from_numpy(np.array(value, np.float32))
        if param.shape != value.shape:
            raise ValueError("%s: shape %s, net %s" % (path, tuple(value.shape), tuple(param.shape)))
        param.copy_(value)

    def put_mem(mem, arrays):
        put(mem.left, arrays[0])
        if mem.orders[1]:
            put(mem.right, arrays[1])
        return arrays[1 + (mem.orders[1] > 0):]

    with torch.no_grad():
        w, b = (a.astype(np.float64) for a in comps[0][2])
        span = w.shape[1] // BANDS
        b = b + w @ np.tile(mean, span)
        w = w * np.tile(std, span)[None, :]
        put(net.first.weight, w.reshape(w.shape[0], span, BANDS).transpose(0, 2, 1))
        put(net.first.bias, b)
        put_mem(net.mem0, comps[1][2])
        for k in range(blocks):
            down, up_w, up_b = put_mem(net.mems[k], comps[2 + k][2])
            put(net.down[k].weight, down)
            put(net.up[k].weight, up_w)
            put(net.up[k].bias, up_b)
        for k in range(blocks, len(net.up)):
            # A block added to a smaller net starts as the identity: its projection adds
            # nothing until training moves it, so the grown net begins where the loaded one was.
            net.down[k].weight.zero_()
        put(net.tail.weight, comps[-2][2][0])
        put(net.tail.bias, comps[-2][2][1])
        put(net.out.weight, comps[-1][2][0])
        put(net.out.bias, comps[-1][2][1])


def make_net(dfsmn, hidden, layers):
    if not dfsmn:
        return Net(hidden, layers, len(ph.PHONES))
    proj, blocks, *orders = (int(v) for v in dfsmn.split(","))
    net = DfsmnNet(hidden, proj, blocks, tuple(orders), len(ph.PHONES))
    net.arch = dfsmn
    return net


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("out")
    ap.add_argument("--epochs", type=int, default=1000)
    ap.add_argument("--minutes", type=float, default=1e9)
    ap.add_argument("--seed", type=int, default=47)
    ap.add_argument("--hidden", type=int, default=512)
    ap.add_argument("--layers", type=int, default=4)
    ap.add_argument("--lr", type=float, default=1e-3)
    ap.add_argument("--batch-frames", type=int, default=12000)
    ap.add_argument("--check-every", type=int, default=300)
    ap.add_argument("--ce-updates", type=int, default=0,
                    help="first train frame by frame on the synthesisers' phone timing")
    ap.add_argument("--extra-data", action="append", default=[],
                    help="more shards (training only); may be given more than once")
    ap.add_argument("--init", default=None,
                    help="go on from OUT_DIR/torch_state.pt of an earlier run (its normalisation)")
    ap.add_argument("--init-net", default=None, metavar="MODEL_DIR",
                    help="start from MODEL_DIR's final.net as export wrote it (a DFSMN net; "
                         "with --init its form and normalisation come from there, else from "
                         "--dfsmn and the held-out shard)")
    ap.add_argument("--grow-blocks", type=int, default=0, metavar="N",
                    help="with --init-net: N more DFSMN blocks after the loaded net's, each "
                         "starting as the identity")
    ap.add_argument("--mix-babble", type=float, default=0.0, metavar="P",
                    help="add babble of 3-6 other training utterances (summed in the mel power "
                         "domain, 0-15 dB below the speech) to a share P of every batch")
    ap.add_argument("--hold-out", action="store_true",
                    help="train without the voices of make_kws_speech_mix.py --voices held, so "
                         "that folders in them show what the training does to unheard voices")
    ap.add_argument("--version", default="veritalk-kws-phone-ctc-2")
    ap.add_argument("--context", type=int, default=8, help="frames either side")
    ap.add_argument("--warp", type=float, default=0.0,
                    help="vocal-tract length change of up to +-W of every training utterance")
    ap.add_argument("--threads", type=int, default=3)
    ap.add_argument("--keep-every", type=int, default=0, metavar="N",
                    help="also keep the net of every N-th update in OUT_DIR_<update>")
    ap.add_argument("--dfsmn", default=None, metavar="PROJ,BLOCKS,LO,RO,LS,RS",
                    help="a DFSMN net instead of the plain one: projection width, blocks and "
                         "every memory's left/right order and stride (20-ms frames); "
                         "--hidden is the blocks' hidden width")
    ap.add_argument("--teacher", default=None, metavar="MODEL_DIR",
                    help="an exported DFSMN net of the same form (final.net) whose outputs "
                         "the CTC updates are also pulled towards")
    ap.add_argument("--teacher-weight", type=float, default=1.0, metavar="W",
                    help="the weight of the per-frame KL divergence from the teacher (1)")
    ap.add_argument("--near-miss-weight", type=float, default=0.0, metavar="W",
                    help="add W times NearMissLoss: near-miss sentences of the phrases "
                         "(make_train_data.py --near-miss) scored below the phrases (0: off)")
    ap.add_argument("--near-miss-margin", type=float, default=5.0, metavar="M",
                    help="the margin in nats (log probability of the phrase's path) by which "
                         "a near miss must stay below the phrases (5)")
    ap.add_argument("--near-miss-phrase", action="append", default=None, metavar="TEXT",
                    help="rank the near misses of this phrase only (may be given more than "
                         "once; default: %s)" % " and ".join('"%s"' % p for p in NEAR_MISS_PHRASES))
    ap.add_argument("--ema", type=float, default=0.0, metavar="DECAY",
                    help="keep a moving average of the weights (e.g. 0.999) and check, keep "
                         "and export it instead of the trained weights; at the end the average "
                         "is also kept as OUT_DIR_<update> with --keep-every (0: off)")
    ap.add_argument("--lexicon", default=os.path.join(HERE, "model", "lexicon.txt"),
                    help="the phrases' pronunciations for --near-miss-weight (with the wake "
                         "phrase's own from settings.json beside it)")
    args = ap.parse_args()
    if args.grow_blocks and not (args.init_net and args.dfsmn):
        ap.error("--grow-blocks grows the DFSMN net (--dfsmn) of --init-net")
    if args.grow_blocks and args.init:
        ap.error("--grow-blocks takes the net's form from --dfsmn, not --init")
    if args.teacher and not args.dfsmn:
        ap.error("--teacher reads a DFSMN net: give its form with --dfsmn")
    if args.near_miss_phrase and args.near_miss_weight <= 0:
        ap.error("--near-miss-phrase names phrases for the loss of --near-miss-weight")
    if args.ema and not 0.0 < args.ema < 1.0:
        ap.error("--ema takes a decay between 0 and 1")
    global CONTEXT
    CONTEXT = args.context
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    start = time.time()
    shards = sorted(glob.glob(os.path.join(args.data, "shard_*.npz")))
    # The first shard is the held-out check (same voice pool, other sentences and scenes).
    dev = Corpus(shards[:1])
    mean = dev.feats.double().mean(0).numpy()
    std = (dev.feats.double().std(0) + 1e-3).numpy()
    if args.init:
        state = torch.load(os.path.join(args.init, "torch_state.pt"))
        net = make_net(args.dfsmn, args.hidden, args.layers)
        net.load_state_dict(state["state"])
        mean, std = state["mean"], state["std"]
    else:
        arch = args.dfsmn
        if args.grow_blocks:
            proj, blocks, *orders = arch.split(",")
            arch = ",".join([proj, str(int(blocks) + args.grow_blocks)] + orders)
        net = make_net(arch, args.hidden, args.layers)
    if args.init_net:
        load_exported(net, os.path.join(args.init_net, "final.net"), mean, std)
    dev_batcher = Batcher(dev, mean, std)
    teacher = None
    if args.teacher:
        teacher = make_net(args.dfsmn, args.hidden, args.layers)
        load_exported(teacher, os.path.join(args.teacher, "final.net"), mean, std)
        teacher.eval()  # no dropout: the teacher's outputs are fixed targets
        for q in teacher.parameters():
            q.requires_grad_(False)
    near_miss = None
    if args.near_miss_weight > 0:
        near_miss = NearMissLoss(phrase_pronunciations(
            args.lexicon, os.path.join(os.path.dirname(args.lexicon), "settings.json"),
            tuple(args.near_miss_phrase or NEAR_MISS_PHRASES)), args.near_miss_margin)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    average = WeightAverage(net, args.ema) if args.ema else None
    kept = average.net if average else net  # the net checked, kept and exported
    ctc = torch.nn.CTCLoss(blank=0, reduction="mean", zero_infinity=True)
    seen, train, batcher = [], None, None
    drop = None
    if args.hold_out:
        import make_kws_speech_mix  # noqa: E402 (its voice lists; only this option needs it)
        drop = make_kws_speech_mix.held_out
    step, best = 0, 1e9
    budget = args.minutes * 60.0
    spent = {"batch": 0.0, "forward": 0.0, "backward": 0.0}
    for epoch in range(args.epochs):
        # Shards written while training runs join at the next epoch.
        names = sorted(glob.glob(os.path.join(args.data, "shard_*.npz")))[1:]
        for extra in args.extra_data:
            names += sorted(glob.glob(os.path.join(extra, "shard_*.npz")))
        if len(names) > len(seen):
            seen = names
            train = Corpus(seen, drop)
            batcher = Batcher(train, mean, std, args.warp, args.mix_babble)
            print("%d utterances, %.1f h (%.1f h with phone timing), %.1f min" % (
                len(train), train.hours(), float(train.flen[train.timed].sum()) / 360000.0,
                (time.time() - start) / 60), flush=True)
        total, count = 0.0, 0
        ce = step < args.ce_updates
        pool = np.flatnonzero(train.timed) if ce else np.arange(len(train))
        if len(pool) == 0:  # waiting for the first shard with timing
            time.sleep(20)
            continue
        for sub in batches(train.flen[pool], rng, args.batch_frames):
            group = pool[sub]
            # Warm-up over the first 200 updates; the last 40% of the time budget decays the
            # rate to a twentieth.
            frac = (time.time() - start) / budget
            lr = args.lr * min(1.0, (step + 1) / 200.0)
            if frac > 0.6:
                lr *= 0.05 ** min(1.0, (frac - 0.6) / 0.4)
            for g in opt.param_groups:
                g["lr"] = lr
            t0 = time.time()
            x, xl, y, yl = batcher.make(group, rng)
            t1 = time.time()
            lp = torch.log_softmax(net(x), -1)
            if ce:
                tgt = batcher.frame_targets(group, lp.shape[1])
                loss = torch.nn.functional.nll_loss(lp.reshape(-1, lp.shape[-1]),
                                                    tgt.reshape(-1), ignore_index=-1)
            else:
                loss = ctc(lp.transpose(0, 1), y, xl, yl)
                if teacher is not None:
                    with torch.no_grad():
                        t_logits = teacher(x)
                    loss = loss + args.teacher_weight * teacher_divergence(lp, t_logits, xl)
                if near_miss is not None:
                    loss = loss + args.near_miss_weight * near_miss(
                        lp, xl, [train.texts[i] for i in group])
            t2 = time.time()
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            opt.step()
            if average:
                average.update(net)
            t3 = time.time()
            spent["batch"] += t1 - t0
            spent["forward"] += t2 - t1
            spent["backward"] += t3 - t2
            total += loss.item()
            count += 1
            step += 1
            if step % args.check_every == 0:
                dev_loss, per = evaluate(kept, dev, dev_batcher)
                print("update %d%s (epoch %d): lr %.2e, train loss %.3f, dev loss/frame %.3f,"
                      " dev greedy phone error %.3f, %.1f min (per update: batch %.0f ms,"
                      " forward+loss %.0f ms, backward+step %.0f ms)" % (
                          step, " frame-level" if ce else "", epoch, lr, total / max(count, 1),
                          dev_loss, per, (time.time() - start) / 60,
                          *(1000 * v / step for v in spent.values())), flush=True)
                total, count = 0.0, 0
                if near_miss is not None:
                    print("  near misses: " + near_miss.report(), flush=True)
                if per < best:
                    best = per
                    export(kept, mean, std, args.out, args.version)
                if args.keep_every and step % args.keep_every == 0:
                    # The held-out phone error does not rank spotters: keep nets to try.
                    export(kept, mean, std, "%s_%d" % (args.out, step), args.version)
            if ce and step == args.ce_updates:
                # The frame-level net, kept beside the final one.
                export(net, mean, std, args.out + "_frame_level", args.version)
                best = 1e9
                break
            if time.time() - start > budget:
                break
        if time.time() - start > budget:
            break
    dev_loss, per = evaluate(kept, dev, dev_batcher)
    print("final: %d updates, dev loss/frame %.3f, dev greedy phone error %.3f" % (
        step, dev_loss, per), flush=True)
    if per < best:
        export(kept, mean, std, args.out, args.version)
    if average and args.keep_every and step % args.keep_every:
        # The average is meant to be taken where the run ends: keep it beside the snapshots.
        export(kept, mean, std, "%s_%d" % (args.out, step), args.version)


if __name__ == "__main__":
    main()
