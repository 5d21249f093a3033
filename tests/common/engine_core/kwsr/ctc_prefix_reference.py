#!/usr/bin/env python3
"""Reference CTC prefix beam search in double precision, for the keyword decoder's search.

usage: ctc_prefix_reference.py OUT_DIR [--frames N] [--classes C] [--seed S]
                               [--score-beam K] [--path-beam N]

Writes OUT_DIR/posteriors.txt (one frame per line: C posteriors, each exactly a float32 value
printed with 9 significant digits; the search below reads the same float32 values) and
OUT_DIR/expected.txt: for every frame "frame F P" and then P lines, one per prefix of the beam
after that frame, best first:

  <labels or -> <pb> <pnb> <last token> <blank run> <nodes: token:frame:prob,... or ->

The search, per frame: candidates are the K most probable classes (the lower class first among
equal values) whose posterior is above 0.05; no candidate starts the beam over. Every old prefix
(best first) is extended by every candidate (in order): the blank keeps the labels and adds to
the blank-ending probability; the prefix's last emitted token continues it (from the
token-ending part) or, after a blank, repeats it as a new token (from the blank-ending part);
any other token extends the labels. Parts below 1e-8 do not spread. Each new token records its
frame and posterior and keeps the peak while it continues. Prefixes are keyed by their labels;
those that have not grown for more than 100 blank steps, or whose probability is below 1e-8,
are dropped, and the N best are kept (offered in label order, an equal one does not replace a
kept one). An empty beam starts over with the empty prefix (blank-ending probability 1).
"""
import argparse
import os

import numpy as np

MIN_CLASS = 0.05
MIN_PREFIX = 1e-8
MAX_BLANK_RUN = 100


class Prefix:
    def __init__(self, labels, nodes):
        self.labels = labels          # tuple of tokens
        self.nodes = [list(n) for n in nodes]  # [token, frame, prob]
        self.pb = 0.0
        self.pnb = 0.0
        self.last = 0
        self.run = 0

    def score(self):
        return self.pb + self.pnb


def fresh_beam():
    p = Prefix((), [])
    p.pb = 1.0
    return [p]


def candidates(post, k):
    order = sorted(range(len(post)), key=lambda c: (-post[c], c))[:k]
    return [(c, post[c]) for c in order if np.isfinite(post[c]) and post[c] > MIN_CLASS]


def step(beam, post, frame, k, n):
    cands = candidates(post, k)
    if not cands:
        return fresh_beam()
    table = {}

    def same(p):
        if p.labels not in table:
            table[p.labels] = Prefix(p.labels, p.nodes)
        return table[p.labels]

    def grown(p, c, e):
        key = p.labels + (c,)
        if key in table:
            q = table[key]
            if e > q.nodes[-1][2]:
                q.nodes[-1][1] = frame
                q.nodes[-1][2] = e
        else:
            q = Prefix(key, p.nodes + [[c, frame, e]])
            table[key] = q
        return q

    for c, e in cands:
        for p in beam:
            if c == 0:
                q = same(p)
                q.pb += p.score() * e
                q.last = 0
                q.run = p.run + 1
            elif p.nodes and p.nodes[-1][0] == c:
                if abs(p.pnb) >= MIN_PREFIX:
                    q = same(p)
                    q.pnb += p.pnb * e
                    q.last = c
                    if e > q.nodes[-1][2]:
                        q.nodes[-1][1] = frame
                        q.nodes[-1][2] = e
                if abs(p.pb) >= MIN_PREFIX:
                    q = grown(p, c, e)
                    q.pnb += p.pb * e
                    q.last = c
            else:
                q = grown(p, c, e)
                q.pnb += p.score() * e
                q.last = c

    kept = []
    for key in sorted(table):
        q = table[key]
        if q.run > MAX_BLANK_RUN or abs(q.score()) < MIN_PREFIX:
            continue
        if len(kept) < n:
            kept.append(q)
            continue
        worst = min(range(len(kept)), key=lambda i: kept[i].score())
        if q.score() > kept[worst].score():
            kept[worst] = q
    if not kept:
        return fresh_beam()
    return sorted(kept, key=lambda q: -q.score())


def posteriors(frames, classes, seed):
    """CTC-like frames: runs of a token (sometimes the previous one again) between runs of
    blank, with noise, so that prefixes grow, continue, repeat after a blank and merge."""
    rng = np.random.default_rng(seed)
    out = np.zeros((frames, classes))
    target = []
    token = 1
    while len(target) < frames:
        if rng.random() >= 0.3:
            token = int(rng.integers(1, classes))
        target += [token] * int(rng.integers(1, 5)) + [0] * int(rng.integers(0, 6))
    for t in range(frames):
        logits = rng.normal(0.0, 1.0, classes)
        logits[target[t]] += rng.choice([4.0, 2.0, 0.5])
        p = np.exp(logits - logits.max())
        out[t] = p / p.sum()
    return out.astype(np.float32)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--frames", type=int, default=200)
    ap.add_argument("--classes", type=int, default=8)
    ap.add_argument("--seed", type=int, default=20261213)
    ap.add_argument("--score-beam", type=int, default=5)
    ap.add_argument("--path-beam", type=int, default=10)
    a = ap.parse_args()
    os.makedirs(a.out, exist_ok=True)
    post32 = posteriors(a.frames, a.classes, a.seed)
    with open(os.path.join(a.out, "posteriors.txt"), "w") as f:
        for row in post32:
            f.write(" ".join("%.9g" % float(v) for v in row) + "\n")
    post = post32.astype(np.float64)
    beam = fresh_beam()
    with open(os.path.join(a.out, "expected.txt"), "w") as f:
        for t in range(a.frames):
            beam = step(beam, [float(v) for v in post[t]], t, a.score_beam, a.path_beam)
            f.write("frame %d %d\n" % (t, len(beam)))
            for q in beam:
                labels = ",".join(str(x) for x in q.labels) or "-"
                nodes = ",".join("%d:%d:%.17g" % (n[0], n[1], n[2]) for n in q.nodes) or "-"
                f.write("%s %.17g %.17g %d %d %s\n" % (labels, q.pb, q.pnb, q.last, q.run, nodes))


if __name__ == "__main__":
    main()
