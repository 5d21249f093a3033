#!/usr/bin/env python3
"""Writes the keyword lexicon: every plain word of Debian's American English word list
(/usr/share/dict/american-english, package wamerican) plus the SDK's name, in capitals, with
espeak-ng's (en-us) pronunciation mapped to the model's phone set, one pronunciation a word.

usage: make_lexicon.py OUT_LEXICON [--words FILE]
Deterministic: the same word list and espeak-ng give the same bytes.
"""
import argparse
import os
import re
import sys
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import phones as ph  # noqa: E402

EXTRA_WORDS = ["veritalk"]
BATCH = 400


def batch_prons(words):
    out = ph.espeak_phonemes("en-us", words)
    if len(out) != len(words):  # a word espeak-ng split or joined: one call per word
        out = [" ".join(ph.espeak_phonemes("en-us", [w])) for w in words]
    result = []
    for w, text in zip(words, out):
        phones, unknown = ph.espeak_tokens(text)
        result.append((w, phones, unknown))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--words", default="/usr/share/dict/american-english")
    args = ap.parse_args()
    words = set()
    with open(args.words, encoding="utf-8", errors="replace") as f:
        for line in f:
            w = line.strip()
            if re.fullmatch(r"[A-Za-z]+", w) and (len(w) > 1 or w in "aAI"):
                words.add(w.lower())
    words.update(EXTRA_WORDS)
    words = sorted(words)
    batches = [words[i:i + BATCH] for i in range(0, len(words), BATCH)]
    with ThreadPoolExecutor(max_workers=3) as pool:
        results = [r for b in pool.map(batch_prons, batches) for r in b]
    unknown_all = {}
    lines = []
    for w, phones, unknown in results:
        for u in unknown:
            unknown_all[u] = unknown_all.get(u, 0) + 1
        if phones and not unknown:
            lines.append("%s %s\n" % (w.upper(), " ".join(phones)))
    lines.sort(key=lambda l: l.split(" ", 1)[0].encode())
    with open(args.out, "w") as f:
        f.writelines(lines)
    print("lexicon: %d words of %d (%d left out: unknown phonemes %s)" % (
        len(lines), len(words), len(words) - len(lines), sorted(unknown_all.items())[:20]))


if __name__ == "__main__":
    main()
