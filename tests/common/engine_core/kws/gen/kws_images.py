#!/usr/bin/env python3
"""Writers and readers of the keyword spotter's binary images, from their byte tables alone
(struct, little-endian, packed): the WFST ("wfst_bin_v001"), its symbol table
("wfst_sym_tab_v000"), the keyword graph ("kwsgraph_bin_v001") and the sorted pronunciation
lexicon ("sortedpls", with or without its 44-byte "quantbit" header).

The readers are strict: every field is read at its offset, and the image must end exactly where
the last field ends.

usage: kws_images.py dump {wfst,symtab,graph,lexicon} FILE   (prints the fields as JSON)
"""
import json
import struct
import sys

WFST_TAG = b"wfst_bin_v001"
SYMTAB_TAG = b"wfst_sym_tab_v000"
GRAPH_TAG = b"kwsgraph_bin_v001"
LEX_TAG = b"sortedpls"
LEX_HEADER = b"quantbit"

# ---- writers ---------------------------------------------------------------------------------


def write_symtab(symbols):
    out = SYMTAB_TAG + struct.pack("<Q", len(symbols))
    for s in symbols:
        b = s.encode("utf-8")
        out += struct.pack("<i", len(b)) + b
    return out


def write_wfst(init, nodes, arcs, finals, in_syms=None, out_syms=None):
    """nodes: (first_arc, num_arcs, weight); arcs: (ilabel, olabel, weight, next_node)."""
    out = WFST_TAG + struct.pack("<BBiQQQ", in_syms is not None, out_syms is not None, init,
                                 len(nodes), len(arcs), len(finals))
    out += b"".join(struct.pack("<iif", *n) for n in nodes)
    out += b"".join(struct.pack("<iifi", *a) for a in arcs)
    out += b"".join(struct.pack("<i", f) for f in finals)
    if in_syms is not None:
        out += write_symtab(in_syms)
    if out_syms is not None:
        out += write_symtab(out_syms)
    return out


def write_graph(end_node, sil_phone, fillers, exclusive, wfst_image, flags=3, version=1):
    out = GRAPH_TAG + struct.pack("<BBiH", version, flags, end_node, sil_phone)
    if flags & 1:
        out += struct.pack("<H", len(fillers)) + b"".join(struct.pack("<H", p) for p in fillers)
    if flags & 2:
        out += struct.pack("<H", len(exclusive)) + b"".join(struct.pack("<H", p) for p in exclusive)
    return out + wfst_image


def write_lexicon(units, words, special_units=4, special_words=4, mode=2, header=True):
    """units: (type, id, variant, [phones]); words: (first_unit, num_units, name).
    mode 2 stores 16-bit phone ids, mode 1 8-bit ones; the header is optional only in mode 1."""
    names = b"".join(w[2].encode("utf-8") + b"\0" for w in words)
    width = 2 if mode == 2 else 1
    pool = b"".join(struct.pack("<H" if width == 2 else "<B", p) for u in units for p in u[3])
    out = b""
    if header:
        out += LEX_HEADER + struct.pack("<i", mode) + bytes(32)
    out += LEX_TAG + struct.pack("<iiii", len(units), len(words), special_units, special_words)
    out += b"@" + struct.pack("<ii", len(names), len(pool))
    out += b"".join(struct.pack("<BiBH", u[0], u[1], u[2], len(u[3])) for u in units)
    out += pool
    out += b"".join(struct.pack("<iB", w[0], w[1]) for w in words)
    out += names
    out += b"".join(struct.pack("<H", len(w[2].encode("utf-8")) + 1) for w in words)
    return out


def build_lexicon(phone_ids, entries, sil_id):
    """The lexicon the engine builds from dictionary entries (word, [phone ids]): the four
    built-in words first, then words in byte order, each word's pronunciations by phone count,
    then by their 16-bit little-endian bytes, duplicates dropped. Returns (units, words)."""
    def pron_key(phones):
        return (len(phones), b"".join(struct.pack("<H", p) for p in phones))
    specials = [("<unk>", 3, []), ("</s>", 2, []), ("<s>", 2, []), ("!@!SIL!@!", 4, [sil_id])]
    by_word = {}
    for word, phones in entries:
        if word in ("<s>", "</s>", "<unk>"):
            continue
        t = 1 if word.startswith("<") and word.endswith(">") else 0
        by_word.setdefault(word, {})[pron_key(phones)] = (t, phones)
    units, words = [], []
    for name, t, phones in specials:
        words.append((len(units), 1, name))
        units.append((t, len(units), 0, phones))
    for word in sorted(by_word, key=lambda w: w.encode("utf-8")):
        prons = [by_word[word][k] for k in sorted(by_word[word])]
        words.append((len(units), len(prons), word))
        for variant, (t, phones) in enumerate(prons):
            units.append((t, len(units), variant, phones))
    return units, words

# ---- readers ---------------------------------------------------------------------------------


class Cursor:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.at + size > len(self.data):
            raise ValueError("image cut short at offset %d" % self.at)
        values = struct.unpack_from(fmt, self.data, self.at)
        self.at += size
        return values

    def bytes(self, n):
        if self.at + n > len(self.data):
            raise ValueError("image cut short at offset %d" % self.at)
        b = self.data[self.at:self.at + n]
        self.at += n
        return b

    def done(self):
        if self.at != len(self.data):
            raise ValueError("%d bytes after the image" % (len(self.data) - self.at))


def read_symtab(c):
    if c.bytes(17) != SYMTAB_TAG:
        raise ValueError("symbol table tag")
    (count,) = c.take("<Q")
    symbols = []
    for _ in range(count):
        (n,) = c.take("<i")
        symbols.append(c.bytes(n).decode("utf-8"))
    return symbols


def read_wfst(c):
    if c.bytes(13) != WFST_TAG:
        raise ValueError("wfst tag")
    has_in, has_out, init, n, a, f = c.take("<BBiQQQ")
    out = {"has_input": has_in, "has_output": has_out, "init": init,
           "nodes": [list(c.take("<iif")) for _ in range(n)],
           "arcs": [list(c.take("<iifi")) for _ in range(a)],
           "finals": [c.take("<i")[0] for _ in range(f)]}
    out["input_symbols"] = read_symtab(c) if has_in else None
    out["output_symbols"] = read_symtab(c) if has_out else None
    return out


def read_graph(c):
    if c.bytes(17) != GRAPH_TAG:
        raise ValueError("graph tag")
    version, flags, end_node, sil = c.take("<BBiH")
    out = {"version": version, "flags": flags, "keyword_end_node": end_node, "silence_phone": sil}
    if flags & 1:
        (p,) = c.take("<H")
        out["filler_phones"] = list(c.take("<%dH" % p))
    if flags & 2:
        (q,) = c.take("<H")
        out["exclusive_phones"] = list(c.take("<%dH" % q))
    out["wfst"] = read_wfst(c)
    return out


def read_lexicon(c):
    out = {}
    if c.data[:8] == LEX_HEADER:
        c.bytes(8)
        (out["mode"],) = c.take("<i")
        out["reserved"] = list(c.bytes(32))
        out["header"] = True
    else:
        out["mode"] = 1
        out["header"] = False
    if c.bytes(9) != LEX_TAG:
        raise ValueError("lexicon tag")
    u, x, su, sw = c.take("<iiii")
    if c.bytes(1) != b"@":
        raise ValueError("lexicon '@'")
    n, p = c.take("<ii")
    out.update({"num_units": u, "num_words": x, "special_units": su, "special_words": sw,
                "name_bytes": n, "phone_bytes": p})
    units = [list(c.take("<BiBH")) for _ in range(u)]
    width = 2 if out["mode"] == 2 else 1
    pool = list(c.take("<%d%s" % (p // width, "H" if width == 2 else "B")))
    if sum(unit[3] for unit in units) != len(pool):
        raise ValueError("phone pool not walked exactly")
    at = 0
    for unit in units:
        unit.append(pool[at:at + unit[3]])
        at += unit[3]
    words = [list(c.take("<iB")) for _ in range(x)]
    names = c.bytes(n)
    lengths = [c.take("<H")[0] for _ in range(x)]
    if sum(lengths) != n:
        raise ValueError("name pool not walked exactly")
    at = 0
    for word, length in zip(words, lengths):
        raw = names[at:at + length]
        if not raw.endswith(b"\0"):
            raise ValueError("name without its zero byte")
        word.append(raw[:-1].decode("utf-8"))
        at += length
    # units: [type, id, variant, num_phones, [phones]]; words: [first_unit, num_units, name]
    out["units"] = units
    out["words"] = words
    return out


READERS = {"wfst": read_wfst, "symtab": read_symtab, "graph": read_graph, "lexicon": read_lexicon}


def read(kind, data):
    c = Cursor(data)
    value = READERS[kind](c)
    c.done()
    return value


def main(argv):
    if len(argv) != 4 or argv[1] != "dump" or argv[2] not in READERS:
        sys.stderr.write(__doc__)
        return 2
    with open(argv[3], "rb") as f:
        data = f.read()
    try:
        value = read(argv[2], data)
    except ValueError as e:
        sys.stderr.write("bad image: %s\n" % e)
        return 1
    sys.stdout.write(json.dumps(value) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
