#!/usr/bin/env python3
"""Reads the kit's recognizer files back with readers of its own (struct, hashlib) and checks
what make_kws_kit.py meant to write: the packs' index and digests, the nnet1 nets' affine
weights, priors and feature transforms.

usage: check_kit_recognizers.py KIT_DIR      (exit status 0 when every check holds)
"""
import hashlib
import os
import struct
import sys


def read_pack(path):
    """name -> (stored digest, bytes) of a model pack."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[596:596 + 28] == b"File Packer Identifier v1.0\x00", "identifier"
    assert struct.unpack_from("<Q", data, 552)[0] == len(data), "total size"
    count = struct.unpack_from("<I", data, 560)[0]
    assert struct.unpack_from("<I", data, 292)[0] == count * 304, "head size"
    members = {}
    for i in range(count):
        at = 888 + 304 * i
        name = data[at:at + 256].split(b"\x00")[0].decode()
        digest = data[at + 256:at + 288].decode()
        offset, size = struct.unpack_from("<QQ", data, at + 288)
        members[name] = (digest, data[offset:offset + size])
    return members


class KaldiBinary:
    def __init__(self, data):
        self.data, self.at = data, 0

    def token(self):
        end = self.data.index(b" ", self.at)
        t = self.data[self.at:end].decode()
        self.at = end + 1
        return t

    def int32(self):
        assert self.data[self.at] == 4
        v = struct.unpack_from("<i", self.data, self.at + 1)[0]
        self.at += 5
        return v

    def float32(self):
        assert self.data[self.at] == 4
        v = struct.unpack_from("<f", self.data, self.at + 1)[0]
        self.at += 5
        return v

    def matrix(self):
        assert self.token() == "FM"
        rows, cols = self.int32(), self.int32()
        values = struct.unpack_from("<%df" % (rows * cols), self.data, self.at)
        self.at += 4 * rows * cols
        return [list(values[r * cols:(r + 1) * cols]) for r in range(rows)]

    def vector(self):
        assert self.token() == "FV"
        n = self.int32()
        values = struct.unpack_from("<%df" % n, self.data, self.at)
        self.at += 4 * n
        return list(values)


def read_affine_softmax(data):
    """(weights as rows, bias) of a binary nnet1 holding an affine transform and a softmax."""
    assert data[:2] == b"\x00B"
    r = KaldiBinary(data)
    r.at = 2
    assert r.token() == "<Nnet>"
    assert r.token() == "<AffineTransform>"
    out_dim, in_dim = r.int32(), r.int32()
    for name in ("<LearnRateCoef>", "<BiasLearnRateCoef>", "<MaxNorm>"):
        assert r.token() == name
        r.float32()
    w, b = r.matrix(), r.vector()
    assert len(w) == out_dim and all(len(row) == in_dim for row in w) and len(b) == out_dim
    assert r.token() == "<Softmax>" and r.int32() == out_dim and r.int32() == out_dim
    assert r.token() == "</Nnet>" and r.at == len(data)
    return w, b


def read_mvn_text(data):
    """{component: values} of a text nnet1 feature transform."""
    words = data.decode().split()
    out, i = {}, 0
    while i < len(words):
        if words[i] == "[":
            j = words.index("]", i)
            out[current] = [float(v) for v in words[i + 1:j]]
            i = j + 1
            continue
        if words[i] in ("<Splice>", "<AddShift>", "<Rescale>"):
            current = words[i]
        i += 1
    return out


def check(cond, what, failures):
    if not cond:
        failures.append(what)


def main(kit):
    failures = []
    rec = os.path.join(kit, "rec")
    onehot_dir = os.path.join(rec, "onehot")
    files = sorted(os.path.relpath(os.path.join(d, f), onehot_dir)
                   for d, _, fs in os.walk(onehot_dir) for f in fs)

    pack = read_pack(os.path.join(rec, "onehot.pack"))
    check(sorted(pack) == files, "onehot.pack holds the directory's files", failures)
    for name, (digest, data) in pack.items():
        with open(os.path.join(onehot_dir, name), "rb") as f:
            check(f.read() == data, "member %s equals its file" % name, failures)
        check(hashlib.md5(data).hexdigest() == digest, "digest of %s" % name, failures)
    bad = read_pack(os.path.join(rec, "onehot_bad_md5.pack"))
    wrong = [n for n, (d, data) in bad.items() if hashlib.md5(data).hexdigest() != d]
    check(wrong == ["final.net"], "one broken digest in onehot_bad_md5.pack", failures)
    no_cfg = read_pack(os.path.join(rec, "onehot_no_cfg.pack"))
    check(sorted(no_cfg) == [f for f in files if f != "kwsr.cfg"], "no kwsr.cfg", failures)

    with open(os.path.join(onehot_dir, "final.net"), "rb") as f:
        w, b = read_affine_softmax(f.read())
    check(w == [[10.0 if i == j else 0.0 for j in range(5)] for i in range(5)], "c * I", failures)
    check(b == [0.0] * 5, "zero bias", failures)
    with open(os.path.join(onehot_dir, "kwsr.cfg")) as f:
        cfg = f.read().split("\n")
    check("--PassByFrondEnd.featureDim=5" in cfg and "--PassByFrondEnd.state_two=true" in cfg,
          "pass-by options", failures)
    check("--KwsrRecognizer::state_two=true" not in cfg, "one stage", failures)

    tone_dir = os.path.join(rec, "tone")
    if os.path.isdir(tone_dir):
        with open(os.path.join(tone_dir, "final.net"), "rb") as f:
            w, b = read_affine_softmax(f.read())
        with open(os.path.join(tone_dir, "final.mvn"), "rb") as f:
            mvn = read_mvn_text(f.read())
        norms = [sum(v * v for v in row) ** 0.5 for row in w]
        check(len(w) == 5 and len(mvn["<AddShift>"]) == len(w[0]), "tone net shape", failures)
        # a, b, g and sil rows share one length (the scale); c has none and a low bias.
        scale = norms[0]
        check(all(abs(n - scale) < 1e-4 * scale for i, n in enumerate(norms) if i != 3),
              "normalised rows", failures)
        check(norms[3] == 0.0 and b[3] < -100.0, "c never wins", failures)
        check(all(v == 1.0 for v in mvn["<Rescale>"]), "mean removal only", failures)
        with open(os.path.join(tone_dir, "margins.txt")) as f:
            margins = {k: float(v) for k, v in (line.split() for line in f)}
        check(sorted(margins) == ["a", "b", "g", "sil"] and min(margins.values()) > 7.99,
              "margins", failures)
    for what in failures:
        sys.stderr.write("FAILED: %s\n" % what)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
