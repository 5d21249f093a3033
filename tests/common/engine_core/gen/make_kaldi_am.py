#!/usr/bin/env python3
"""Writes the Kaldi acoustic-model fixtures: a toy triphone model (tree + transition model),
its variants, and the answers the model must give.

Written from the byte layouts of the Kaldi binary forms, with the standard library only, so the
C++ readers are checked against an independent writer.

usage: make_kaldi_am.py OUT_DIR [--fuzz-seeds SEED_ROOT] [--print]
"""
import math
import os
import struct
import sys

# ---- binary encodings ------------------------------------------------------------------------


def b_int(v):
    return b"\x04" + struct.pack("<i", v)


def b_uint(v):
    return b"\xfc" + struct.pack("<I", v)


def b_float(v):
    return b"\x04" + struct.pack("<f", v)


def b_token(t):
    return t.encode("ascii") + b" "


def b_int_vector(values, count=None):
    n = len(values) if count is None else count
    return b"\x04" + struct.pack("<i", n) + b"".join(struct.pack("<i", v) for v in values)


def b_float_vector(values, count=None):
    n = len(values) if count is None else count
    return b_token("FV") + b_int(n) + b"".join(struct.pack("<f", v) for v in values)


def f32(x):
    """The float32 value nearest to x, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", x))[0]


MARKER = b"\x00B"

# ---- the tree --------------------------------------------------------------------------------
# Nodes: ("CE", answer) | ("TE", key, [entries or None]) | ("SE", key, [yes set], yes, no)


def b_node(node):
    if node is None:
        return b_token("NULL")
    kind = node[0]
    if kind == "CE":
        return b_token("CE") + b_int(node[1])
    if kind == "TE":
        _, key, entries = node[:3]
        count = node[3] if len(node) > 3 else len(entries)
        return (b_token("TE") + b_int(key) + b_uint(count) + b_token("(") +
                b"".join(b_node(e) for e in entries) + b_token(")"))
    if kind == "SE":
        _, key, yes_set, yes, no = node[:5]
        count = node[5] if len(node) > 5 else None
        return (b_token("SE") + b_int(key) + b_int_vector(yes_set, count) + b_token("{") +
                b_node(yes) + b_node(no) + b_token("}"))
    raise ValueError(kind)


def tree_map(node, event):
    """The answer of the tree for an event (a dict key -> value), or None."""
    if node is None:
        return None
    kind = node[0]
    if kind == "CE":
        return node[1]
    if kind == "TE":
        value = event.get(node[1])
        if value is None or value < 0 or value >= len(node[2]):
            return None
        return tree_map(node[2][value], event)
    value = event.get(node[1])
    if value is None:
        return None
    return tree_map(node[3] if value in set(node[2]) else node[4], event)


def max_answer(node):
    if node is None:
        return None
    if node[0] == "CE":
        return node[1]
    children = node[2] if node[0] == "TE" else [node[3], node[4]]
    answers = [a for a in (max_answer(c) for c in children) if a is not None]
    return max(answers) if answers else None


def make_pdf_tree(unsorted=False):
    """Key -1 (pdf class) picks a subtree; keys 0, 1, 2 are the left, central and right phones.
    Yes sets cover the three stored forms: contiguous ([1 2], [3 4 5]), bitmap ([0 3], [0 2])
    and sorted search ([1 1000]). The unsorted variant stores the same sets shuffled, repeated."""
    def s(sorted_set, shuffled):
        return shuffled if unsorted else sorted_set
    class0 = ("SE", 1, s([1, 2], [2, 1, 2]),
              ("SE", 0, s([0, 3], [3, 0, 0, 3]), ("CE", 0), ("CE", 1)),
              ("CE", 2))
    class1 = ("TE", 1, [None, ("CE", 3), ("CE", 4),
                        ("SE", 2, s([1, 1000], [1000, 1, 1000]), ("CE", 5), ("CE", 6))])
    class2 = ("SE", 2, s([0, 2], [2, 0]),
              ("CE", 7),
              ("SE", 0, s([3, 4, 5], [5, 3, 4, 5, 4]), ("CE", 8), ("CE", 9)))
    return ("TE", -1, [class0, class1, class2])


TO_LENGTH = ("TE", 1, [None, ("CE", 3), ("CE", 3), ("CE", 3)])


def b_tree(pdf_tree, width=3, central=1, to_length=None):
    body = b_token("ContextDependency") + b_int(width) + b_int(central)
    if to_length is not None:
        body += b_token("ToLength") + b_node(to_length)
    return MARKER + body + b_token("ToPdf") + b_node(pdf_tree) + b_token("EndContextDependency")


# ---- the transition model --------------------------------------------------------------------

PHONES = [1, 2, 3]
CONTEXT_PHONES = [0, 1, 2, 3]  # 0 is the word-boundary context
SELF_LOOP = 0.75


def topology_entry():
    """Three emitting states, self-loop first, then the final state."""
    states = []
    for i in range(3):
        states.append((i, [(i, SELF_LOOP), (i + 1, 1.0 - SELF_LOOP)]))
    states.append((-1, []))
    return states


def b_topology(phones=PHONES, phone2idx=None, entries=None, counts=None):
    counts = counts or {}
    if phone2idx is None:
        phone2idx = [-1] * (max(phones) + 1)
        for p in phones:
            phone2idx[p] = 0
    entries = entries if entries is not None else [topology_entry()]
    out = b_token("<Topology>")
    out += b_int_vector(phones, counts.get("phones"))
    out += b_int_vector(phone2idx)
    out += b_int(counts.get("entries", len(entries)))
    for entry in entries:
        out += b_int(counts.get("states", len(entry)))
        for pdf_class, transitions in entry:
            out += b_int(pdf_class) + b_int(counts.get("transitions", len(transitions)))
            for dest, prob in transitions:
                out += b_int(dest) + b_float(prob)
    return out + b_token("</Topology>")


def windows():
    for left in CONTEXT_PHONES:
        for central in PHONES:
            for right in CONTEXT_PHONES:
                yield (left, central, right)


def window_pdfs(pdf_tree, window):
    return [tree_map(pdf_tree, {-1: c, 0: window[0], 1: window[1], 2: window[2]})
            for c in range(3)]


def make_triples(pdf_tree):
    triples = set()
    for w in windows():
        for state, pdf in enumerate(window_pdfs(pdf_tree, w)):
            triples.add((w[1], state, pdf))
    return sorted(triples)


def log_probs_for(triples):
    """Element 0 belongs to no transition; then self-loop and forward of each state. The
    self-loop probability varies with the transition state so that every id differs."""
    values = [0.0]
    for s in range(len(triples)):
        p = 0.6 + 0.01 * s
        values += [f32(math.log(p)), f32(math.log(1.0 - p))]
    return values


def b_mdl(triples, log_probs, topology=None, triple_count=None, log_prob_count=None):
    out = MARKER + b_token("<TransitionModel>") + (topology or b_topology())
    out += b_token("<Triples>") + b_int(len(triples) if triple_count is None else triple_count)
    for phone, hmm_state, pdf in triples:
        out += b_int(phone) + b_int(hmm_state) + b_int(pdf)
    out += b_token("</Triples>") + b_token("<LogProbs>")
    out += b_float_vector(log_probs, log_prob_count)
    return out + b_token("</LogProbs>") + b_token("</TransitionModel>")


# ---- output ----------------------------------------------------------------------------------


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def expected_text(pdf_tree, triples, log_probs):
    index = {t: i for i, t in enumerate(triples)}
    num_ids = 2 * len(triples)
    lines = ["# model width central num_pdfs num_phones num_transition_ids max_emitting_state",
             "model 3 1 %d %d %d 3" % (max_answer(pdf_tree) + 1, max(PHONES), num_ids),
             "# window left central right, then per HMM state: pdf_id count ids..."]
    for w in windows():
        fields = ["window", str(w[0]), str(w[1]), str(w[2])]
        for state, pdf in enumerate(window_pdfs(pdf_tree, w)):
            first = 1 + 2 * index[(w[1], state, pdf)]
            fields += [str(pdf), "2", str(first), str(first + 1)]
        fields += ["-1", "0"]  # the final state
        lines.append(" ".join(fields))
    lines.append("# id t phone hmm_state pdf transition_state index self_loop left_right "
                 "self_loop_of_source log_prob")
    for t in range(1, num_ids + 1):
        s = (t - 1) // 2 + 1
        k = (t - 1) % 2
        phone, hmm_state, pdf = triples[s - 1]
        lines.append("id %d %d %d %d %d %d %d %d %d %r" % (
            t, phone, hmm_state, pdf, s, k, 1 if k == 0 else 0, 1 if k == 1 else 0,
            2 * s - 1, log_probs[t]))
    return "\n".join(lines) + "\n"


def b_chain_tree(depth):
    """A tree file whose pdf tree is `depth` levels deep: split nodes whose "no" side nests the
    next one. Built flat, as a nested tuple would exceed Python's recursion limit."""
    opening = b"".join(b_token("SE") + b_int(0) + b_int_vector([i]) + b_token("{") +
                       b_node(("CE", 1)) for i in range(depth - 1))
    closing = b_token("}") * (depth - 1)
    body = b_token("ContextDependency") + b_int(3) + b_int(1) + b_token("ToPdf")
    return MARKER + body + opening + b_node(("CE", 0)) + closing + b_token("EndContextDependency")


def main(argv):
    out = argv[1]
    seeds = argv[argv.index("--fuzz-seeds") + 1] if "--fuzz-seeds" in argv else None
    os.makedirs(out, exist_ok=True)
    pdf_tree = make_pdf_tree()
    triples = make_triples(pdf_tree)
    log_probs = log_probs_for(triples)
    tree = b_tree(pdf_tree)
    mdl = b_mdl(triples, log_probs)

    files = {
        "triphone.tree": tree,
        "triphone.mdl": mdl,
        "triphone_tolength.tree": b_tree(pdf_tree, to_length=TO_LENGTH),
        "triphone_tolength.mdl": mdl,
        "triphone_unsorted.tree": b_tree(make_pdf_tree(unsorted=True)),
        "triphone_unsorted.mdl": mdl,
        "tree_only.tree": tree,
    }
    # One rejection per variant; the other file of each pair is the good one.
    topo_with = b_topology
    broken_mdl = {
        "bad_logprob_len": b_mdl(triples, log_probs[:-1]),
        "bad_hmm_state": b_mdl(triples + [(3, 7, 0)], log_probs + [-0.5, -0.5]),
        "bad_phone_entry": b_mdl(triples, log_probs,
                                 topology=topo_with(phone2idx=[-1, 0, 0, 0, 5])),
        "neg_triples": b_mdl([], log_probs, triple_count=-1),
        "neg_phones": b_mdl(triples, log_probs, topology=topo_with(counts={"phones": -1})),
        "neg_entries": b_mdl(triples, log_probs, topology=topo_with(counts={"entries": -1})),
        "neg_states": b_mdl(triples, log_probs, topology=topo_with(counts={"states": -1})),
        "neg_transitions": b_mdl(triples, log_probs,
                                 topology=topo_with(counts={"transitions": -1})),
        "neg_logprobs": b_mdl(triples, log_probs, log_prob_count=-1),
        "huge_triples": b_mdl([], log_probs, triple_count=0x7fffffff),
    }
    broken_tree = {
        "bad_central": b_tree(pdf_tree, central=3),
        "null_pdf_tree": b_tree(None),
        "neg_yes_set": b_tree(("SE", 0, [], ("CE", 0), ("CE", 1), -1)),
        "huge_table": b_tree(("TE", -1, [], 0xfffffff0)),
        "deep_tree": b_chain_tree(1001),
    }
    for name, data in broken_mdl.items():
        files[name + ".tree"] = tree
        files[name + ".mdl"] = data
    for name, data in broken_tree.items():
        files[name + ".tree"] = data
        files[name + ".mdl"] = mdl
    for name, data in files.items():
        write(os.path.join(out, name), data)
    with open(os.path.join(out, "broken_variants.txt"), "w") as f:
        f.write("\n".join(sorted(list(broken_mdl) + list(broken_tree))) + "\n")

    expected = expected_text(pdf_tree, triples, log_probs)
    if "--print" in argv:
        sys.stdout.write(expected)
    if seeds:
        # Fuzz seeds: the first byte picks the binary form; the two-stream factory takes a
        # 4-byte tree length, the tree file, then the model file.
        for stem, data in (("kaldi_transition_model_fuzz", b"\x01" + mdl[2:]),
                           ("kaldi_tree_fuzz", b"\x01" + tree[2:]),
                           ("kaldi_am_fuzz", struct.pack("<I", len(tree)) + tree + mdl)):
            os.makedirs(os.path.join(seeds, stem), exist_ok=True)
            write(os.path.join(seeds, stem, "toy_triphone"), data)
    # Written last: the build takes this file as the sign that every fixture is there.
    with open(os.path.join(out, "triphone_expected.txt"), "w") as f:
        f.write(expected)


if __name__ == "__main__":
    main(sys.argv)
