#!/usr/bin/env python3
"""Writes the model-pack fixtures of the speech engine tests.

A model pack is little-endian: an 888-byte header (variable head size u32 at 292 = member
count x 304, total size u64 at 552 = file length, member count u32 at 560, the identifier
"File Packer Identifier v1.0" and a zero byte at 596), then one 304-byte entry per member
(name zero-terminated in 256 bytes, MD5 as 32 hexadecimal characters, offset u64, size u64),
then the member data wherever the offsets put it.

Usage: make_pack.py <output dir>
Writes <name>.pack files, members/<pack stem>/<entry number> with each member's bytes, and
manifest.txt: one line per member, tab-separated: pack, entry number, stored digest, size,
name. Deterministic: the same bytes on every run.
"""

import hashlib
import os
import random
import struct
import sys

HEADER_BYTES = 888
ENTRY_BYTES = 304
IDENTIFIER = b"File Packer Identifier v1.0"
FILLER = 0xA5  # bytes nobody reads are not zero, so a reader cannot lean on them


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


class Member:
    def __init__(self, name, data, digest=None, offset=None, size=None, name_tail=b""):
        self.name = name
        self.data = data
        self.digest = md5_hex(data) if digest is None else digest
        self.offset = offset  # None: placed by the writer
        self.size = len(data) if size is None else size
        self.name_tail = name_tail  # bytes after the name's terminating zero


def build_pack(members, identifier=IDENTIFIER, total_delta=0, head_delta=0, count=None,
               data_order=None, gap=0):
    """Returns the bytes of a pack. The deltas and `count` break header fields on purpose."""
    n = len(members)
    entries_end = HEADER_BYTES + ENTRY_BYTES * n
    # Lay the data out after the entries, in `data_order`, with `gap` filler bytes between.
    order = list(range(n)) if data_order is None else data_order
    body = bytearray()
    for i in order:
        m = members[i]
        if m.offset is None:
            body += bytes([FILLER]) * gap
            m.offset = entries_end + len(body)
            body += m.data
    total = entries_end + len(body)

    header = bytearray([FILLER]) * HEADER_BYTES
    stored_count = n if count is None else count
    struct.pack_into("<I", header, 292, (stored_count * ENTRY_BYTES + head_delta) & 0xFFFFFFFF)
    struct.pack_into("<Q", header, 552, total + total_delta)
    struct.pack_into("<I", header, 560, stored_count)
    ident = identifier + b"\0"
    header[596:596 + len(ident)] = ident

    table = bytearray()
    for m in members:
        entry = bytearray([FILLER]) * ENTRY_BYTES
        raw_name = m.name.encode("utf-8") + b"\0" + m.name_tail
        assert len(raw_name) <= 256
        entry[0:len(raw_name)] = raw_name
        digest = m.digest.encode("ascii")
        assert len(digest) == 32
        entry[256:288] = digest
        struct.pack_into("<QQ", entry, 288, m.offset, m.size)
        table += entry
    return bytes(header) + bytes(table) + bytes(body)


def random_bytes(seed, n):
    rng = random.Random(seed)
    return bytes(rng.getrandbits(8) for _ in range(n))


OPTION_TEXT = (
    b"# options of the front end\n"
    b"--Frame_Length=25\n"
    b"--use-energy=false   # trailing comment\n"
    b"\n"
    b"--name=a=b\n"
    b"--dither=0.5\n"
)

LONG_NAME = "lp_kws/graph/keyword_decoding_graph.wfst"
assert len(LONG_NAME) == 40


def three_members():
    return [
        Member(LONG_NAME, random_bytes(24, 3000), name_tail=b"junk after the name"),
        Member("conf/empty.cfg", b""),
        Member("a/b.cfg", OPTION_TEXT),
    ]


def packs():
    out = {}
    out["empty"] = build_pack([])
    # Data in another order than the entries, with gaps, so offsets must be honoured.
    out["three"] = build_pack(three_members(), data_order=[2, 0, 1], gap=7)
    out["dup"] = build_pack([Member("dup.cfg", b"first copy\n"), Member("dup.cfg", b"second\n")])
    # An empty name and names that match an earlier one only as paths: all valid entries.
    out["names"] = build_pack([Member("", b"unnamed\n"), Member("x/y.cfg", b"first\n"),
                               Member(" x\\y.cfg ", b"second one\n"), Member("x/y.cfg", b"third\n")])

    one = lambda: [Member("m.bin", random_bytes(5, 64))]
    out["short"] = build_pack(one())[:500]
    out["bad_ident"] = build_pack(one(), identifier=b"File Packer Identifier v1.1")
    out["bad_total"] = build_pack(one(), total_delta=1)
    out["bad_head"] = build_pack(one(), head_delta=1)
    out["bad_total_head"] = build_pack(one(), total_delta=-1, head_delta=304)
    out["bad_all"] = build_pack(one(), identifier=b"file packer identifier v1.0", total_delta=9,
                                head_delta=1)

    upper = Member("upper.cfg", b"--x=1\n")
    upper.digest = upper.digest.upper()
    out["upper_md5"] = build_pack([upper])
    wrong = Member("second.bin", random_bytes(7, 100))
    wrong.digest = md5_hex(b"something else")
    out["wrong_md5"] = build_pack([Member("first.bin", random_bytes(6, 100)), wrong])

    # Two entries and the 4 bytes of the first member: the file is 888 + 608 + 4 bytes long,
    # and the second entry reaches one byte past its end.
    length = HEADER_BYTES + 2 * ENTRY_BYTES + 4
    out["out_of_range"] = build_pack(
        [Member("ok.bin", b"fine"), Member("far.bin", b"", offset=length - 10, size=11)])
    assert len(out["out_of_range"]) == length
    # 2^28 entries: the 32-bit head size wraps to 0 and matches, but no such table fits.
    out["huge_count"] = build_pack([], count=1 << 28)
    return out


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_pack.py <output dir>")
    out_dir = sys.argv[1]
    os.makedirs(out_dir, exist_ok=True)
    manifest = []
    good = {"empty", "three", "dup", "names", "upper_md5", "wrong_md5"}
    built = packs()
    for stem in sorted(built):
        with open(os.path.join(out_dir, stem + ".pack"), "wb") as f:
            f.write(built[stem])
    # Members of the well-formed packs, re-read from the bytes just written.
    for stem in sorted(good):
        data = built[stem]
        (count,) = struct.unpack_from("<I", data, 560)
        member_dir = os.path.join(out_dir, "members", stem)
        os.makedirs(member_dir, exist_ok=True)
        for i in range(count):
            base = HEADER_BYTES + i * ENTRY_BYTES
            name = data[base:base + 256].split(b"\0", 1)[0].decode("utf-8")
            digest = data[base + 256:base + 288].decode("ascii")
            offset, size = struct.unpack_from("<QQ", data, base + 288)
            with open(os.path.join(member_dir, str(i)), "wb") as f:
                f.write(data[offset:offset + size])
            manifest.append("%s\t%d\t%s\t%d\t%s\n" % (stem, i, digest, size, name))
    with open(os.path.join(out_dir, "manifest.txt"), "w") as f:
        f.writelines(manifest)


if __name__ == "__main__":
    main()
