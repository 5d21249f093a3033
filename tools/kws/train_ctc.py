#!/usr/bin/env python3
"""Trains the keyword phone model with CTC (blank = pdf 0 = "sil") on make_train_data.py's
shards and writes it in the recognizer's network format: a Kaldi nnet1 triple (final.net:
affine + rectified-linear layers and a softmax; final.mvn: the identity, the input
normalisation is folded into the first layer; final.prior) beside the one-state monophone
model (mono1.tree, mono1.mdl: pdf = phone - 1) that maps the lexicon's phones to the net's
outputs.

The net reads the front end's frames: 40 log mel bands every 10 ms, 8 frames either side
spliced (680 values), every second frame kept (20 ms).

usage: train_ctc.py DATA_DIR OUT_DIR [--epochs N] [--seed S] [--hidden H] [--layers L]
                    [--minutes M]   (stops after M minutes of training)
Uses python3-torch with 3 threads; deterministic for the same shards and seed.
"""
import argparse
import glob
import math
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
import phones as ph  # noqa: E402

CONTEXT = 8
BANDS = 40
IN_DIM = BANDS * (2 * CONTEXT + 1)


def load_shards(data_dir, names):
    utts = []
    for path in names:
        with np.load(path) as z:
            d = {k: z[k] for k in ("feats", "labels", "feat_len", "label_len", "voices")}
        fo = np.concatenate([[0], np.cumsum(d["feat_len"])])
        lo = np.concatenate([[0], np.cumsum(d["label_len"])])
        for i in range(len(d["feat_len"])):
            utts.append((d["feats"][fo[i]:fo[i + 1]], d["labels"][lo[i]:lo[i + 1]].astype(np.int64),
                         str(d["voices"][i])))
    return utts


def splice(feats):
    """(T, 40) -> (ceil(T/2), 680): the front end's context expansion and decimation."""
    t = feats.shape[0]
    centre = np.arange(0, t, 2)
    idx = np.clip(centre[:, None] + np.arange(-CONTEXT, CONTEXT + 1)[None, :], 0, t - 1)
    return feats[idx].reshape(len(centre), -1)


class Net(torch.nn.Module):
    """Frame by frame: (affine, batch norm, ReLU) x layers, affine. The batch norms fold into
    the affine layers on export."""

    def __init__(self, hidden, layers, out_dim):
        super().__init__()
        dims = [IN_DIM] + [hidden] * layers
        self.hidden = torch.nn.ModuleList(
            [torch.nn.Linear(a, b) for a, b in zip(dims[:-1], dims[1:])])
        self.norms = torch.nn.ModuleList([torch.nn.BatchNorm1d(b) for b in dims[1:]])
        self.out = torch.nn.Linear(hidden, out_dim)
        self.drop = torch.nn.Dropout(0.1)

    def forward(self, x, lengths):
        n, t, _ = x.shape
        mask = torch.arange(t)[None, :] < lengths[:, None]
        h = x[mask]  # the real frames only: padding stays out of the batch statistics
        for lin, norm in zip(self.hidden, self.norms):
            h = self.drop(torch.relu(norm(lin(h))))
        y = self.out(h)
        out = torch.zeros(n, t, y.shape[1])
        out[:, :, 0] = 30.0  # padding: certain blank (never read by the loss)
        out[mask] = y
        return out

    def folded(self):
        """(weight, bias) per affine layer with the batch norms folded in."""
        layers = []
        for lin, norm in zip(self.hidden, self.norms):
            g = (norm.weight / torch.sqrt(norm.running_var + norm.eps)).detach().double()
            w = lin.weight.detach().double() * g[:, None]
            b = (lin.bias.detach().double() - norm.running_mean.double()) * g + \
                norm.bias.detach().double()
            layers.append((w.numpy(), b.numpy()))
        layers.append((self.out.weight.detach().double().numpy(),
                       self.out.bias.detach().double().numpy()))
        return layers


def batches(utts, rng, max_frames):
    order = sorted(range(len(utts)), key=lambda i: len(utts[i][0]))
    groups, cur, cur_max = [], [], 0
    for i in order:
        n = (len(utts[i][0]) + 1) // 2
        if cur and max(cur_max, n) * (len(cur) + 1) > max_frames:
            groups.append(cur)
            cur, cur_max = [], 0
        cur.append(i)
        cur_max = max(cur_max, n)
    if cur:
        groups.append(cur)
    rng.shuffle(groups)
    return groups


def make_batch(utts, group, mean, std, train_rng=None):
    xs = [splice(utts[i][0].astype(np.float32)) for i in group]
    t = max(len(x) for x in xs)
    x = np.zeros((len(xs), t, IN_DIM), np.float32)
    for k, a in enumerate(xs):
        a = (a - mean) / std
        if train_rng is not None and train_rng.random() < 0.5:  # band masking
            f0 = train_rng.integers(0, BANDS - 6)
            w = train_rng.integers(1, 7)
            a.reshape(len(a), -1, BANDS)[:, :, f0:f0 + w] = 0.0
        x[k, :len(a)] = a
    ys = [torch.from_numpy(utts[i][1]) for i in group]
    return (torch.from_numpy(x), torch.tensor([len(a) for a in xs]), torch.cat(ys),
            torch.tensor([len(y) for y in ys]))


def flat_targets(utts, group, t_max):
    """Frame targets of a flat start: the labels spread evenly over the frames whose level is
    within 30 dB of the utterance's loudest, blank elsewhere (padding: -100, ignored)."""
    out = np.full((len(group), t_max), -100, np.int64)
    for k, i in enumerate(group):
        feats, labels = utts[i][0], utts[i][1]
        level = feats[::2].astype(np.float32).mean(axis=1)
        n = len(level)
        out[k, :n] = 0
        on = np.nonzero(level > level.max() - 3.0)[0]
        if len(on) == 0:
            continue
        a, b = on[0], on[-1] + 1
        pos = a + (np.arange(b - a) * len(labels)) // max(b - a, 1)
        out[k, a:b] = labels[np.clip(pos - a, 0, len(labels) - 1)]
    return torch.from_numpy(out)


def evaluate(net, utts, mean, std):
    """CTC loss per frame and the greedy phone error rate."""
    net.eval()
    loss_sum, frames, errs, total = 0.0, 0, 0, 0
    ctc = torch.nn.CTCLoss(blank=0, reduction="sum", zero_infinity=True)
    with torch.no_grad():
        for g in batches(utts, np.random.default_rng(0), 20000):
            x, xl, y, yl = make_batch(utts, g, mean, std)
            lp = torch.log_softmax(net(x, xl), -1)
            loss_sum += ctc(lp.transpose(0, 1), y, xl, yl).item()
            frames += int(xl.sum())
            best = lp.argmax(-1).numpy()
            for k, i in enumerate(g):
                seq = [int(p) for j, p in enumerate(best[k, :xl[k]])
                       if p != 0 and (j == 0 or p != best[k, j - 1])]
                errs += edit_distance(seq, list(utts[i][1]))
                total += len(utts[i][1])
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
    os.makedirs(out_dir, exist_ok=True)
    layers = net.folded()
    comps = []
    for k, (w, b) in enumerate(layers):
        if k == 0:  # fold (x - mean) / std into the first layer
            w = w / std[None, :]
            b = b - w @ mean
        out_dim, in_dim = w.shape
        comps.append(kn.comp("AffineTransform", out_dim, in_dim,
                             kn.affine1(w.astype(np.float32), b.astype(np.float32))))
        if k + 1 < len(layers):
            comps.append(kn.comp("RectifiedLinear", out_dim, out_dim))
        else:
            comps.append(kn.comp("Softmax", out_dim, out_dim))
    n = len(ph.PHONES)
    files = {
        "final.net": kn.nnet1(comps),
        "final.mvn": kn.mvn_text([0], np.zeros(IN_DIM, np.float32), np.ones(IN_DIM, np.float32)),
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
    torch.save({"state": net.state_dict(), "mean": mean, "std": std, "version": version},
               os.path.join(out_dir, "torch_state.pt"))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("data")
    ap.add_argument("out")
    ap.add_argument("--epochs", type=int, default=30)
    ap.add_argument("--minutes", type=float, default=1e9)
    ap.add_argument("--seed", type=int, default=47)
    ap.add_argument("--hidden", type=int, default=384)
    ap.add_argument("--layers", type=int, default=3)
    ap.add_argument("--version", default="veritalk-kws-phone-ctc-1")
    ap.add_argument("--flat-epochs", type=int, default=1)
    args = ap.parse_args()
    torch.set_num_threads(3)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    start = time.time()
    shards = sorted(glob.glob(os.path.join(args.data, "shard_*.npz")))
    # The first shard is the held-out check (same voices pool, other sentences and scenes).
    dev = load_shards(args.data, shards[:1])
    sample = np.concatenate([splice(u[0].astype(np.float32)) for u in dev[:200]])
    mean = sample.mean(0).astype(np.float64)
    std = (sample.std(0) + 1e-3).astype(np.float64)
    net = Net(args.hidden, args.layers, len(ph.PHONES))
    opt = torch.optim.Adam(net.parameters(), lr=2e-3)
    ctc = torch.nn.CTCLoss(blank=0, reduction="mean", zero_infinity=True)
    seen = []
    train = []
    for epoch in range(args.epochs):
        now = sorted(glob.glob(os.path.join(args.data, "shard_*.npz")))[1:]
        fresh = [s for s in now if s not in seen]
        if fresh:
            train += load_shards(args.data, fresh)
            seen += fresh
        # Full rate for the first half of the budget, then down to a tenth.
        frac = max((time.time() - start) / 60.0 / args.minutes, epoch / args.epochs)
        lr = 2e-3 if frac < 0.5 else 2e-3 * 0.05 ** min(1.0, (frac - 0.5) / 0.5)
        for g in opt.param_groups:
            g["lr"] = lr
        total, count = 0.0, 0
        for group in batches(train, rng, 4000):
            x, xl, y, yl = make_batch(train, group, mean, std, rng)
            lp = torch.log_softmax(net(x, xl), -1)
            if epoch < args.flat_epochs:  # a flat start leads the net off the blank plateau
                tgt = flat_targets(train, group, lp.shape[1])
                loss = torch.nn.functional.nll_loss(lp.reshape(-1, lp.shape[-1]), tgt.reshape(-1),
                                                    ignore_index=-100)
            else:
                loss = ctc(lp.transpose(0, 1), y, xl, yl)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            opt.step()
            total += loss.item()
            count += 1
        dev_loss, per = evaluate(net, dev, mean, std)
        print("epoch %d: %d utterances (%.1f h), lr %.2e, train loss %.3f, dev loss/frame %.3f,"
              " dev phone error %.3f, %.1f min" % (
                  epoch, len(train), sum(len(u[0]) for u in train) / 360000.0, lr,
                  total / max(count, 1), dev_loss, per, (time.time() - start) / 60), flush=True)
        export(net, mean, std, args.out, args.version)
        if (time.time() - start) / 60.0 > args.minutes:
            break


if __name__ == "__main__":
    main()
