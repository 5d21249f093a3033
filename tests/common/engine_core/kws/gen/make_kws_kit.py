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
  kit_files.txt                 every file above (written last)

Deterministic; standard library only.

usage: make_kws_kit.py OUT_DIR [--fuzz-seeds SEED_ROOT]
  --fuzz-seeds also writes the libFuzzer seeds of the keyword readers below SEED_ROOT (they are
  kept in the tree; the build does not pass this option).
"""
import json
import math
import os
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
    for stem, files in seeds.items():
        os.makedirs(os.path.join(root, stem), exist_ok=True)
        for name, data in files.items():
            write(os.path.join(root, stem), name, data, [])


def main(argv):
    if len(argv) not in (2, 4) or (len(argv) == 4 and argv[2] != "--fuzz-seeds"):
        sys.stderr.write(__doc__)
        return 2
    out = argv[1]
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
    write(out, "models.txt", "".join(m + "\n" for m in sorted(MODELS)), written)
    images, expected = python_images()
    for name, data in sorted(images.items()):
        write(out, "images/" + name, data, written)
    write(out, "images/expected.json", json.dumps(expected, indent=1, sort_keys=True) + "\n",
          written)
    if len(argv) == 4:
        texts = {}
        for name in ("keywords.json", "kwsr.cfg", "kwsr_tri3.cfg", "lexicon.txt", "phones.txt"):
            with open(os.path.join(out, name), encoding="utf-8") as f:
                texts[name] = f.read()
        fuzz_seeds(argv[3], texts, images)
    # Last: the build takes this file as the sign that the kit is complete.
    write(out, "kit_files.txt", "".join(w + "\n" for w in written), [])
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
