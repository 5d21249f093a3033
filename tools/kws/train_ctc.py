#!/usr/bin/env python3
"""Trains the keyword phone model on make_train_data.py's shards and writes it in the
recognizer's network format: a Kaldi nnet1 triple (final.net: affine + rectified-linear layers
and a softmax, the input normalisation folded into the first layer; final.mvn: the identity;
final.prior) beside the one-state monophone model (mono1.tree, mono1.mdl: pdf = phone - 1)
that maps the lexicon's phones to the net's outputs.

The net reads the front end's frames: 40 log mel bands every 10 ms, `--context` frames either
side spliced (8: 680 values), every second frame kept (20 ms). Training runs in two stages: frame by
frame (cross-entropy) on the phone timing the synthesisers gave (`--ce-updates`), which leads
the net off the CTC blank plateau, then CTC (blank = pdf 0 = "sil") on every utterance. The
first shard of DATA_DIR is the held-out check; its greedy phone error is printed every
`--check-every` updates and the best net so far is written to OUT_DIR (the frame-level net
also to OUT_DIR_frame_level).

usage: train_ctc.py DATA_DIR OUT_DIR [--extra-data DIR] [--ce-updates N] [--minutes M]
                    [--seed S] [--hidden H] [--layers L] [--context C] [--warp W]
Uses python3-torch with 3 threads, fixed seeds; the learning rate decays over the last 40% of
the time budget, so a run on a slower or busier machine makes fewer updates.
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

CONTEXT = 8  # frames either side; --context sets it
BANDS = 40
LOW_HZ, HIGH_HZ = 20.0, 8000.0  # the front end's mel range


def load_shards(names):
    utts = []
    for path in names:
        with np.load(path) as z:
            d = {k: z[k] for k in ("feats", "labels", "feat_len", "label_len", "voices")}
            align = z["align"] if "align" in z.files else None
        fo = np.concatenate([[0], np.cumsum(d["feat_len"])])
        lo = np.concatenate([[0], np.cumsum(d["label_len"])])
        for i in range(len(d["feat_len"])):
            if "awb_time" in str(d["voices"][i]):  # a clock-time voice: wrong phones
                continue
            a = None if align is None else align[fo[i]:fo[i + 1]:2].astype(np.int64)
            if a is not None and a[0] < 0:
                a = None
            utts.append((d["feats"][fo[i]:fo[i + 1]].astype(np.float32),
                         d["labels"][lo[i]:lo[i + 1]].astype(np.int64), str(d["voices"][i]), a))
    return utts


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


def warp(a, alpha):
    idx = warp_index(alpha)
    i0 = np.floor(idx).astype(int)
    i1 = np.minimum(i0 + 1, BANDS - 1)
    f = (idx - i0).astype(np.float32)
    return a[:, i0] * (1 - f) + a[:, i1] * f


def splice(feats):
    """(T, 40) -> (ceil(T/2), 680): the front end's context expansion and decimation."""
    t = feats.shape[0]
    centre = np.arange(0, t, 2)
    idx = np.clip(centre[:, None] + np.arange(-CONTEXT, CONTEXT + 1)[None, :], 0, t - 1)
    return feats[idx].reshape(len(centre), -1)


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
        h = self.drop(torch.relu(self.first(x).transpose(1, 2)))
        for lin in self.hidden:
            h = self.drop(torch.relu(lin(h)))
        return self.out(h)

    def affine_layers(self):
        """(weight, bias) per affine layer on the spliced input (frame-major: the 40 bands of
        the earliest frame first)."""
        w = self.first.weight.detach().double()  # (H, 40, 17)
        layers = [(w.permute(0, 2, 1).reshape(w.shape[0], -1).numpy(),
                   self.first.bias.detach().double().numpy())]
        for lin in list(self.hidden) + [self.out]:
            layers.append((lin.weight.detach().double().numpy(),
                           lin.bias.detach().double().numpy()))
        return layers


def batches(utts, rng, max_frames):
    """Groups of utterances of similar length, at most max_frames 10-ms frames (padded) each."""
    order = sorted(range(len(utts)), key=lambda i: len(utts[i][0]) + rng.uniform(0, 30))
    groups, cur, cur_max = [], [], 0
    for i in order:
        n = len(utts[i][0])
        if cur and max(cur_max, n) * (len(cur) + 1) > max_frames:
            groups.append(cur)
            cur, cur_max = [], 0
        cur.append(i)
        cur_max = max(cur_max, n)
    if cur:
        groups.append(cur)
    rng.shuffle(groups)
    return groups


def make_batch(utts, group, mean, std, train_rng=None, warp_range=0.0):
    t = max(len(utts[i][0]) for i in group)
    x = np.zeros((len(group), t, BANDS), np.float32)
    for k, i in enumerate(group):
        a = utts[i][0]
        n = len(a)
        if train_rng is not None and warp_range > 0:
            # Another speaker: vocal-tract length and spectral tilt of the channel.
            a = warp(a, train_rng.uniform(1 - warp_range, 1 + warp_range))
            a = a + (train_rng.uniform(-1.0, 1.0) * np.linspace(-1, 1, BANDS))[None, :]
        a = (a - mean) / std
        if train_rng is not None:
            if n > 60 and train_rng.random() < 0.5:  # a short gap in time
                t0 = train_rng.integers(0, n - 8)
                a[t0:t0 + train_rng.integers(2, 8)] = 0.0
            a = a + train_rng.uniform(-2.5, 2.5) / std  # level: about +-11 dB
            if train_rng.random() < 0.5:  # band masking
                f0 = train_rng.integers(0, BANDS - 6)
                a[:, f0:f0 + train_rng.integers(1, 7)] = 0.0
        x[k, :n] = a
        x[k, n:] = a[-1]  # padding repeats the last frame (the splice's edge rule)
    ys = [torch.from_numpy(utts[i][1]) for i in group]
    xl = torch.tensor([(len(utts[i][0]) + 1) // 2 for i in group])
    return (torch.from_numpy(x), xl, torch.cat(ys), torch.tensor([len(y) for y in ys]))


def frame_batch(utts, group, t_out):
    """Frame targets of the output frames (-1: none, padding or no timing)."""
    out = np.full((len(group), t_out), -1, np.int64)
    for k, i in enumerate(group):
        a = utts[i][3]
        if a is not None:
            out[k, :len(a)] = a[:t_out]
    return torch.from_numpy(out)


def evaluate(net, utts, mean, std):
    """CTC loss per frame and the greedy phone error rate."""
    net.eval()
    loss_sum, frames, errs, total = 0.0, 0, 0, 0
    ctc = torch.nn.CTCLoss(blank=0, reduction="sum", zero_infinity=True)
    with torch.no_grad():
        for g in batches(utts, np.random.default_rng(0), 30000):
            x, xl, y, yl = make_batch(utts, g, mean, std)
            lp = torch.log_softmax(net(x), -1)
            loss_sum += ctc(lp.transpose(0, 1), y, xl, yl).item()
            frames += int(xl.sum())
            best = lp.argmax(-1).numpy()
            for k, i in enumerate(g):
                b = best[k, :int(xl[k])]
                keep = (b != 0) & np.concatenate([[True], b[1:] != b[:-1]])
                errs += edit_distance(list(b[keep]), list(utts[i][1]))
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
    layers = net.affine_layers()
    first_dim = layers[0][0].shape[1]
    comps = []
    for k, (w, b) in enumerate(layers):
        if k == 0:  # fold (x - mean) / std of every spliced frame into the first layer
            w = w / np.tile(std, 2 * CONTEXT + 1)[None, :]
            b = b - w @ np.tile(mean, 2 * CONTEXT + 1)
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
                "context": CONTEXT},
               os.path.join(out_dir, "torch_state.pt"))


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
    ap.add_argument("--extra-data", default=None, help="more shards (training only)")
    ap.add_argument("--init", default=None,
                    help="go on from OUT_DIR/torch_state.pt of an earlier run (its normalisation)")
    ap.add_argument("--version", default="veritalk-kws-phone-ctc-2")
    ap.add_argument("--context", type=int, default=8, help="frames either side")
    ap.add_argument("--warp", type=float, default=0.0,
                    help="vocal-tract length change of up to +-W of every training utterance")
    args = ap.parse_args()
    global CONTEXT
    CONTEXT = args.context
    torch.set_num_threads(3)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    start = time.time()
    shards = sorted(glob.glob(os.path.join(args.data, "shard_*.npz")))
    # The first shard is the held-out check (same voice pool, other sentences and scenes).
    dev = load_shards(shards[:1])
    sample = np.concatenate([u[0] for u in dev])
    mean = sample.mean(0).astype(np.float64)
    std = (sample.std(0) + 1e-3).astype(np.float64)
    net = Net(args.hidden, args.layers, len(ph.PHONES))
    if args.init:
        state = torch.load(os.path.join(args.init, "torch_state.pt"))
        net.load_state_dict(state["state"])
        mean, std = state["mean"], state["std"]
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    ctc = torch.nn.CTCLoss(blank=0, reduction="mean", zero_infinity=True)
    seen, train = [], []
    step, best = 0, 1e9
    budget = args.minutes * 60.0
    for epoch in range(args.epochs):
        # Shards written while training runs join at the next epoch.
        names = sorted(glob.glob(os.path.join(args.data, "shard_*.npz")))[1:]
        if args.extra_data:
            names += sorted(glob.glob(os.path.join(args.extra_data, "shard_*.npz")))
        fresh = [s for s in names if s not in seen]
        if fresh:
            train += load_shards(fresh)
            seen += fresh
        total, count = 0.0, 0
        ce = step < args.ce_updates
        pool = [k for k, u in enumerate(train) if u[3] is not None] if ce else None
        sub = [train[k] for k in pool] if ce else train
        if not sub:  # waiting for the first shard with timing
            time.sleep(20)
            continue
        for group in batches(sub, rng, args.batch_frames):
            # Warm-up over the first 200 updates; the last 40% of the time budget decays the
            # rate to a twentieth.
            frac = (time.time() - start) / budget
            lr = args.lr * min(1.0, (step + 1) / 200.0)
            if frac > 0.6:
                lr *= 0.05 ** min(1.0, (frac - 0.6) / 0.4)
            for g in opt.param_groups:
                g["lr"] = lr
            x, xl, y, yl = make_batch(sub, group, mean, std, rng, args.warp)
            lp = torch.log_softmax(net(x), -1)
            if ce:
                tgt = frame_batch(sub, group, lp.shape[1])
                loss = torch.nn.functional.nll_loss(lp.reshape(-1, lp.shape[-1]),
                                                    tgt.reshape(-1), ignore_index=-1)
            else:
                loss = ctc(lp.transpose(0, 1), y, xl, yl)
            opt.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(net.parameters(), 5.0)
            opt.step()
            total += loss.item()
            count += 1
            step += 1
            if step % args.check_every == 0:
                dev_loss, per = evaluate(net, dev, mean, std)
                print("update %d%s (epoch %d, %d utterances, %.1f h): lr %.2e, train loss %.3f,"
                      " dev loss/frame %.3f, dev greedy phone error %.3f, %.1f min" % (
                          step, " frame-level" if ce else "", epoch, len(train),
                          sum(len(u[0]) for u in train) / 360000.0, lr, total / max(count, 1),
                          dev_loss, per, (time.time() - start) / 60), flush=True)
                total, count = 0.0, 0
                if per < best:
                    best = per
                    export(net, mean, std, args.out, args.version)
            if ce and step == args.ce_updates:
                # The frame-level net, kept beside the final one.
                export(net, mean, std, args.out + "_frame_level", args.version)
                best = 1e9
                break
            if time.time() - start > budget:
                break
        if time.time() - start > budget:
            break
    dev_loss, per = evaluate(net, dev, mean, std)
    print("final: dev loss/frame %.3f, dev greedy phone error %.3f" % (dev_loss, per), flush=True)
    if per < best:
        export(net, mean, std, args.out, args.version)


if __name__ == "__main__":
    main()
