"""The keyword model's phone set and the maps from the TTS engines' phonemes into it.

The phone set is ARPAbet without stress (39 phones) after "sil", which is the CTC blank: the
model's pdf 0. espeak-ng's English phoneme names (its -x output) and festival/flite's US
phone names both map into it, so the lexicon and the training labels share one alphabet.
"""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import synth_voices  # noqa: E402

PHONES = ["sil", "aa", "ae", "ah", "ao", "aw", "ay", "b", "ch", "d", "dh", "eh", "er", "ey",
          "f", "g", "hh", "ih", "iy", "jh", "k", "l", "m", "n", "ng", "ow", "oy", "p", "r", "s",
          "sh", "t", "th", "uh", "uw", "v", "w", "y", "z", "zh"]
PDF = {p: i for i, p in enumerate(PHONES)}

# espeak-ng English phoneme mnemonics (stress marks removed) to phones; "" drops it.
ESPEAK = {
    "a": "ae", "a#": "ah", "a2": "ah", "aa": "aa", "A:": "aa", "A": "aa", "A@": "aa r",
    "A#": "aa", "aI": "ay", "aI@": "ay er", "aI3": "ay er", "aU": "aw", "aU@": "aw er",
    "@": "ah", "@2": "ah", "@5": "ah", "@L": "ah l", "@-": "ah", "3": "er", "3:": "er",
    "E": "eh", "E2": "eh", "E#": "eh", "e": "eh", "e@": "eh r", "eI": "ey", "e#": "ey",
    "i": "iy", "i:": "iy", "i@": "iy er", "i@3": "iy r", "I": "ih", "I2": "ih", "I#": "ih",
    "i#": "iy", "IR": "er", "0": "aa", "0#": "aa", "O:": "ao", "O": "ao", "O@": "ao r",
    "o@": "ao r", "OI": "oy", "oU": "ow", "o:": "ow", "O#": "ao", "o": "ow", "oU#": "ow",
    "u:": "uw", "u": "uw", "U": "uh", "U@": "uh r", "V": "ah", "VR": "er", "u@": "uw r",
    "p": "p", "b": "b", "t": "t", "d": "d", "k": "k", "g": "g", "f": "f", "v": "v",
    "T": "th", "D": "dh", "s": "s", "z": "z", "S": "sh", "Z": "zh", "h": "hh", "tS": "ch",
    "dZ": "jh", "m": "m", "n": "n", "N": "ng", "l": "l", "r": "r", "w": "w", "j": "y",
    "t#": "t", "d#": "d", "n-": "n", "l-": "l", "m-": "m", "r-": "r", "z#": "z", "x": "k",
    "?": "", "W": "w", "C": "hh", "t2": "t", "d2": "d", "s2": "s", "w#": "w", "tl#": "t l",
    "l/": "l", "L": "l", "R": "r", "*": "r", "j#": "y", "Q": "aa", "y": "uw", "Y": "uw",
    "a3": "ah", "O2": "ao", "A~": "aa n", "O~": "ao n", "i::": "iy", "l#": "l", "aI2": "ay", "eI2": "ey", "3r": "er", "Ur": "uh r",
}

# festival / flite (US "radio" phone set) to phones.
FESTIVAL = {"pau": "", "ax": "ah", "axr": "er", "dx": "t", "en": "ah n", "el": "ah l",
            "em": "ah m", "nx": "n", "ix": "ih", "h#": "", "brth": "", "hv": "hh"}


# Women's voices of other languages, as scripts/setup's models group installs them (the festival
# voices of English are all men's but one, which is kept for evaluation). They read English text
# by their own letter-to-sound rules, so their segments are their language's phonemes; each is
# mapped to the nearest phone here. Stress digits and length marks are removed before the
# lookup; "" drops a pause.
FOREIGN = {
    "upc_ca_ona_hts": {  # Catalan
        "pau": "", "a": "aa", "ax": "ah", "e": "ey", "E": "eh", "i": "iy", "o": "ow", "O": "ao",
        "u": "uw", "J": "n y", "L": "l y", "S": "sh", "Z": "zh", "rr": "r", "j": "y", "tS": "ch",
        "dZ": "jh", "ts": "t s", "dz": "d z", "N": "ng", "B": "b", "D": "dh", "G": "g",
    },
    "lp_diphone": {  # Italian
        "#": "", "_": "", "a": "aa", "e": "ey", "E": "eh", "i": "iy", "o": "ow", "O": "ao",
        "u": "uw", "J": "n y", "L": "l y", "dZ": "jh", "tS": "ch", "dz": "d z", "ts": "t s",
        "nf": "m", "j": "y", "S": "sh",
    },
    "czech_dita": {  # Czech
        "#": "", "_": "", "a": "aa", "e": "eh", "i": "iy", "o": "ao", "u": "uw", "c": "t s",
        "ch": "hh", "h": "hh", "d~": "d y", "t~": "t y", "n~": "n y", "n*": "ng", "s~": "sh",
        "z~": "zh", "c~": "ch", "dz": "d z", "dz~": "jh", "r~": "r zh", "j": "y", "x": "hh",
    },
}
assert all(p in PDF and p != "sil" for t in FOREIGN.values() for m in t.values() for p in m.split())


def foreign_tokens(voice, name):
    """Phones of one segment of a FOREIGN voice; None for a name the map does not know."""
    table = FOREIGN[voice]
    key = name if name in table else re.sub(r"[0-9:]+$", "", name)
    m = table.get(key, key)
    phones = m.split()
    if any(p not in PDF or p == "sil" for p in phones):
        return None
    return phones


def espeak_tokens(text):
    """Phones of one espeak-ng -x --sep=_ output text; unknown names are returned in `unknown`."""
    phones, unknown = [], []
    for word in text.split():
        for tok in word.split("_"):
            tok = re.sub(r"[',%=;|!]", "", tok)
            if not tok:
                continue
            mapped = ESPEAK.get(tok)
            if mapped is None:
                unknown.append(tok)
                continue
            phones.extend(mapped.split())
    return phones, unknown


def festival_tokens(names):
    phones = []
    for n in names:
        n = n.lower()
        m = FESTIVAL.get(n, n)
        for p in m.split():
            if p in PDF and p != "sil":
                phones.append(p)
    return phones


def espeak_phonemes(voice, lines):
    """espeak-ng's phonemes of each line (one clause per line: lines must not hold punctuation
    that splits clauses). Returns a list of texts, one per input line."""
    synth_voices.check_voice("espeak", voice)
    text = "\n".join(l + "." for l in lines) + "\n"
    out = subprocess.run(["espeak-ng", "-q", "-x", "--sep=_", "-v", voice],
                         input=text.encode(), capture_output=True, check=True).stdout.decode()
    return [l.strip() for l in out.splitlines() if l.strip()]
