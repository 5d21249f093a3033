#!/usr/bin/env python3
"""Writes the keyword-spotting test kit into OUT_DIR: a phone set, a pronunciation dictionary,
filler and keyword lists, recognizer option files, Kaldi acoustic models and images written
from the byte tables by Python.

  phones.txt, lexicon.txt, fillers.json, keywords.json, kwsr*.cfg
  models.txt                    one acoustic model base name per line
  text/<model>.tree.txt, .mdl.txt   the models in Kaldi text form (the kit's C++ tool writes
                                    <model>.tree and <model>.mdl from them, through the
                                    engine's own Kaldi writers)
  py/<model>.tree, .mdl         the same models in binary form, written here with struct
  images/*.bin, images/expected.json   images written here, and what they hold
  expected/<model>_transitions.json   per transition id of each model: phone, HMM state, pdf,
                                      whether it is a self-loop, and its log probability
  decode/sequences.json         scripted per-frame log-scores of the one-state model's pdfs for
                                the decoder tests, and the path features of chosen hits
  rec/onehot/                   a whole recognizer for one-hot features of mono1's pdfs: a pass-by
                                front end, the identity net c*I (final.net, .prior, .mvn), the
                                one-state model, lists, and WI-CC / WD-CC classifiers (cc/cc.scp)
  rec/onehot.pack               the same files in a model pack; onehot_bad_md5.pack: one member's
                                digest broken; onehot_no_cfg.pack: without "kwsr.cfg"
  rec/tone/                     (with --fe-dump) a recognizer for audio: sox tones for a and b,
                                near-silence for sil and white noise for g go through fe_dump;
                                each sound's mean frame, less the mean of all four (final.mvn),
                                normalised, is one affine row; kwsr_q16.cfg quantises the net;
                                kwsr_ctc_win.cfg decodes it with the CTC window decoder
                                (probabilities: am_use_logsoftmax=false; blank = pdf 0 = sil)
  rec/tone/kwsr_ctc_prefix.cfg  the tone recognizer with the CTC prefix decoder over softmax
                                posteriors (blank = pdf 0, sil); keywords_ctc.json its keyword
  rec/tone/margins.txt          per sound: its own row's score less the best other row's
  rec/tone/utt/<name>.pcm       test utterances (16 kHz 16-bit PCM): ab, ba, a alone, noise
  rec/two/                      (with --fe-dump) two stages over the tone sounds: stage one in
                                lp_kws/ reads PCM (three spliced 40-bin frames every 30 ms),
                                stage two at the top takes frames of five 40-bin blocks;
                                utt/<name>.pcm its utterances
  rec/two.pack                  the same files in a model pack ("lp_kws/" members)
  rec/two_shift20/, two_d240/   stages that do not fit: stage one every 20 ms; stage two 240 wide
  service/dir/                  (with --fe-dump) the keyword service's resource directory on the
                                tone recognizer: ol_kws/ol_kwsr.cfg, kws/ (models, keywords.json
                                "A B", keywords_isolated.json "B A", kwsr_isolated.cfg)
  service/pack/ol_kws.bin       the same recognizer as the service's default pack
  kit_files.txt                 every file above (written last)

Deterministic (fixed seeds); numpy and sox for the recognizers.

usage: make_kws_kit.py OUT_DIR [--fe-dump FE_DUMP] [--fuzz-seeds SEED_ROOT]
  --fuzz-seeds also writes the libFuzzer seeds of the keyword readers below SEED_ROOT (they are
  kept in the tree; the build does not pass this option).
"""
import json
import math
import os
import random
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "gen"))
import kws_images  # noqa: E402
import make_kaldi_am as kam  # noqa: E402

# ---- phone set and dictionary ------------------------------------------------------------------

PHONES = ["sil", "a", "b", "c", "g"]            # ids 1..5; 0 is <eps>
PHONE_ID = {p: i + 1 for i, p in enumerate(PHONES)}
LEXICON = [("A", "a"), ("B", "b"), ("C", "c"), ("GBG", "g"),
           ("BC", "b c"), ("BC", "c b")]        # BC has two pronunciations
FILLERS = {"word_list": [{"name": "GBG"}]}
KEYWORDS = {"word_list": [{"name": "A B", "is_main": True, "threshold1": -0.5,
                           "threshold2": 20}]}

# ---- option files ------------------------------------------------------------------------------

# Every variant turns kws_mode on: with its default (false) the decoders report nothing.
OPTION_FILES = {
    "kwsr.cfg": ("WFST decoder over the one-state monophone model", "wfst", "mono1", []),
    "kwsr_mono3.cfg": ("WFST decoder over the three-state monophone model", "wfst", "mono3", []),
    "kwsr_tri3.cfg": ("WFST decoder over the three-state triphone model", "wfst", "tri3",
                      ["--KwsrRecognizer::keyword_cdphone_ext_opt=APPROX_CDPHONE_EXT",
                       "--KwsrRecognizer::fillers_cdphone_ext=SILCONTEXT_HYP_EXT"]),
    "kwsr_ctc_win.cfg": ("CTC window decoder", "ctc-win", "mono1", []),
    "kwsr_ctc_prefix.cfg": ("CTC prefix decoder", "ctc-prefix", "mono1", []),
}


def option_text(title, decoder, model, extra):
    lines = ["# Keyword test kit: " + title + ".",
             "--KwsrRecognizer::kws_mode=true",
             "--KwsrRecognizer::decoder_type=" + decoder,
             "--KwsrRecognizer::lexicon_file=lexicon.txt",
             "--KwsrRecognizer::phone_table_file=phones.txt",
             "--KwsrRecognizer::fillers_file=fillers.json",
             "--KwsrRecognizer::am_file=" + model] + extra
    return "\n".join(lines) + "\n"

# ---- Kaldi models ------------------------------------------------------------------------------
# Trees use the tuple form of make_kaldi_am: ("CE", pdf) | ("TE", key, [entries]) |
# ("SE", key, [yes set], yes, no); key -1 is the pdf class, keys 0.. the window's phones.

ONE_STATE = [(0, [(0, 0.75), (1, 0.25)]), (-1, [])]
THREE_STATE = [(0, [(0, 0.5), (1, 0.5)]), (1, [(1, 0.75), (2, 0.25)]),
               (2, [(2, 0.875), (3, 0.125)]), (-1, [])]
NUM_PHONES = len(PHONES)


def mono_tree(states):
    """Width 1: the central phone (key 0) picks the pdfs; with one state pdf = phone - 1."""
    entries = [None]
    for p in range(1, NUM_PHONES + 1):
        base = states * (p - 1)
        if states == 1:
            entries.append(("CE", base))
        else:
            entries.append(("TE", -1, [("CE", base + s) for s in range(states)]))
    return ("TE", 0, entries)


def tri_tree():
    """Width 3, central position 1: silence is context-free; the first state of every other phone
    asks whether the left phone is silence, the last whether the right one is."""
    sil = PHONE_ID["sil"]
    entries = [None, ("TE", -1, [("CE", 0), ("CE", 1), ("CE", 2)])]
    for p in range(2, NUM_PHONES + 1):
        b = 3 + 5 * (p - 2)
        entries.append(("TE", -1, [("SE", 0, [sil], ("CE", b), ("CE", b + 1)),
                                   ("CE", b + 2),
                                   ("SE", 2, [sil], ("CE", b + 3), ("CE", b + 4))]))
    return ("TE", 1, entries)


MODELS = {  # name: (width, central, topology entry, tree)
    "mono1": (1, 0, ONE_STATE, mono_tree(1)),
    "mono3": (1, 0, THREE_STATE, mono_tree(3)),
    "tri3": (3, 1, THREE_STATE, tri_tree()),
}


def triples_of(width, central, entry, tree):
    states = len(entry) - 1
    found = set()
    contexts = range(0, NUM_PHONES + 1)  # 0 is the boundary context
    windows = [[p] for p in range(1, NUM_PHONES + 1)] if width == 1 else \
        [[l, p, r] for l in contexts for p in range(1, NUM_PHONES + 1) for r in contexts]
    for w in windows:
        for s in range(states):
            event = {-1: entry[s][0]}
            event.update({i: w[i] for i in range(width)})
            found.add((w[central], s, kam.tree_map(tree, event)))
    return sorted(found)


def transitions_of(triples, entry, log_probs):
    """Transition ids in Kaldi order: the transitions of transition state s (triple s - 1)
    follow those of s - 1, each state's in its topology order."""
    table = {}
    t = 1
    for phone, state, pdf in triples:
        for dest, _ in entry[state][1]:
            table[t] = {"phone": phone, "state": state, "pdf": pdf,
                        "self_loop": dest == state, "log_prob": log_probs[t]}
            t += 1
    return table


def log_probs_of(triples, entry):
    values = [0.0]
    for _, state, _ in triples:
        values += [kam.f32(math.log(prob)) for _, prob in entry[state][1]]
    return values

# Text forms, token by token as the Kaldi text readers take them.


def t_node(node):
    if node is None:
        return "NULL"
    if node[0] == "CE":
        return "CE %d" % node[1]
    if node[0] == "TE":
        return "TE %d %d ( %s )" % (node[1], len(node[2]), " ".join(t_node(e) for e in node[2]))
    return "SE %d [ %s ] { %s %s }" % (node[1], " ".join(str(v) for v in node[2]),
                                       t_node(node[3]), t_node(node[4]))


def t_tree(width, central, tree):
    return "ContextDependency %d %d ToPdf %s EndContextDependency\n" % (width, central, t_node(tree))


def t_topology(entry):
    lines = ["<Topology>", "<TopologyEntry>", "<ForPhones>",
             " ".join(str(p) for p in range(1, NUM_PHONES + 1)), "</ForPhones>"]
    for i, (pdf_class, transitions) in enumerate(entry):
        text = "<State> %d" % i
        if pdf_class >= 0:
            text += " <PdfClass> %d" % pdf_class
        for dest, prob in transitions:
            text += " <Transition> %d %r" % (dest, prob)
        lines.append(text + " </State>")
    return "\n".join(lines + ["</TopologyEntry>", "</Topology>"]) + "\n"


def t_mdl(entry, triples, log_probs):
    text = "<TransitionModel>\n" + t_topology(entry) + "<Triples> %d\n" % len(triples)
    text += "".join("%d %d %d\n" % t for t in triples)
    text += "</Triples>\n<LogProbs>\n [ %s ]\n</LogProbs>\n</TransitionModel>\n" % " ".join(
        repr(v) for v in log_probs)
    return text


def b_mdl(entry, triples, log_probs):
    phones = list(range(1, NUM_PHONES + 1))
    return kam.b_mdl(triples, log_probs, topology=kam.b_topology(phones=phones, entries=[entry]))

# ---- scripted decoding ---------------------------------------------------------------------------
# Per-frame log-scores of mono1's pdfs (pdf = phone - 1: sil a b c g). A frame of a sound scores
# its pdf in [-1, 0] and the others in [-150, -120]; the "weak" kinds of a put c on top and a
# below it by about 3, 5 or 12, so that a keyword path through them loses that much per frame
# against the best pdf.
PDF_OF = {"sil": 0, "a": 1, "b": 2, "c": 3, "g": 4}
WEAK_A = {"a-weak": 3.0, "a-near": 5.0, "a-poor": 12.0}
SEQUENCES = {
    "main": [("sil", 1), ("a", 10), ("b", 10), ("sil", 1)],
    "main_tail": [("sil", 1), ("a", 10), ("b", 10), ("sil", 5)],
    "main_then_speech": [("sil", 1), ("a", 10), ("b", 10), ("g", 3)],
    "main_twice": [("sil", 1), ("a", 10), ("b", 10), ("a", 10), ("b", 10), ("sil", 1)],
    "b_then_a": [("sil", 1), ("b", 10), ("a", 10), ("sil", 1)],
    "a_alone": [("sil", 1), ("a", 10), ("sil", 1)],
    "a_weak": [("sil", 1), ("a-weak", 10), ("b", 10), ("sil", 1)],
    "a_near": [("sil", 1), ("a-near", 10), ("b", 10), ("sil", 1)],
    "a_poor": [("sil", 1), ("a-poor", 10), ("b", 10), ("sil", 1)],
    "head_noise6": [("g", 6), ("a", 10), ("b", 10), ("sil", 1)],
    "head_sil6": [("sil", 6), ("a", 10), ("b", 10), ("sil", 1)],
    "head_sil6_weak": [("sil", 6), ("a-weak", 10), ("b", 10), ("sil", 1)],
    "head_noise2": [("g", 2), ("a", 10), ("b", 10), ("sil", 1)],
    "abc": [("sil", 1), ("a", 10), ("b", 10), ("c", 10), ("sil", 1)],
}
# Hits whose features are computed here: (sequence, start frame, end frame), frames as the
# decoder numbers them; the keyword path runs through the sounds of frames start + 1 .. end.
FEATURE_HITS = [("main", 0, 11), ("a_weak", 0, 11), ("a_weak", 0, 20)]
ACOUSTIC_SCALE = 0.1
SIL_PDFS = [PDF_OF["sil"]]
GBG_PDFS = [PDF_OF["g"]]  # the filler GBG


def sequence_scores(name, seed):
    rng = random.Random(seed)
    frames, scores = [], []
    for kind, count in SEQUENCES[name]:
        for _ in range(count):
            row = [kam.f32(rng.uniform(-150.0, -120.0)) for _ in PDF_OF]
            if kind in WEAK_A:
                row[PDF_OF["c"]] = kam.f32(rng.uniform(-0.1, 0.0))
                row[PDF_OF["a"]] = kam.f32(-WEAK_A[kind] + rng.uniform(-0.2, 0.2))
            else:
                row[PDF_OF[kind]] = kam.f32(rng.uniform(-1.0, 0.0))
            frames.append(kind)
            scores.append(row)
    return frames, scores


def hit_features(frames, scores, start, end):
    am = mx = sil = gbg = 0.0
    for f in range(start + 1, end + 1):
        row = scores[f]
        am += ACOUSTIC_SCALE * row[PDF_OF[frames[f].split("-")[0]]]
        mx += ACOUSTIC_SCALE * max(row)
        sil += ACOUSTIC_SCALE * max(row[p] for p in SIL_PDFS)
        gbg += ACOUSTIC_SCALE * max(row[p] for p in GBG_PDFS)
    d = end - start
    return {"start": start, "end": end, "pam": am / d, "pam_maxam": (am - mx) / d,
            "pam_sil": (am - sil) / d, "pam_gbg": (am - gbg) / d}


def decode_sequences():
    out = {"pdfs": sorted(PDF_OF, key=PDF_OF.get), "sequences": {}, "features": []}
    for i, name in enumerate(sorted(SEQUENCES)):
        frames, scores = sequence_scores(name, 1000 + i)
        out["sequences"][name] = {"frames": frames, "scores": scores}
    for name, start, end in FEATURE_HITS:
        seq = out["sequences"][name]
        out["features"].append(dict(hit_features(seq["frames"], seq["scores"], start, end),
                                    sequence=name))
    return out

# ---- images written here -----------------------------------------------------------------------


def python_images():
    """Images and what they hold; the expectations use the readers' field names."""
    out_syms = ["<eps>", "!@!SIL!@!", "<SB>", "A B", "GBG"]
    nodes = [(0, 2, 0.0), (2, 1, 0.0), (3, 0, 0.5)]
    arcs = [(1, 0, -0.25, 1), (2, 3, -1.5, 2), (3, 1, 0.0, 0)]
    finals = [0]
    wfst = kws_images.write_wfst(0, nodes, arcs, finals, out_syms=out_syms)
    wfst_both = kws_images.write_wfst(2, nodes, arcs, [0, 2], in_syms=["<eps>", "t1"],
                                      out_syms=out_syms)
    entries = [(w, [PHONE_ID[p] for p in phones.split()]) for w, phones in LEXICON]
    units, words = kws_images.build_lexicon(PHONE_ID, entries, PHONE_ID["sil"])
    images = {
        "py_wfst.bin": wfst,
        "py_wfst_both_tables.bin": wfst_both,
        "py_symtab.bin": kws_images.write_symtab(out_syms),
        "py_graph.bin": kws_images.write_graph(2, PHONE_ID["sil"], [5], [2, 4], wfst),
        "py_graph_flags0.bin": kws_images.write_graph(2, 7, [], [], wfst, flags=0),
        "py_lex16.bin": kws_images.write_lexicon(units, words),
        "py_lex8_headerless.bin": kws_images.write_lexicon(units, words, mode=1, header=False),
    }
    expected = {name: kws_images.read(kind, images[name]) for name, kind in (
        ("py_wfst.bin", "wfst"), ("py_wfst_both_tables.bin", "wfst"), ("py_symtab.bin", "symtab"),
        ("py_graph.bin", "graph"), ("py_graph_flags0.bin", "graph"), ("py_lex16.bin", "lexicon"),
        ("py_lex8_headerless.bin", "lexicon"))}
    return images, expected

# ---- whole recognizers --------------------------------------------------------------------------
# Directories a recognizer is created from: option file, the one-state model, lists, an nnet1
# triple and confidence classifiers. mono1's pdfs are the phones less one: sil a b c g.

REC_PDFS = ["sil", "a", "b", "c", "g"]
ONEHOT_SCALE = 10.0      # the identity net's c
TONE_LOGIT_MARGIN = 8.0  # the tone net's smallest margin, in logits
TONE_SOUNDS = {          # sox synth arguments of each sound, 1 s at 16 kHz
    "a": ["sine", "500", "vol", "0.3"],
    "b": ["sine", "1500", "vol", "0.3"],
    "sil": ["whitenoise", "vol", "0.0005"],
    "g": ["whitenoise", "vol", "0.3"],
}
TONE_FE_OPTIONS = ["--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
                   "--Waveform2Filterbank::dither=0"]
# Classifiers: the word-independent one says 80 %; the word-dependent one of "AB" (two
# sub-segments: 6 + 7 x 2 inputs) says 90 %.
CC_SCP = "AB WD-CC cc/wd_ab\nwi WI-CC cc/wi\n"
CC_NETS = {"wi": (10, 80.0), "wd_ab": (20, 90.0)}
# The recognizers' keyword. With the identity net a path that puts one frame on the wrong pdf
# costs 1 per keyword, so -0.04 per frame takes "A B" only where both sounds are there. The tone
# net's best "A B" paths score 0 on a then b, and -0.025 at best on b then a or a alone.
def rec_keywords(threshold1):
    return {"word_list": [{"name": "A B", "is_main": True, "threshold1": threshold1,
                           "threshold2": 20}]}


# The tone keyword for the CTC decoders: sqrt(pa x pb) of the two tones' peak posteriors.
CTC_KEYWORDS = {"word_list": [{"name": "A B", "is_main": True, "threshold1": 0.5,
                               "threshold2": 20, "high_threshold": 90}]}


def rec_options(title, extra):
    lines = ["# Keyword test kit: " + title + ".",
             "--KwsrRecognizer::kws_mode=true",
             "--KwsrRecognizer::decoder_type=wfst",
             "--KwsrRecognizer::lexicon_file=lexicon.txt",
             "--KwsrRecognizer::phone_table_file=phones.txt",
             "--KwsrRecognizer::fillers_file=fillers.json",
             "--KwsrRecognizer::am_file=mono1",
             "--KwsrRecognizer::am_nn_file=final",
             "--KwsrRecognizer::am_nn_format=kaldi_nnet1",
             "--KwsrRecognizer::cc_model=scp:cc/cc.scp"] + extra
    return "\n".join(lines) + "\n"


def nnet1_triple(weights, bias, shift, scale):
    """final.net (affine + softmax), final.prior (uniform counts), final.mvn (shift, rescale)."""
    import numpy as np
    import make_kaldi_nets as kn
    out_dim, in_dim = weights.shape
    net = kn.nnet1([kn.comp("AffineTransform", out_dim, in_dim,
                            kn.affine1(weights.astype(np.float32), bias.astype(np.float32))),
                    kn.comp("Softmax", out_dim, out_dim)])
    mvn = kn.mvn_text([0], np.asarray(shift, np.float32), np.asarray(scale, np.float32))
    prior = ("[ " + " ".join("1" for _ in range(out_dim)) + " ]\n").encode()
    return {"final.net": net, "final.mvn": mvn, "final.prior": prior}


def cc_files():
    import numpy as np
    import make_kaldi_nets as kn
    files = {"cc/cc.scp": CC_SCP.encode()}
    for name, (in_dim, percent) in sorted(CC_NETS.items()):
        p = percent / 100.0
        b = np.array([0.0, math.log(p / (1.0 - p))], dtype=np.float32)
        net = kn.nnet1([kn.comp("AffineTransform", 2, in_dim,
                                kn.affine1(np.zeros((2, in_dim), np.float32), b)),
                        kn.comp("Softmax", 2, 2)])
        files["cc/%s.net" % name] = net
        files["cc/%s.mvn" % name] = kn.mvn_text([0], np.zeros(in_dim, np.float32),
                                                np.ones(in_dim, np.float32))
        files["cc/%s.prior" % name] = b"[ 1 1 ]\n"
    return files


def common_rec_files(threshold1):
    """Lists, phones, the one-state model (struct bytes) and the classifiers."""
    width, central, entry, tree = MODELS["mono1"]
    triples = triples_of(width, central, entry, tree)
    files = {
        "phones.txt": "".join(p + "\n" for p in PHONES).encode(),
        "lexicon.txt": "".join("%s %s\n" % e for e in LEXICON).encode(),
        "fillers.json": (json.dumps(FILLERS) + "\n").encode(),
        "keywords.json": (json.dumps(rec_keywords(threshold1)) + "\n").encode(),
        "mono1.tree": kam.b_tree(tree, width=width, central=central),
        "mono1.mdl": b_mdl(entry, triples, log_probs_of(triples, entry)),
    }
    files.update(cc_files())
    return files


def onehot_files():
    import numpy as np
    n = len(REC_PDFS)
    files = common_rec_files(-0.04)
    files.update(nnet1_triple(ONEHOT_SCALE * np.eye(n), np.zeros(n), np.zeros(n), np.ones(n)))
    files["kwsr.cfg"] = rec_options(
        "one-hot features of mono1's pdfs through the identity net",
        ["--KwsrRecognizer::mdl_version=kit-onehot-1",
         "--PassByFrondEnd.featureDim=%d" % n,
         "--PassByFrondEnd.state_two=true"]).encode()
    return files


def sox_wav(path, synth, seconds=1.0):
    """-R: sox's noise is the same on every run."""
    import subprocess
    cmd = ["sox", "-R", "-n", "-r", "16000", "-b", "16", "-c", "1", path, "synth", str(seconds)]
    subprocess.run(cmd + synth, check=True)


# Test utterances for the tone recognizer, 16-bit little-endian PCM at 16 kHz without header:
# runs of (sound, seconds). Tone a starts at 0.5 s in "ab".
TONE_UTTERANCES = {
    "ab": [("sil", 0.5), ("a", 0.3), ("b", 0.3), ("sil", 0.5)],
    "ba": [("sil", 0.5), ("b", 0.3), ("a", 0.3), ("sil", 0.5)],
    "a": [("sil", 0.5), ("a", 0.3), ("sil", 0.5)],
    "noise": [("sil", 0.5), ("g", 0.6), ("sil", 0.5)],
}


# Tones rise and fall over 10 ms: a cut-off sine would click across the whole spectrum.
TONE_FADE = {"a": ["fade", "h", "0.01", "-0", "0.01"], "b": ["fade", "h", "0.01", "-0", "0.01"]}


def tone_pcm(work, runs):
    import subprocess
    out = b""
    for sound, seconds in runs:
        raw = os.path.join(work, "piece.raw")
        subprocess.run(["sox", "-R", "-n", "-r", "16000", "-b", "16", "-c", "1", "-e", "signed",
                        "-t", "raw", raw, "synth", str(seconds)] + TONE_SOUNDS[sound] +
                       TONE_FADE.get(sound, []), check=True)
        with open(raw, "rb") as f:
            out += f.read()
        os.remove(raw)
    return out


def tone_files(rec_dir, fe_dump):
    """The tone recognizer's files; each sound's features come from fe_dump on its sox audio."""
    import subprocess
    import numpy as np
    files = common_rec_files(-0.01)
    cfg_text = rec_options("tones a and b, near-silence and noise through the front end",
                           ["--KwsrRecognizer::mdl_version=kit-tone-1"] + TONE_FE_OPTIONS)
    work = os.path.join(rec_dir, "sounds")
    os.makedirs(work, exist_ok=True)
    cfg_path = os.path.join(work, "fe.cfg")
    with open(cfg_path, "w") as f:
        f.write(cfg_text)
    means = {}
    for name, synth in sorted(TONE_SOUNDS.items()):
        wav = os.path.join(work, name + ".wav")
        npy = os.path.join(work, name + ".npy")
        sox_wav(wav, synth)
        subprocess.run([fe_dump, "--format=npy", cfg_path, wav, npy], check=True)
        feats = np.load(npy).astype(np.float64)
        means[name] = feats[3:-3].mean(axis=0)  # steady part, away from the edges
    centre = np.mean([means[k] for k in TONE_SOUNDS], axis=0)
    dim = centre.size
    rows = np.zeros((len(REC_PDFS), dim))
    bias = np.zeros(len(REC_PDFS))
    for k in TONE_SOUNDS:
        v = means[k] - centre
        rows[REC_PDFS.index(k)] = v / np.linalg.norm(v)
    bias[REC_PDFS.index("c")] = -1000.0  # no sound of its own: never the best pdf
    margins = {}
    for k in TONE_SOUNDS:
        scores = rows @ (means[k] - centre) + bias
        own = scores[REC_PDFS.index(k)]
        margins[k] = own - max(s for i, s in enumerate(scores) if i != REC_PDFS.index(k))
    scale = TONE_LOGIT_MARGIN / min(margins.values())
    files.update(nnet1_triple(scale * rows, scale * bias, -centre, np.ones(dim)))
    files["kwsr.cfg"] = cfg_text.encode()
    files["kwsr_q16.cfg"] = (cfg_text + "--KwsrRecognizer::am_nn_quant=16bit\n").encode()
    # The CTC window decoder reads probabilities; the blank is pdf 0, sil.
    files["kwsr_ctc_win.cfg"] = (cfg_text.replace("decoder_type=wfst", "decoder_type=ctc-win") +
                                 "--KwsrRecognizer::am_use_logsoftmax=false\n").encode()
    # CTC prefix decoder: plain softmax posteriors, blank = pdf 0 (sil); its thresholds are
    # probabilities.
    files["kwsr_ctc_prefix.cfg"] = (
        cfg_text.replace("decoder_type=wfst", "decoder_type=ctc-prefix") +
        "--KwsrRecognizer::am_use_logsoftmax=false\n").encode()
    files["keywords_ctc.json"] = (json.dumps(CTC_KEYWORDS) + "\n").encode()
    for name, runs in sorted(TONE_UTTERANCES.items()):
        files["utt/%s.pcm" % name] = tone_pcm(work, runs)
    files["margins.txt"] = "".join("%s %.6f\n" % (k, margins[k] * scale)
                                   for k in sorted(margins)).encode()
    for k in sorted(margins):
        print("tone model: margin of %s %.3f logits (%.4f before scaling)" %
              (k, margins[k] * scale, margins[k]))
    return files


# Two stages: stage one (lp_kws/) reads PCM through a pipeline that splices three 40-bin
# filterbank frames and keeps every third (120 values every 30 ms); stage two takes ready
# frames of 200 values, five 40-bin blocks built from stage one's frames. Both nets are tone
# models whose rows repeat a sound's mean filterbank frame over the blocks.
TWO_MEL_BINS = 40
TWO_FE_OPTIONS = ["--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB+P+Dec3",
                  "--Waveform2Filterbank::num-mel-bins=%d" % TWO_MEL_BINS,
                  "--Waveform2Filterbank::dither=0",
                  "--ContextExpansion::minus=1", "--ContextExpansion::plus=1"]
# Utterances of the two-stage kit: tone a starts at 0.5 s ("ab"), 0.3 s ("ab_early"), 1.5 s
# ("ab_late"); "abab" holds the keyword twice, tone a at 0.5 s and 2.0 s.
TWO_UTTERANCES = {
    "ab": TONE_UTTERANCES["ab"],
    "ab_early": [("sil", 0.3), ("a", 0.3), ("b", 0.3), ("sil", 0.5)],
    "ab_late": [("sil", 1.5), ("a", 0.3), ("b", 0.3), ("sil", 0.5)],
    "abab": [("sil", 0.5), ("a", 0.3), ("b", 0.3), ("sil", 0.9), ("a", 0.3), ("b", 0.3),
             ("sil", 0.5)],
    "noise": TONE_UTTERANCES["noise"],
}


def mel_means(work, fe_dump):
    """Each sound's mean 40-bin log filterbank frame, through fe_dump."""
    import subprocess
    import numpy as np
    cfg_path = os.path.join(work, "fb40.cfg")
    with open(cfg_path, "w") as f:
        f.write("\n".join(["--input-type=FE_16K_16BIT_PCM", "--output-type=FE_LOGFB",
                           "--Waveform2Filterbank::num-mel-bins=%d" % TWO_MEL_BINS,
                           "--Waveform2Filterbank::dither=0"]) + "\n")
    means = {}
    for name, synth in sorted(TONE_SOUNDS.items()):
        wav = os.path.join(work, name + ".wav")
        npy = os.path.join(work, name + "_fb40.npy")
        sox_wav(wav, synth)
        subprocess.run([fe_dump, "--format=npy", cfg_path, wav, npy], check=True)
        means[name] = np.load(npy).astype(np.float64)[3:-3].mean(axis=0)
    return means


def tiled_tone_net(means, blocks):
    """The tone net over frames of `blocks` copies of a mel frame: per sound its mean less the
    mean of all four, repeated and normalised; scaled so that the smallest margin is
    TONE_LOGIT_MARGIN."""
    import numpy as np
    centre = np.tile(np.mean([means[k] for k in TONE_SOUNDS], axis=0), blocks)
    rows = np.zeros((len(REC_PDFS), centre.size))
    bias = np.zeros(len(REC_PDFS))
    for k in TONE_SOUNDS:
        v = np.tile(means[k], blocks) - centre
        rows[REC_PDFS.index(k)] = v / np.linalg.norm(v)
    bias[REC_PDFS.index("c")] = -1000.0
    margins = []
    for k in TONE_SOUNDS:
        scores = rows @ (np.tile(means[k], blocks) - centre) + bias
        own = REC_PDFS.index(k)
        margins.append(scores[own] - max(s for i, s in enumerate(scores) if i != own))
    scale = TONE_LOGIT_MARGIN / min(margins)
    return nnet1_triple(scale * rows, scale * bias, -centre, np.ones(centre.size))


def two_stage_files(rec_dir, fe_dump, stage_one_fe=None, stage_two_blocks=5):
    """name -> bytes of a two-stage directory: stage two at the top, stage one below lp_kws/.
    The mismatched variants pass another stage-one front end or stage-two width."""
    work = os.path.join(rec_dir, "sounds")
    os.makedirs(work, exist_ok=True)
    means = mel_means(work, fe_dump)
    one = common_rec_files(-0.05)
    one.update(tiled_tone_net(means, 3))
    one["kwsr.cfg"] = rec_options("stage one of two: spliced 40-bin tone frames every 30 ms",
                                  ["--KwsrRecognizer::mdl_version=kit-lp-1"] +
                                  (stage_one_fe or TWO_FE_OPTIONS)).encode()
    files = common_rec_files(-0.01)
    files.update(tiled_tone_net(means, stage_two_blocks))
    files["kwsr.cfg"] = rec_options(
        "stage two of two: frames of five 40-bin blocks from stage one",
        ["--KwsrRecognizer::mdl_version=kit-two-1", "--KwsrRecognizer::state_two=true",
         "--PassByFrondEnd.featureDim=%d" % (stage_two_blocks * TWO_MEL_BINS),
         "--PassByFrondEnd.melBins=%d" % TWO_MEL_BINS,
         "--PassByFrondEnd.state_two=true"]).encode()
    for name, data in one.items():
        files["lp_kws/" + name] = data
    return files


def write_two_stage(out, fe_dump, written):
    two = two_stage_files(os.path.join(out, "rec", "two"), fe_dump)
    for name, data in sorted(two.items()):
        write(out, "rec/two/" + name, data, written)
    write(out, "rec/two.pack", pack_of(two), written)
    work = os.path.join(out, "rec", "two", "sounds")
    for name, runs in sorted(TWO_UTTERANCES.items()):
        write(out, "rec/two/utt/%s.pcm" % name, tone_pcm(work, runs), written)
    # Stages that do not fit: stage one every 20 ms; stage two six blocks wide.
    shift20 = [o.replace("+Dec3", "+Dec2") for o in TWO_FE_OPTIONS]
    for name, variant in (("two_shift20", two_stage_files(os.path.join(out, "rec", "two_shift20"),
                                                          fe_dump, stage_one_fe=shift20)),
                          ("two_d240", two_stage_files(os.path.join(out, "rec", "two_d240"),
                                                       fe_dump, stage_two_blocks=6))):
        for rel, data in sorted(variant.items()):
            write(out, "rec/%s/%s" % (name, rel), data, written)


def pack_of(files, broken_digest=None, leave_out=()):
    from make_pack import Member, build_pack
    members = []
    for name in sorted(files):
        if name in leave_out:
            continue
        digest = None
        if name == broken_digest:
            digest = "0" * 32
        members.append(Member(name, files[name], digest=digest))
    return build_pack(members)


def write_recognizers(out, fe_dump, written):
    onehot = onehot_files()
    for name, data in sorted(onehot.items()):
        write(out, "rec/onehot/" + name, data, written)
    write(out, "rec/onehot.pack", pack_of(onehot), written)
    write(out, "rec/onehot_bad_md5.pack", pack_of(onehot, broken_digest="final.net"), written)
    write(out, "rec/onehot_no_cfg.pack", pack_of(onehot, leave_out=("kwsr.cfg",)), written)
    if fe_dump is not None:
        tone = tone_files(os.path.join(out, "rec", "tone"), fe_dump)
        for name, data in sorted(tone.items()):
            write(out, "rec/tone/" + name, data, written)
        write_two_stage(out, fe_dump, written)
        for rel, data in sorted(service_layouts(tone).items()):
            write(out, rel, data, written)


# The keyword service's resource directories on the tone recognizer. "service/dir" is the
# loose route: ol_kws/ol_kwsr.cfg, and below kws/ the models, the main list (A B), the isolated
# list (B A) with its own recognizer options. "service/pack" holds the same recognizer as
# ol_kws.bin. The tone audio stays in rec/tone/utt.
ISOLATED_KEYWORDS = {"word_list": [{"name": "B A", "is_main": False, "threshold1": -0.01,
                                    "threshold2": 20}]}


def service_layouts(tone):
    model = {k: v for k, v in tone.items()
             if not k.startswith("utt/") and k not in ("margins.txt", "kwsr_q16.cfg")}
    out = {"service/dir/ol_kws/ol_kwsr.cfg": model["kwsr.cfg"]}
    for name, data in model.items():
        if name != "kwsr.cfg":
            out["service/dir/kws/" + name] = data
    out["service/dir/kws/keywords_isolated.json"] = (json.dumps(ISOLATED_KEYWORDS) +
                                                     "\n").encode()
    out["service/dir/kws/kwsr_isolated.cfg"] = model["kwsr.cfg"].replace(
        b"kit-tone-1", b"kit-tone-isolated-1")
    out["service/pack/ol_kws.bin"] = pack_of(model)
    return out

# ---- output ------------------------------------------------------------------------------------


def write(out, rel, data, written):
    path = os.path.join(out, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))
    written.append(rel)


def fuzz_seeds(root, texts, images):
    """Seeds of the keyword readers' fuzz targets; a leading byte picks the reader."""
    full = {"word_list": [{"name": "A B", "type": "action", "is_main": True, "threshold1": -0.5,
                           "threshold2": 20, "vec_threshold1_transmit": "-0.1|-0.2",
                           "vec_threshold2_transmit": "10|20", "transmit_level": 1,
                           "each_subseg_threshold": "0.5&0.25", "pinyin": "a b"},
                          {"name": "GBG"}]}
    seeds = {
        "kwsr_keyword_json_fuzz": {"keywords.json": texts["keywords.json"],
                                   "full.json": json.dumps(full)},
        "kwsr_options_text_fuzz": {"kwsr.cfg": texts["kwsr.cfg"],
                                   "kwsr_tri3.cfg": texts["kwsr_tri3.cfg"]},
        "kwsr_graph_image_fuzz": {"wfst": b"\x00" + images["py_wfst.bin"],
                                  "wfst_both_tables": b"\x00" + images["py_wfst_both_tables.bin"],
                                  "symtab": b"\x01" + images["py_symtab.bin"],
                                  "graph": b"\x02" + images["py_graph.bin"],
                                  "graph_flags0": b"\x02" + images["py_graph_flags0.bin"]},
        "lex_lexicon_fuzz": {"lex16": b"\x00" + images["py_lex16.bin"],
                             "lex8_headerless": b"\x00" + images["py_lex8_headerless.bin"],
                             "dictionary": b"\x01" + texts["lexicon.txt"].encode("utf-8"),
                             "phones": b"\x02" + texts["phones.txt"].encode("utf-8")},
    }
    # The decoding target: switches, keyword JSON, a zero byte, then -8 x log-score per
    # (frame, pdf) as bytes.
    def score_bytes(name):
        _, scores = sequence_scores(name, 0)
        return bytes(min(255, int(round(-8.0 * v))) for row in scores[:50] for v in row)
    seeds["kwsr_wfst_decode_fuzz"] = {
        "main": b"\x00" + texts["keywords.json"].encode("utf-8") + b"\x00" + score_bytes("main"),
        "tail_weak": b"\x02" + json.dumps(
            {"word_list": [{"name": "A B", "threshold1": -0.5, "each_subseg_min_dur": "0.05",
                            "vec_threshold1_transmit": "-0.6", "vec_threshold2_transmit": "1"}]}
        ).encode("utf-8") + b"\x00" + score_bytes("a_weak"),
        "dynamic": b"\x94" + json.dumps(
            {"word_list": [{"name": "A B", "threshold1": -0.2, "threshold1_beam": 0.3,
                            "enable_dynamic_thresh": True, "is_main": True},
                           {"name": "BC", "self_define": True, "threshold1": -0.6}]}
        ).encode("utf-8") + b"\x00" + score_bytes("a_near"),
    }
    seeds["kwsr_pdf_threshold_fuzz"] = {"table": b"12 -0.3\n5\n13 -0.2 1\n15 -0.1\n",
                                        "tabs": b"1 -0.2\n2\t-0.05\n0 -0.9\n\n3 2\n"}
    for stem, files in seeds.items():
        os.makedirs(os.path.join(root, stem), exist_ok=True)
        for name, data in files.items():
            write(os.path.join(root, stem), name, data, [])


def parse_args(argv):
    """OUT_DIR and the values of --fe-dump and --fuzz-seeds (None when absent)."""
    if len(argv) < 2 or len(argv) % 2 != 0:
        return None
    opts = {"--fe-dump": None, "--fuzz-seeds": None}
    for i in range(2, len(argv), 2):
        if argv[i] not in opts:
            return None
        opts[argv[i]] = argv[i + 1]
    return argv[1], opts["--fe-dump"], opts["--fuzz-seeds"]


def main(argv):
    args = parse_args(argv)
    if args is None:
        sys.stderr.write(__doc__)
        return 2
    out, fe_dump, seed_root = args
    written = []
    write(out, "phones.txt", "# phones of the keyword test kit; <eps> is implied\n" +
          "".join(p + "\n" for p in PHONES), written)
    write(out, "lexicon.txt", "".join("%s %s\n" % e for e in LEXICON), written)
    write(out, "fillers.json", json.dumps(FILLERS) + "\n", written)
    write(out, "keywords.json", json.dumps(KEYWORDS) + "\n", written)
    for name, spec in sorted(OPTION_FILES.items()):
        write(out, name, option_text(*spec), written)
    for name, (width, central, entry, tree) in sorted(MODELS.items()):
        triples = triples_of(width, central, entry, tree)
        log_probs = log_probs_of(triples, entry)
        write(out, "text/%s.tree.txt" % name, t_tree(width, central, tree), written)
        write(out, "text/%s.mdl.txt" % name, t_mdl(entry, triples, log_probs), written)
        write(out, "py/%s.tree" % name, kam.b_tree(tree, width=width, central=central), written)
        write(out, "py/%s.mdl" % name, b_mdl(entry, triples, log_probs), written)
        write(out, "expected/%s_transitions.json" % name,
              json.dumps(transitions_of(triples, entry, log_probs), indent=1, sort_keys=True) +
              "\n", written)
    write(out, "models.txt", "".join(m + "\n" for m in sorted(MODELS)), written)
    write(out, "decode/sequences.json", json.dumps(decode_sequences(), sort_keys=True) + "\n",
          written)
    images, expected = python_images()
    for name, data in sorted(images.items()):
        write(out, "images/" + name, data, written)
    write(out, "images/expected.json", json.dumps(expected, indent=1, sort_keys=True) + "\n",
          written)
    write_recognizers(out, fe_dump, written)
    if seed_root is not None:
        texts = {}
        for name in ("keywords.json", "kwsr.cfg", "kwsr_tri3.cfg", "lexicon.txt", "phones.txt"):
            with open(os.path.join(out, name), encoding="utf-8") as f:
                texts[name] = f.read()
        fuzz_seeds(seed_root, texts, images)
    # Last: the build takes this file as the sign that the kit is complete.
    write(out, "kit_files.txt", "".join(w + "\n" for w in written), [])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
