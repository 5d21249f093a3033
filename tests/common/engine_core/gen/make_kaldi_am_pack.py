#!/usr/bin/env python3
"""Packs the toy triphone acoustic model (make_kaldi_am.py output) into a model pack, as the
keyword spotter receives its models: members "kws/am/triphone.tree", "kws/am/triphone.mdl"
and an option file, the data in another order than the entries.

usage: make_kaldi_am_pack.py KALDI_AM_DIR    (reads triphone.tree/.mdl, writes triphone.pack)
"""
import os
import sys

from make_pack import Member, build_pack


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_kaldi_am_pack.py KALDI_AM_DIR")
    base = sys.argv[1]

    def read(name):
        with open(os.path.join(base, name), "rb") as f:
            return f.read()

    members = [
        Member("conf/kws.cfg", b"--beam=12\n"),
        Member("kws/am/triphone.tree", read("triphone.tree")),
        Member("kws/am/triphone.mdl", read("triphone.mdl")),
    ]
    with open(os.path.join(base, "triphone.pack"), "wb") as f:
        f.write(build_pack(members, data_order=[2, 0, 1], gap=3))


if __name__ == "__main__":
    main()
