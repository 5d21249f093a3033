#!/usr/bin/env python3
"""Writes the keyword recognizer's unit-test fixtures into OUT_DIR: one resource directory
holding the keyword kit's phone set, dictionary, fillers and one-state model "mono1" (pdf =
phone - 1: sil a b c g), an identity net for one-hot features, confidence classifiers and a
set of option files; plus model packs made from them.

  res/phones.txt lexicon.txt fillers.json keywords.json mono1.tree mono1.mdl
  res/wide.tree wide.mdl         mono1 with pdf = phone: one pdf more than the identity net
  res/broken.net .prior .mvn     the identity net with a malformed number
  res/identity.net .prior .mvn   nnet1: AffineTransform 5 x 5 = 150 I, Softmax; equal priors: a wrong pdf scores
                                 150 below the right one, as in the decoder tests
  res/cc/bias<P>.net .prior .mvn  10 inputs, zero weights: confidence P percent
  res/cc/cc.scp                  "b55 WI-CC cc/bias55", "b45 ...", "b35 ..."
  res/<name>.cfg                 the option files of CONFIGS below
  packs/good.pack                "kwsr.cfg" (= passby.cfg) and every member it names
  packs/no_cfg.pack              the same without "kwsr.cfg"
  packs/no_lexicon.pack          the same without "lexicon.txt"
  packs/no_tree.pack             the same without "mono1.tree"
  packs/broken_net.pack          "kwsr.cfg" = broken_net.cfg
  packs/cc.pack                  "kwsr.cfg" = passby_cc.cfg, with the classifiers

usage: make_recognizer_fixtures.py OUT_DIR
Deterministic; numpy only for the float arrays.
"""
import json
import math
import os
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "gen"))
sys.path.insert(0, os.path.join(HERE, "..", "kws", "gen"))
import make_kaldi_am as kam  # noqa: E402
import make_kaldi_nets as kn  # noqa: E402
import make_kws_kit as kit  # noqa: E402
from make_cc_models import bias_net  # noqa: E402
from make_pack import Member, build_pack  # noqa: E402

F32 = np.float32
NUM_PDFS = len(kit.PHONES)
IDENTITY_GAIN = 150.0

BASE = ["--KwsrRecognizer::kws_mode=true",
        "--KwsrRecognizer::decoder_type=wfst",
        "--KwsrRecognizer::lexicon_file=lexicon.txt",
        "--KwsrRecognizer::phone_table_file=phones.txt",
        "--KwsrRecognizer::fillers_file=fillers.json",
        "--KwsrRecognizer::am_file=mono1",
        "--KwsrRecognizer::am_nn_file=identity",
        "--KwsrRecognizer::am_nn_format=kaldi_nnet1"]
PASS_BY = ["--PassByFrondEnd.featureDim=%d" % NUM_PDFS, "--PassByFrondEnd.state_two=true"]
CC = ["--KwsrRecognizer::use_cc=true", "--KwsrRecognizer::cc_model=scp:cc/cc.scp"]

CONFIGS = {
    "passby": BASE + PASS_BY,
    "passby_16bit": BASE + PASS_BY + ["--KwsrRecognizer::am_nn_quant=16bit"],
    "passby_big_batch": BASE + PASS_BY + ["--KwsrRecognizer::input_batch_size=64"],
    "passby_ring": BASE + PASS_BY + ["--KwsrRecognizer::state_two=true"],
    # Splicing pass-by front end: 5 vectors of one value per frame, 3 new ones per frame.
    "passby_splice": BASE + ["--PassByFrondEnd.featureDim=%d" % NUM_PDFS,
                             "--PassByFrondEnd.melBins=1"],
    "passby_cc": BASE + PASS_BY + CC,
    # 16 kHz PCM through the feature pipeline: 10 ms frames of 5 log filterbank values.
    "pipeline": BASE + ["--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
                        "--Waveform2Filterbank::num-mel-bins=5",
                        "--Waveform2Filterbank::dither=0"],
    "passby_no_cc_model": BASE + PASS_BY + ["--KwsrRecognizer::use_cc=true",
                                            "--KwsrRecognizer::cc_model=scp:cc/none.scp"],
    "passby_ctc_win": BASE + PASS_BY + ["--KwsrRecognizer::decoder_type=ctc-win"],
    "passby_ctc_window": BASE + PASS_BY + ["--KwsrRecognizer::decoder_type=ctc-window"],
    "passby_ctc_prefix": BASE + PASS_BY + ["--KwsrRecognizer::decoder_type=ctc-prefix"],
    "passby_ctc_pre": BASE + PASS_BY + ["--KwsrRecognizer::decoder_type=ctc-pre"],
    "passby_ctc_flag": BASE + PASS_BY + ["--KwsrRecognizer::ctc_win_decoder=true"],
    # The CTC window decoder over probabilities (no log after the softmax).
    "passby_ctc_win_prob": BASE + PASS_BY + ["--KwsrRecognizer::decoder_type=ctc-win",
                                             "--KwsrRecognizer::am_use_logsoftmax=false"],
    # Beyond the decoders' 200-frame history and a beam below 1: refused when read.
    "ctc_long_window": BASE + PASS_BY + ["--KwsrRecognizer::decoder_type=ctc-win",
                                         "--CtcWinDecoder::ctc_frame_len=201"],
    "ctc_zero_beam": BASE + PASS_BY + ["--KwsrRecognizer::decoder_type=ctc-prefix",
                                       "--CtcPrefixDecoder::ctc_prefix_path_beam=0"],
    "passby_other_type": BASE + PASS_BY + ["--KwsrRecognizer::decoder_type=something"],
    "passby_wide_tree": [l for l in BASE if "am_file" not in l] +
                        ["--KwsrRecognizer::am_file=wide"] + PASS_BY,
    "no_tree": [l for l in BASE if "am_file" not in l] +
               ["--KwsrRecognizer::am_file=missing"] + PASS_BY,
    "no_net": [l for l in BASE if "am_nn_file" not in l] +
              ["--KwsrRecognizer::am_nn_file=missing"] + PASS_BY,
    "no_feature_dim": BASE + ["--PassByFrondEnd.state_two=true"],
    "bad_splice": BASE + ["--PassByFrondEnd.featureDim=%d" % NUM_PDFS,
                          "--PassByFrondEnd.melBins=2"],
    "bad_line": BASE + PASS_BY + ["KwsrRecognizer::debug_mode=true"],
    "broken_net": [l for l in BASE if "am_nn_file" not in l] +
                  ["--KwsrRecognizer::am_nn_file=broken"] + PASS_BY,
    "zero_batch": BASE + PASS_BY + ["--KwsrRecognizer::output_batch_size=0"],
    "bad_cc_list": BASE + PASS_BY + ["--KwsrRecognizer::use_cc=true",
                                     "--KwsrRecognizer::cc_model=scp:cc/bad.scp"],
}


def identity_net():
    w = (IDENTITY_GAIN * np.eye(NUM_PDFS)).astype(F32)
    b = np.zeros(NUM_PDFS, dtype=F32)
    net = kn.nnet1([kn.comp("AffineTransform", NUM_PDFS, NUM_PDFS, kn.affine1(w, b)),
                    kn.comp("Softmax", NUM_PDFS, NUM_PDFS)])
    mvn = kn.mvn_text([0], np.zeros(NUM_PDFS, F32), np.ones(NUM_PDFS, F32))
    prior = ("[ " + " ".join(["1"] * NUM_PDFS) + " ]\n").encode()
    # The same net with a number whose size byte is not 4: the Kaldi reader raises an error.
    broken = bytearray(net)
    at = broken.index(b"<LearnRateCoef> ") + len(b"<LearnRateCoef> ")
    assert broken[at] == 4
    broken[at] = 9
    return {"identity.net": net, "identity.mvn": mvn, "identity.prior": prior,
            "broken.net": bytes(broken), "broken.mvn": mvn, "broken.prior": prior}


def model_files():
    width, central, entry, tree = kit.MODELS["mono1"]
    files = {}
    # "wide": the same model with pdf = phone, one pdf more than the identity net scores.
    wide = ("TE", 0, [None] + [("CE", p) for p in range(1, kit.NUM_PHONES + 1)])
    for name, t in (("mono1", tree), ("wide", wide)):
        triples = kit.triples_of(width, central, entry, t)
        log_probs = kit.log_probs_of(triples, entry)
        files[name + ".tree"] = kam.b_tree(t, width=width, central=central)
        files[name + ".mdl"] = kit.b_mdl(entry, triples, log_probs)
    return files


def text_files():
    return {"phones.txt": "".join(p + "\n" for p in kit.PHONES).encode(),
            "lexicon.txt": "".join("%s %s\n" % e for e in kit.LEXICON).encode(),
            "fillers.json": (json.dumps(kit.FILLERS) + "\n").encode(),
            "keywords.json": (json.dumps(kit.KEYWORDS) + "\n").encode()}


def cc_files():
    files = {}
    for p in (55, 45, 35):
        net, mvn, prior = bias_net(10, p)
        files["cc/bias%d.net" % p] = net
        files["cc/bias%d.mvn" % p] = mvn
        files["cc/bias%d.prior" % p] = prior
    files["cc/cc.scp"] = b"b55 WI-CC cc/bias55\nb45 WI-CC cc/bias45\nb35 WI-CC cc/bias35\n"
    files["cc/bad.scp"] = b"b55 XX-CC\n"
    return files


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_recognizer_fixtures.py OUT_DIR")
    out = sys.argv[1]
    res = {}
    res.update(text_files())
    res.update(model_files())
    res.update(identity_net())
    res.update(cc_files())
    for name, lines in CONFIGS.items():
        res[name + ".cfg"] = ("\n".join(lines) + "\n").encode()
    for rel, data in sorted(res.items()):
        path = os.path.join(out, "res", rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    plain = [n for n in sorted(res) if not n.endswith(".cfg") and not n.startswith("cc/")]

    def pack(name, cfg, members, extra=()):
        items = ([Member("kwsr.cfg", res[cfg])] if cfg else []) + \
                [Member(m, res[m]) for m in members] + list(extra)
        path = os.path.join(out, "packs", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(build_pack(items))

    pack("good.pack", "passby.cfg", plain)
    pack("no_cfg.pack", None, plain)
    pack("no_lexicon.pack", "passby.cfg", [m for m in plain if m != "lexicon.txt"])
    pack("no_tree.pack", "passby.cfg", [m for m in plain if m != "mono1.tree"])
    pack("broken_net.pack", "broken_net.cfg", plain)
    pack("cc.pack", "passby_cc.cfg", plain + sorted(n for n in res if n.startswith("cc/")))
    with open(os.path.join(out, "stamp.txt"), "w") as f:
        f.write("gain %r\n" % IDENTITY_GAIN)


if __name__ == "__main__":
    main()
