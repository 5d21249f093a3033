#!/usr/bin/env python3
"""Writes the confidence-classifier input fixture: keyword detections and the two input
vectors numpy builds from them.

One text file, cc_inputs.txt; every number is written exactly (float.hex). Per case:
  case NAME N             N sub-segments follow
  path  6 values          pduration pam pam_maxam pam_sil pam_gbg psil_gbg (float32 values)
  seg   7 values          duration rel_duration am am_maxam am_sil am_gbg sil_gbg (N lines)
  wd    6 + 7N values     the word-dependent vector in float32 arithmetic
  wd64  6 + 7N values     the same in double precision
  wi    10 values         the word-independent vector, rounded as the engine rounds: the
                          mean from a float32 running sum; squared deviations summed in
                          double and rounded to float32 after each addition
  wi64  10 values         the same statistics from numpy in double precision (np.mean,
                          np.std with ddof 0)
  end
With no sub-segments the statistics are -FLT_MAX, FLT_MAX, 0 and NaN in both forms.
The stored rel_duration is random on purpose: the vectors use duration / pduration.

usage: make_cc_inputs.py OUT_DIR
Deterministic: fixed seed, the same bytes on every run.
"""
import os
import sys

import numpy as np

F32 = np.float32
FLT_MAX = float(np.finfo(np.float32).max)


def h(v):
    return float(v).hex()


def engine_stats(am):
    """max, min, mean, std as the engine rounds them (float32 values)."""
    if len(am) == 0:
        return [-FLT_MAX, FLT_MAX, 0.0, float("nan")]
    n = F32(len(am))
    total = F32(0)
    for v in am:
        total = F32(total + v)
    mean = F32(total / n)
    squares = F32(0)
    for v in am:
        d = np.float64(v) - np.float64(mean)
        squares = F32(np.float64(squares) + d * d)
    std = F32(np.sqrt(F32(squares / n)))
    return [float(max(am)), float(min(am)), float(mean), float(std)]


def double_stats(am):
    if len(am) == 0:
        return [-FLT_MAX, FLT_MAX, 0.0, float("nan")]
    a = np.asarray(am, dtype=np.float64)
    return [float(a.max()), float(a.min()), float(np.mean(a)), float(np.std(a))]


def make_case(rng, n, offset, spread):
    path = [F32(v) for v in rng.uniform(-5.0, 5.0, 6)]
    path[0] = F32(rng.uniform(0.3, 2.0))  # pduration
    segs = []
    for _ in range(n):
        duration = F32(rng.integers(1, 60) * 0.01)
        rel = F32(rng.uniform(0.0, 9.0))
        am_maxam = F32(offset + rng.normal(0.0, spread))
        rest = [F32(v) for v in rng.uniform(-8.0, 8.0, 4)]
        segs.append([duration, rel, rest[0], am_maxam, rest[1], rest[2], rest[3]])
    return path, segs


def write_case(out, name, path, segs):
    pdur = path[0]
    out.write("case %s %d\n" % (name, len(segs)))
    out.write("path %s\n" % " ".join(h(v) for v in path))
    for s in segs:
        out.write("seg %s\n" % " ".join(h(v) for v in s))
    wd, wd64 = list(path), [float(v) for v in path]
    for s in segs:
        duration, _rel, am, am_maxam, am_sil, am_gbg, sil_gbg = s
        wd += [duration, F32(duration / pdur), am, am_maxam, am_sil, am_gbg, sil_gbg]
        wd64 += [float(duration), float(duration) / float(pdur), float(am), float(am_maxam),
                 float(am_sil), float(am_gbg), float(sil_gbg)]
    am = [s[3] for s in segs]
    out.write("wd %s\n" % " ".join(h(v) for v in wd))
    out.write("wd64 %s\n" % " ".join(h(v) for v in wd64))
    out.write("wi %s\n" % " ".join(h(v) for v in [float(v) for v in path] + engine_stats(am)))
    out.write("wi64 %s\n" % " ".join(h(v) for v in [float(v) for v in path] + double_stats(am)))
    out.write("end\n")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    rng = np.random.default_rng(34)
    # (name, sub-segments, am_maxam offset, am_maxam spread): a large offset with a small
    # spread is where a float32 mean and deviation drift furthest from double precision.
    cases = [("none", 0, 0.0, 1.0), ("one", 1, -1.0, 1.0), ("two", 2, -0.5, 0.5),
             ("five", 5, -2.0, 1.5), ("offset", 17, 1000.0, 0.25), ("many", 64, -3.0, 2.0)]
    with open(os.path.join(out_dir, "cc_inputs.txt"), "w") as out:
        for name, n, offset, spread in cases:
            path, segs = make_case(rng, n, offset, spread)
            write_case(out, name, path, segs)


if __name__ == "__main__":
    main()
