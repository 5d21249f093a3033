#!/usr/bin/env python3
"""Writes OUT_FILE (JSON): posterior tables and, for each, the CTC window decoder's expected
candidate over the whole table taken as one window, computed here in float64 with numpy.

Each case: "scores" (frames x pdfs), "tokens" (per keyword, its pdf list; blank = pdf 0) and
"best": keyword index (-1 none), score, first and last frame.

The alignment: extended labels blank, t0, blank, t1, ..., blank; a max-product Viterbi pass
(staying, moving one state on, or skipping a blank between two different tokens; on equal
values the nearer predecessor wins); the back-traced label path cut into runs of one non-blank
label; with exactly one run per token the score is the square root of the product of each
token's best posterior inside its run. Of the paths ending in the last token and in the final
blank, the blank one wins only when strictly better; of the keywords, the first best.

usage: make_ctc_win_reference.py OUT_FILE
Deterministic (fixed seeds).
"""
import json
import sys

import numpy as np

NUM_PDFS = 5
BLANK = 0


def align(p, tokens):
    labels = [BLANK]
    for tok in tokens:
        labels += [tok, BLANK]
    n, s_count = p.shape[0], len(labels)
    emit = p[:, labels]                      # n x S
    alpha = np.zeros((n, s_count))
    back = np.zeros((n, s_count), dtype=int)
    alpha[0, 0] = emit[0, 0]
    alpha[0, 1] = emit[0, 1]
    for t in range(1, n):
        prev = alpha[t - 1]
        # Candidates in order of preference: stay, one on, skip (where allowed).
        cand = np.full((3, s_count), -np.inf)
        cand[0] = prev
        cand[1, 1:] = prev[:-1]
        for s in range(2, s_count):
            if labels[s] != BLANK and labels[s] != labels[s - 2]:
                cand[2, s] = prev[s - 2]
        choice = np.zeros(s_count, dtype=int)
        best = cand[0].copy()
        for c in (1, 2):
            better = cand[c] > best
            best[better] = cand[c][better]
            choice[better] = c
        alpha[t] = emit[t] * best
        back[t] = np.arange(s_count) - choice
    results = []
    for end in (s_count - 2, s_count - 1):
        s = end
        path = [0] * n
        for t in range(n - 1, -1, -1):
            path[t] = labels[s]
            if t > 0:
                s = back[t, s]
        runs = []
        for t, lab in enumerate(path):
            if lab == BLANK:
                continue
            if t > 0 and path[t - 1] == lab:
                runs[-1][1] = t
            else:
                runs.append([t, t])
        if len(runs) != len(tokens):
            results.append((-np.inf, -1, -1))
            continue
        prod = 1.0
        for (a, b), tok in zip(runs, tokens):
            prod *= p[a:b + 1, tok].max()
        results.append((float(np.sqrt(prod)), runs[0][0], runs[-1][1]))
    on_token, on_blank = results
    return on_blank if on_blank[0] > on_token[0] else on_token


def best_of(p, keywords):
    best = (-1, -np.inf, -1, -1)
    for k, tokens in enumerate(keywords):
        score, first, last = align(p, tokens)
        if score > best[1]:
            best = (k, score, first, last)
    return best


def frame(blank, a, b):
    rest = (1.0 - blank - a - b) / 2.0
    return [blank, a, b, rest, rest]


def peaks_case():
    """Blank-dominated frames, then peaks of a, then of b, then blank again."""
    rows = [frame(0.9, 0.04, 0.02)] * 6
    rows += [frame(0.3, 0.6, 0.02), frame(0.1, 0.8, 0.04), frame(0.2, 0.7, 0.04)]
    rows += [frame(0.85, 0.05, 0.05)] * 2
    rows += [frame(0.4, 0.04, 0.5), frame(0.04, 0.02, 0.9)]
    rows += [frame(0.9, 0.02, 0.04)] * 7
    return np.array(rows)


def crowd_case():
    """A keyword after 45 frames of other speech: the blank is weak there, and the product of
    the best path's posteriors (about 1e-70) is below what a float holds."""
    rows = [frame(0.03, 0.02, 0.02)] * 45
    rows += [frame(0.2, 0.7, 0.02)] * 3 + [frame(0.5, 0.05, 0.05)]
    rows += [frame(0.1, 0.02, 0.8)] * 3 + [frame(0.6, 0.02, 0.04)] * 8
    return np.array(rows)


def random_case(seed, frames):
    rng = np.random.default_rng(seed)
    return rng.dirichlet(np.full(NUM_PDFS, 0.7), size=frames)


def main(argv):
    if len(argv) != 2:
        sys.exit(__doc__)
    # A one-token keyword outscores the others on random tables: it has its own seeds.
    multi = [[1, 2], [3, 1, 2], [4, 4], [2, 3, 4, 1]]
    cases = [("peaks", peaks_case(), [[1, 2]]), ("crowd", crowd_case(), [[1, 2], [3, 4]])]
    cases += [("random%d" % seed, random_case(seed, 30), multi) for seed in range(1, 9)]
    cases += [("random%d" % seed, random_case(seed, 30), multi + [[2]]) for seed in (9, 10)]
    # Long random windows: every path's product is far below a float's range.
    cases += [("long%d" % seed, random_case(seed, 150), multi) for seed in (11, 12)]
    out = {"cases": []}
    for name, p, kws in cases:
        p = p.astype(np.float32).astype(np.float64)  # the decoder reads float32 posteriors
        k, score, first, last = best_of(p, kws)
        out["cases"].append({"name": name, "scores": p.tolist(), "tokens": kws,
                             "best": {"keyword": k, "score": score if k >= 0 else None,
                                      "first": int(first), "last": int(last)}})
    with open(argv[1], "w") as f:
        json.dump(out, f)


if __name__ == "__main__":
    main(sys.argv)
