#!/usr/bin/env python3
"""Writes confidence-classifier fixtures: Kaldi nnet1 triples (binary .net through the writers
of make_kaldi_nets.py, text .mvn and .prior), their script file, a model pack holding them, and
numpy's confidences.

  cc/<name>.net .mvn .prior   bias<P>: 10 inputs, zero weights, softmax output 1 = P percent
                              hey: word-dependent, 13 inputs (one sub-segment), 90 percent
                              rand: 10 inputs, affine + ReLU + affine + softmax, seeded
  cc/cc.scp                   "hey WD-CC cc/hey" and "wi WI-CC cc/rand"
  cc.pack                     cc/cc.scp and the triples of hey and rand
  expected.txt                "rand <confidence>" for the detection in rand_input below

usage: make_cc_models.py OUT_DIR
Deterministic: fixed seed.
"""
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "gen"))
import make_kaldi_nets as kn  # noqa: E402
from make_pack import Member, build_pack  # noqa: E402

F32 = np.float32
# The word-independent vector of the test's detection: six path values, then the am_maxam
# max, min, mean and deviation of its one sub-segment (am_maxam -0.75).
RAND_INPUT = [0.5, -1.25, -0.75, 0.25, 1.5, -0.5, -0.75, -0.75, -0.75, 0.0]


def triple(in_dim, components):
    mvn = kn.mvn_text([0], np.zeros(in_dim, F32), np.ones(in_dim, F32))
    return kn.nnet1(components), mvn, b"[ 1 1 ]\n"


def bias_net(in_dim, percent):
    p = percent / 100.0
    b = np.array([0.0, math.log(p / (1.0 - p))], dtype=F32)
    w = np.zeros((2, in_dim), dtype=F32)
    return triple(in_dim, [kn.comp("AffineTransform", 2, in_dim, kn.affine1(w, b)),
                           kn.comp("Softmax", 2, 2)])


def rand_net():
    rng = np.random.default_rng(37)
    w1, b1 = kn.rand(rng, 8, 10, scale=0.5), kn.rand(rng, 8)
    w2, b2 = kn.rand(rng, 2, 8, scale=0.3), kn.rand(rng, 2, scale=0.3)
    files = triple(10, [kn.comp("AffineTransform", 8, 10, kn.affine1(w1, b1)),
                        kn.comp("RectifiedLinear", 8, 8),
                        kn.comp("AffineTransform", 2, 8, kn.affine1(w2, b2)),
                        kn.comp("Softmax", 2, 2)])
    x = np.array(RAND_INPUT, dtype=F32).reshape(-1, 1)
    h = np.maximum(kn.affine_np(w1, b1, x), 0.0).astype(F32)
    z = kn.affine_np(w2, b2, h)[:, 0]
    p = np.exp(z - np.log(np.sum(np.exp(z))))
    return files, 100.0 * p[1]


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_cc_models.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(os.path.join(out, "cc"), exist_ok=True)
    nets = {"bias55": bias_net(10, 55), "bias45": bias_net(10, 45), "bias35": bias_net(10, 35),
            "hey": bias_net(13, 100.0 * math.exp(-0.105))}
    nets["rand"], confidence = rand_net()
    members = []
    scp = b"hey WD-CC cc/hey\nwi WI-CC cc/rand\n"
    for name, (net, mvn, prior) in sorted(nets.items()):
        for ext, data in ((".net", net), (".mvn", mvn), (".prior", prior)):
            with open(os.path.join(out, "cc", name + ext), "wb") as f:
                f.write(data)
            if name in ("hey", "rand"):
                members.append(Member("cc/" + name + ext, data))
    with open(os.path.join(out, "cc", "cc.scp"), "wb") as f:
        f.write(scp)
    members.append(Member("cc/cc.scp", scp))
    with open(os.path.join(out, "cc.pack"), "wb") as f:
        f.write(build_pack(members))
    with open(os.path.join(out, "expected.txt"), "w") as f:
        f.write("rand %.9g\n" % confidence)


if __name__ == "__main__":
    main()
