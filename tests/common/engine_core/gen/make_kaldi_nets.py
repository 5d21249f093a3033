#!/usr/bin/env python3
"""Writes Kaldi network fixtures: nnet1 triples (binary .net, text .mvn, text .prior), nnet2
models and <QuantNnet> files, built byte by byte with `struct` (the Kaldi token and number
writers of make_ynn_nets.py), with numpy double references of the nets' outputs.

Files:
  <case>.net / .mvn / .prior   nnet1 triple (prior only where the case has one)
  <case>.mdl                   nnet2 model or <QuantNnet> file
  <case>.in                    input frames (u32 rows, u32 cols, f32 column after column)
  <case>.expect                the net's output in f64 (expect_file of make_ynn_nets.py)
  <case>.body                  the binary net inside a <QuantNnet> file

usage: make_kaldi_nets.py OUT_DIR | --fuzz-seeds-nnet1 DIR | --fuzz-seeds-nnet2 DIR
(the fuzz corpora: nnet1 seeds are u16 transform length, u16 prior length, transform, prior,
net; nnet2 seeds are the model files)
Deterministic: fixed seeds.
"""
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import make_ynn_nets as y  # noqa: E402
from make_pack import Member, build_pack  # noqa: E402

F32 = np.float32
MARK = b"\x00B"


def tok(t):
    return y.k_token(t)


def ki(v):
    return y.k_int(v)


def kf(v):
    return y.k_float(v)


def text_list(values):
    return "[ " + " ".join(repr(float(v)) for v in values) + " ]"


def mvn_text(splice, shift, scale):
    d = len(shift)
    return ("<Nnet>\n<Splice> %d %d\n%s\n<AddShift> %d %d\n<LearnRateCoef> 0 %s\n"
            "<Rescale> %d %d\n<LearnRateCoef> 0 %s\n</Nnet>\n" % (
                d, d, text_list(splice), d, d, text_list(shift), d, d, text_list(scale))).encode()


def affine1(w_kaldi, b):
    """nnet1 AffineTransform body; w_kaldi is (out x in)."""
    return (tok("<LearnRateCoef>") + kf(1.0) + tok("<BiasLearnRateCoef>") + kf(1.0) +
            tok("<MaxNorm>") + kf(0.0) + y.k_matrix(w_kaldi) + y.k_vector(b))


def comp(name, out_dim, in_dim, body=b""):
    return y.k_component(name, out_dim, in_dim, body)


def nnet1(components):
    return MARK + tok("<Nnet>") + b"".join(components) + tok("</Nnet>")


def rand(rng, *shape, scale=1.0):
    return (rng.standard_normal(shape) * scale).astype(F32)


def affine_np(w_kaldi, b, x):
    return w_kaldi.astype(np.float64) @ x + b.astype(np.float64).reshape(-1, 1)


def quant_bound(layers, x, bits):
    """Largest output error of a quantised affine stack over the float input x.

    Per layer (w out x in, input a with error at most d per element, outputs rounded by
    nothing else): weights and inputs are rounded to half a quantisation step, ew and ex;
    16-bit: step = max|w| * 2^shift / 32767.5 (input shift 4); 8-bit: step = (max - min) / 255
    (the input's range widened by d). Output error of unit j at frame t:
      sum_i |w_ji| (d + ex) + ew (|a_it| + d + ex).
    ReLU does not grow it; the log-softmax layer subtracts a constant prior.
    """
    a = x.astype(np.float64)
    d = 0.0
    for w, b, shift, relu in layers:
        w64 = w.astype(np.float64)
        if bits == 16:
            ew = np.abs(w64).max() * 2.0 ** shift / 32767.5 / 2
            ex = (np.abs(a).max() + d) * 16.0 / 32767.5 / 2
        else:
            ew = (w64.max() - w64.min()) / 255.0 / 2
            ex = ((a.max() + d) - (a.min() - d)) / 255.0 / 2
        err = (np.abs(w64).sum(axis=1).reshape(-1, 1) * (d + ex) +
               ew * (np.abs(a).sum(axis=0).reshape(1, -1) + w64.shape[1] * (d + ex)))
        d = float(err.max())
        a = (w64 @ a + b.astype(np.float64).reshape(-1, 1)).astype(F32).astype(np.float64)
        if relu:
            a = np.maximum(a, 0.0)
    return d


# ---- nnet2 -------------------------------------------------------------------------------


def splice2(in_dim):
    return (tok("<SpliceComponent>") + tok("<InputDim>") + ki(in_dim) + tok("<Context>") +
            b"\x04" + struct.pack("<i", 3) + b"".join(b"\x04" + struct.pack("<i", v) for v in (-1, 0, 1)) +
            tok("<ConstComponentDim>") + ki(0) + tok("</SpliceComponent>"))


def fixed_affine2(w, b):
    return (tok("<FixedAffineComponent>") + tok("<LinearParams>") + y.k_matrix(w) +
            tok("<BiasParams>") + y.k_vector(b) + tok("</FixedAffineComponent>"))


def precond_affine2(w, b, rank_form):
    tail = (tok("<Rank>") + ki(20)) if rank_form == "rank" else (
        tok("<RankIn>") + ki(20) + tok("<RankOut>") + ki(80) + tok("<UpdatePeriod>") + ki(4))
    return (tok("<AffineComponentPreconditionedOnline>") + tok("<LearningRate>") + kf(0.001) +
            tok("<LinearParams>") + y.k_matrix(w) + tok("<BiasParams>") + y.k_vector(b) + tail +
            tok("<NumSamplesHistory>") + kf(2000.0) + tok("<Alpha>") + kf(4.0) +
            tok("<MaxChangePerSample>") + kf(0.075) + tok("</AffineComponentPreconditionedOnline>"))


def relu2(dim):
    return (tok("<RectifiedLinearComponent>") + tok("<Dim>") + ki(dim) + tok("<ValueSum>") +
            y.k_vector(np.zeros(dim)) + tok("<DerivSum>") + y.k_vector(np.zeros(dim)) +
            tok("<Count>") + b"\x08" + struct.pack("<d", 0.0) + tok("</RectifiedLinearComponent>"))


def normalize2(dim):
    return (tok("<NormalizeComponent>") + tok("<Dim>") + ki(dim) + tok("<ValueSum>") +
            y.k_vector(np.zeros(dim)) + tok("<DerivSum>") + y.k_vector(np.zeros(dim)) +
            tok("<Count>") + b"\x08" + struct.pack("<d", 0.0) + tok("</NormalizeComponent>"))


def softmax2(dim):
    return (tok("<SoftmaxComponent>") + tok("<Dim>") + ki(dim) + tok("<ValueSum>") +
            y.k_vector(np.zeros(dim)) + tok("<DerivSum>") + y.k_vector(np.zeros(dim)) +
            tok("<Count>") + b"\x08" + struct.pack("<d", 0.0) + tok("</SoftmaxComponent>"))


def nnet2(components, priors=None):
    out = (MARK + tok("<TransitionModel>") + tok("</TransitionModel>") + tok("<Nnet>") +
           tok("<NumComponents>") + ki(len(components)) + tok("<Components>") +
           b"".join(components) + tok("</Components>") + tok("</Nnet>"))
    if priors is not None:
        out += y.k_vector(priors)
    return out


def cases():
    rng = np.random.default_rng(20251213)
    files = {}
    # nnet1 MLP: transform, affine + ReLU, affine + softmax, counts.
    x = rand(rng, 5, 6, scale=2.0)
    shift = rand(rng, 5)
    scale = (np.abs(rand(rng, 5)) + 0.5).astype(F32)
    w1, b1 = rand(rng, 7, 5, scale=0.5), rand(rng, 7)
    w2, b2 = rand(rng, 4, 7, scale=0.5), rand(rng, 4)
    counts = np.array([10, 30, 50, 110], dtype=F32)
    net = nnet1([comp("AffineTransform", 7, 5, affine1(w1, b1)), comp("RectifiedLinear", 7, 7),
                 comp("AffineTransform", 4, 7, affine1(w2, b2)), comp("Softmax", 4, 4)])
    files["mlp1.net"] = net
    files["mlp1.mvn"] = mvn_text([-2, -1, 0, 1, 2], shift, scale)
    files["mlp1.prior"] = (text_list(counts) + "\n").encode()
    files["mlp1.in"] = y.matrix_file(x)
    h = (x.astype(np.float64) + shift.astype(np.float64).reshape(-1, 1)) * scale.astype(np.float64).reshape(-1, 1)
    h = np.maximum(affine_np(w1, b1, h.astype(F32)), 0.0)
    z = affine_np(w2, b2, h.astype(F32))
    logp = np.log(counts.astype(np.float64) / counts.sum()).reshape(-1, 1)
    files["mlp1.expect"] = y.expect_file([z - logp])
    files["mlp1_softmax.expect"] = y.expect_file([np.exp(z - y.logsumexp(z))])
    h0 = ((x + shift.reshape(-1, 1)).astype(F32) * scale.reshape(-1, 1)).astype(F32)
    files["mlp1_quant.bound"] = ("16 %r\n8 %r\n" % (quant_bound([(w1, b1, 4, True), (w2, b2, 2, False)], h0, 16),
                                                     quant_bound([(w1, b1, 4, True), (w2, b2, 2, False)], h0, 8))).encode()

    # nnet1 edge nets (no transform, no prior needed).
    a = comp("AffineTransform", 4, 5, affine1(w2[:, :5], b2))
    lin = comp("LinearTransform", 4, 5, y.k_matrix(w2[:, :5]))
    files["softmax_middle.net"] = nnet1([comp("AffineTransform", 5, 5, affine1(rand(rng, 5, 5), rand(rng, 5))),
                                         comp("Softmax", 5, 5), a, comp("Softmax", 4, 4)])
    files["linear_relu.net"] = nnet1([lin, comp("RectifiedLinear", 4, 4)])
    files["sigmoid_last.net"] = nnet1([a, comp("Sigmoid", 4, 4)])
    files["sigmoid_softmax.net"] = nnet1([a, comp("Sigmoid", 4, 4), comp("Softmax", 4, 4)])
    files["linear_last.net"] = nnet1([lin])
    files["empty.net"] = nnet1([])
    files["unknown.net"] = nnet1([a, comp("Bogus", 4, 4), comp("Softmax", 4, 4)])
    files["block_softmax.net"] = nnet1([a, comp("BlockSoftmax", 4, 4, b"\x04" + struct.pack("<iii", 2, 1, 3))])
    files["rescale_addshift.net"] = nnet1([
        comp("AddShift", 5, 5, tok("<LearnRateCoef>") + kf(0.0) + y.k_vector(shift)),
        comp("Rescale", 5, 5, tok("<LearnRateCoef>") + kf(0.0) + y.k_vector(scale)), a])
    files["rescale_addshift.expect"] = y.expect_file([affine_np(w2[:, :5], b2, (
        ((x.astype(np.float64) + shift.reshape(-1, 1)) .astype(F32) * scale.reshape(-1, 1)).astype(F32)))])
    # Convolution and max pooling from make_ynn_nets' component writers.
    yc = y.cases()["conv"]
    files["conv1.net"] = nnet1([yc[3]["conv.nnet1"], yc[3]["maxpool.nnet1"]])
    files["conv1.expect"] = y.expect_file([y.run(yc[1], yc[2])[-1]])
    files["conv1.in"] = y.matrix_file(yc[2])
    fsmn = y.cases()["cfsmn"]
    files["fsmn1.net"] = nnet1([fsmn[3]["cfsmn.nnet1"]])
    files["fsmn1.expect"] = y.expect_file([y.run(fsmn[1], fsmn[2])[-1]])
    files["fsmn1.in"] = y.matrix_file(fsmn[2])
    # The keyword model's form: a linear projection of the spliced frames, an FSMN memory,
    # a deep FSMN block (with right context), a ReLU layer and a softmax.
    rd = np.random.default_rng(20261214)  # its own, so the other fixtures stay as they are
    xd = rand(rd, 6, 30)
    wp, bp = rand(rd, 4, 6, scale=0.5), rand(rd, 4)
    mem0 = y.Fsmn(rd, 4, 3, 2, 2, 1)
    deep = y.Fsmn(rd, 4, 2, 1, 1, 2, hid=8)
    wr, br = rand(rd, 7, 4, scale=0.5), rand(rd, 7)
    wo, bo = rand(rd, 5, 7, scale=0.5), rand(rd, 5)
    files["dfsmn1.net"] = nnet1([
        comp("AffineTransform", 4, 6, affine1(wp, bp)), mem0.kaldi_component(),
        deep.kaldi_component(), comp("AffineTransform", 7, 4, affine1(wr, br)),
        comp("RectifiedLinear", 7, 7), comp("AffineTransform", 5, 7, affine1(wo, bo)),
        comp("Softmax", 5, 5)])
    files["dfsmn1.in"] = y.matrix_file(xd)
    h = deep.forward(mem0.forward(affine_np(wp, bp, xd)))
    z = affine_np(wo, bo, np.maximum(affine_np(wr, br, h), 0.0))
    files["dfsmn1.expect"] = y.expect_file([np.exp(z - y.logsumexp(z))])
    bl = y.cases()["blstm"]
    files["blstm1.net"] = nnet1([bl[3]["blstm.nnet1"]])
    files["blstm1.expect"] = y.expect_file([y.run(bl[1], bl[2])[-1]])
    files["blstm1.in"] = y.matrix_file(bl[2])
    pb = y.cases()["pblstm"]
    files["pblstm1.net"] = nnet1([pb[3]["pblstm.nnet1"]])
    files["pblstm1.expect"] = y.expect_file([y.run(pb[1], pb[2])[-1]])
    mc = y.cases()["multiconv"]
    files["multiconv1.net"] = nnet1([mc[1]])
    files["multiconv1.expect"] = y.expect_file(mc[3])
    files["multiconv1.in"] = y.matrix_file(mc[2])

    # nnet2: splice, fixed affine, ReLU, normalise, preconditioned affine, softmax (+ priors).
    x = rand(rng, 6, 5)
    wa, ba = rand(rng, 8, 6, scale=0.5), rand(rng, 8)
    wb, bb = rand(rng, 3, 8, scale=0.5), rand(rng, 3)
    priors = np.array([0.2, 0.5, 0.3], dtype=F32)
    comps = lambda form: [splice2(2), fixed_affine2(wa, ba), relu2(8), normalize2(8),
                          precond_affine2(wb, bb, form), softmax2(3)]
    files["nnet2.mdl"] = nnet2(comps("rank"), priors)
    files["nnet2_rankin.mdl"] = nnet2(comps("rankin"), priors)
    files["nnet2_nopriors.mdl"] = nnet2(comps("rank"))
    files["nnet2_zero_prior.mdl"] = nnet2(comps("rank"), np.array([0.0, 4.0, -1.0], dtype=F32))
    files["nnet2_affine_last.mdl"] = nnet2([fixed_affine2(wa, ba)])
    files["nnet2_n_too_large.mdl"] = (MARK + tok("<Nnet>") + tok("<NumComponents>") + ki(2) +
                                      tok("<Components>") + fixed_affine2(wa, ba) +
                                      tok("</Components>") + tok("</Nnet>"))
    files["nnet2_pnorm.mdl"] = nnet2([
        fixed_affine2(rand(rng, 100, 6, scale=0.3), rand(rng, 100)),
        tok("<PnormComponent>") + tok("<InputDim>") + ki(100) + tok("<OutputDim>") + ki(30) +
        tok("<P>") + kf(2.0) + tok("</PnormComponent>"),
        fixed_affine2(rand(rng, 3, 30, scale=0.3), rand(rng, 3)), softmax2(3)])
    files["nnet2.in"] = y.matrix_file(x)
    h = np.maximum(affine_np(wa, ba, x), 0.0).astype(F32).astype(np.float64)
    h = h / np.sqrt(np.maximum((h ** 2).mean(axis=0), 2.0 ** -66))
    z = affine_np(wb, bb, h.astype(F32))
    files["nnet2.expect"] = y.expect_file([z - np.log(priors.astype(np.float64)).reshape(-1, 1)])
    files["nnet2_nopriors.expect"] = y.expect_file([z])

    # <QuantNnet>: a 16-bit net of make_ynn_nets as the body, width 16.
    q = y.cases()["q16_mlp"]
    body = y.net_bytes(q[1])
    files["quant.body"] = body
    files["quant.mdl"] = (MARK + tok("<QuantNnet>") + ki(16) + struct.pack("<i", len(body)) + body +
                          tok("</QuantNnet>"))
    # A pre-quantised nnet1 net: its stored net starts with its own transform (shift 1, scale 2)
    # and the .mvn file holds the same one, which the stored net replaces. (5, 9) -> (2, 4).
    qbody = y.net_bytes([y.normalization_layer(np.array([1, 1], dtype=F32),
                                               np.array([2, 2], dtype=F32), [0])])
    files["qnorm1.net"] = (MARK + tok("<QuantNnet>") + ki(16) + struct.pack("<i", len(qbody)) + qbody +
                           tok("</QuantNnet>"))
    files["qnorm1.mvn"] = mvn_text([0], np.array([-1, -1], dtype=F32), np.array([0.5, 0.5], dtype=F32))
    files["qnorm1.pack"] = build_pack([Member("am/qnorm1.net", files["qnorm1.net"]),
                                       Member("am/qnorm1.mvn", files["qnorm1.mvn"])])
    # The same nets as members of a model pack, the data in another order than the entries.
    members = ["mlp1.net", "mlp1.prior", "mlp1.mvn", "nnet2.mdl", "quant.mdl", "conv1.net"]
    files["nets.pack"] = build_pack([Member("nets/" + m, files[m]) for m in members],
                                    data_order=[5, 3, 0, 4, 1, 2], gap=5)
    return files


def main():
    if len(sys.argv) == 3 and sys.argv[1] in ("--fuzz-seeds-nnet1", "--fuzz-seeds-nnet2"):
        d = sys.argv[2]
        os.makedirs(d, exist_ok=True)
        files = cases()
        for name, data in sorted(files.items()):
            if sys.argv[1].endswith("nnet2") and name.endswith(".mdl"):
                seed = data
            elif sys.argv[1].endswith("nnet1") and name.endswith(".net"):
                # u16 transform length, u16 prior length, transform, prior, net.
                base = name[:-4]
                mvn = files.get(base + ".mvn", b"")
                prior = files.get(base + ".prior", b"[ 1 2 3 4 ]")
                seed = struct.pack("<HH", len(mvn), len(prior)) + mvn + prior + data
            else:
                continue
            with open(os.path.join(d, name.replace(".", "_")), "wb") as f:
                f.write(seed)
        return
    if len(sys.argv) != 2:
        sys.exit("usage: make_kaldi_nets.py OUT_DIR | --fuzz-seeds-nnet1 DIR | --fuzz-seeds-nnet2 DIR")
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in sorted(cases().items()):
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
