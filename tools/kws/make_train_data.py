#!/usr/bin/env python3
"""Writes the keyword phone model's training material: read sentences spoken by every
installed espeak-ng voice variant and festival/flite voice except the evaluation voices,
changed in speed, pitch and formants, in reverberant rooms, with noise, babble or music at
0-30 dB; features through the SDK's own front end (fe_dump); labels from the TTS's own
phonemes mapped to the model's phone set.

usage: make_train_data.py OUT_DIR --fe-dump FE_DUMP [--count N] [--seed S] [--jobs 3]
Writes OUT_DIR/shard_<k>.npz (feats: float16 frames x 40 log mel bands every 10 ms, labels:
phone ids, align: the phone of every frame from the synthesiser's own timing, -1 where it
gives none, lengths of each utterance's part) and OUT_DIR/fe.cfg. Deterministic per (seed, utterance index),
but for babble: it is drawn from the utterances its worker process made before.
"""
import argparse
import ctypes
import glob
import math
import os
import random
import re
import subprocess
import sys
import tempfile
import wave
from multiprocessing import Pool

import numpy as np
from scipy.signal import fftconvolve, lfilter, resample_poly

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import phones as ph  # noqa: E402

sys.path.insert(0, os.path.dirname(HERE))
import synth_voices as sv  # noqa: E402

RATE = 16000
FE_CFG = """--input-type=FE_16K_16BIT_PCM
--output-type=FE_LOGFB
--Waveform2Filterbank::num-mel-bins=40
--Waveform2Filterbank::dither=0
"""

# Never used for training or for choosing a setting.
EVAL_ESPEAK = {"annie", "klatt4", "zac", "shelby", "linda", "edward", "steph", "andy", "grandma",
               "mike", "belinda", "david", "paul", "aunty"}
EVAL_FESTIVAL = {"ked_diphone", "cmu_us_slt_arctic_hts"}
EVAL_FLITE = {"slt"}
ESPEAK_LANGS = ["en-us", "en", "en-gb-scotland", "en-gb-x-gbclan", "en-gb-x-rp",
                "en-gb-x-gbcwmd", "en-029"]
# awb_time speaks clock times only: its phones for other texts are wrong.
TRAIN_FLITE = ["kal", "kal16", "awb", "rms"]
TRAIN_FESTIVAL = ["kal_diphone"]
# The SDK's name: in no synthesiser's dictionary (--name-as-lexicon).
NAME = "VERITALK"
# Women's voices of other languages reading English (phones.FOREIGN maps their phonemes).
TRAIN_FESTIVAL_WOMEN = ["upc_ca_ona_hts", "lp_diphone", "czech_dita"]


def voice_name(voice):
    """How the shards name a voice: "flite:awb", "espeak:('en-gb-x-rp', 'Alex')"."""
    return "%s:%s" % (voice[0], voice[1])


def espeak_variants():
    d = glob.glob("/usr/lib/*/espeak-ng-data/voices/!v") + glob.glob(
        "/usr/share/espeak-ng-data/voices/!v")
    names = sorted(os.listdir(d[0]))
    # Siblings of evaluation variants (steph2, edward2, AnxiousAndy ...) stay out as well.
    return [n for n in names
            if not any(n.lower().startswith(e) or n.lower().endswith(e) for e in EVAL_ESPEAK)]


def festival_voices(names=TRAIN_FESTIVAL):
    # Not filtered by what is installed: check_voices refuses a voice that is missing.
    return [v for v in names if v not in EVAL_FESTIVAL]


def known_voices():
    """What each synthesiser knows (tools/synth_voices.py): espeak-ng languages (lower case)
    and variants, flite, festival and FreeTTS voices, as sets of names; empty for a missing one."""
    def ask(f):
        try:
            return f()
        except (OSError, subprocess.SubprocessError):
            return set()
    return {"espeak-lang": ask(sv.espeak_languages), "espeak-variant": ask(sv.espeak_variants),
            "flite": ask(sv.flite_voices), "festival": ask(sv.festival_voices),
            "freetts": ask(sv.freetts_voices)}


def check_voices(voices, known=None):
    """Raises ValueError naming every voice its synthesiser does not know: espeak-ng would
    speak its base voice for an unknown variant, and the material would hold fewer voices than
    its notes say."""
    known = known or known_voices()
    unknown = []
    for kind, name in voices:
        if kind == "espeak":
            lang, variant = name
            ok = (lang.lower() in {n.lower() for n in known["espeak-lang"]}
                  and variant in known["espeak-variant"])
        else:
            ok = name in known.get(kind, ())
        if not ok:
            unknown.append(voice_name((kind, name)))
    if unknown:
        raise ValueError("voices the synthesiser does not know: " + ", ".join(sorted(set(unknown))))


# ---- texts -------------------------------------------------------------------------------------

TEMPLATES = [
    "hey computer {q}", "hey veritalk {q}", "{w} {w} computing {w}", "the commuters {q}",
    "hey {w} {q}", "hay is {w}", "{q}", "okay computer {q}", "hey there {q}",
    "a computer {w} {w}", "very talkative {w} {w}", "veritable talk {q}", "hey very {w}",
]
QUESTIONS = [
    "what will the weather be like tomorrow", "play some music", "turn on the lights",
    "set a timer for ten minutes", "call my mother", "what time is it", "how far is the station",
    "remind me to buy milk", "stop the alarm", "tell me a joke", "read my messages",
    "open the garage door", "what is on my calendar today", "navigate home",
]
# --near-miss: true phrases beside sentences that share most of their phones, so a loss can
# rank the two (train_ctc.py --near-miss-weight); {v} and {c} are lexicon words that begin
# like the name and like "computer". None is a sentence of the speech mixes.
TRUE_PHRASES = ["hey veritalk {q}", "hey computer {q}", "{w} hey veritalk {q}",
                "{w} hey computer {q}", "hey veritalk", "hey computer"]
NEAR_MISSES = [
    "hey {v} {q}", "hey {c} {q}", "hey very {w} {w}", "hey very {w} {q}", "the computer {w} {w}",
    "a computer {w} {q}", "the commuter {w} {w}", "they computed {w} {w}", "hey verity {w}",
    "very talkative {w}", "hey commuter {q}", "my computer {w} {w}", "{w} verify {w} {w}",
    "hey {w} {q}", "hey there computer {w}", "every talk {w} {w}", "hey {v} talk {w}",
    "hey {w} {c} {w}",
]


def near_miss_text(rng, vocab, near):
    """A true phrase half the time, else a near miss, by the templates above."""
    t = rng.choice(TRUE_PHRASES if rng.random() < 0.5 else NEAR_MISSES)
    while "{" in t:
        t = (t.replace("{q}", rng.choice(QUESTIONS), 1).replace("{w}", rng.choice(vocab), 1)
             .replace("{v}", rng.choice(near["v"]), 1).replace("{c}", rng.choice(near["c"]), 1))
    return t


def load_sentences(lexicon_words):
    texts = []
    paths = sorted(glob.glob("/usr/share/common-licenses/*")) + sorted(
        glob.glob("/usr/share/doc/*/README*"))[:300]
    for p in paths:
        if not os.path.isfile(p) or p.endswith(".gz"):
            continue
        try:
            raw = open(p, encoding="utf-8", errors="ignore").read()
        except OSError:
            continue
        for s in re.split(r"[.;:!?()\[\]\n]{1,}", raw.replace("\n\n", ".")):
            ws = re.findall(r"[A-Za-z]+", s)
            if 3 <= len(ws) <= 16 and all(w.upper() in lexicon_words for w in ws):
                texts.append(" ".join(w.lower() for w in ws))
    return sorted(set(texts))


def make_text(rng, sentences, vocab):
    r = rng.random()
    if r < 0.45:
        return rng.choice(sentences)
    if r < 0.75:
        return " ".join(rng.choice(vocab) for _ in range(rng.randint(3, 9)))
    t = rng.choice(TEMPLATES)
    while "{" in t:
        t = t.replace("{q}", rng.choice(QUESTIONS), 1).replace("{w}", rng.choice(vocab), 1)
    return t


# ---- synthesis -----------------------------------------------------------------------------------


def read_wav(path):
    with wave.open(path, "rb") as w:
        rate, ch = w.getframerate(), w.getnchannels()
        x = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float32)
    x = x.reshape(-1, ch)[:, 0] / 32768.0
    if rate != RATE:
        g = math.gcd(rate, RATE)
        x = resample_poly(x, RATE // g, rate // g).astype(np.float32)
    return x


def write_wav(path, y):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(y, -1, 1) * 32767).astype("<i2").tobytes())


def sox_effect(x, effects):
    if not effects:
        return x
    raw = (np.clip(x, -1, 1) * 32767).astype("<i2").tobytes()
    fmt = ["-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1"]
    # -D: sox dithers 16-bit output with random noise by default, which made the material
    # differ from run to run.
    out = subprocess.run(["sox", "-D"] + fmt + ["-"] + fmt + ["-"] + effects, input=raw,
                         capture_output=True, check=True).stdout
    return np.frombuffer(out, dtype="<i2").astype(np.float32) / 32768.0


class EspeakLib:
    """espeak-ng in this process (one per worker): the audio and the start of every phoneme
    it spoke, from the library's phoneme events."""

    class Event(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("unique_identifier", ctypes.c_uint),
                    ("text_position", ctypes.c_int), ("length", ctypes.c_int),
                    ("audio_position", ctypes.c_int), ("sample", ctypes.c_int),
                    ("user_data", ctypes.c_void_p), ("id", ctypes.c_char * 8)]

    PHONEME_EVENT, LIST_END = 7, 0

    def __init__(self):
        self.lib = ctypes.CDLL("libespeak-ng.so.1")
        # Synchronous output, phoneme events on.
        self.rate = self.lib.espeak_Initialize(2, 0, None, 1)
        proto = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.POINTER(ctypes.c_short), ctypes.c_int,
                                 ctypes.POINTER(self.Event))
        self.callback = proto(self._on_audio)  # kept alive while the library holds it
        self.lib.espeak_SetSynthCallback(self.callback)
        self.audio, self.events = [], []

    def _on_audio(self, wav, n, events):
        if n > 0:
            self.audio.append(np.ctypeslib.as_array(wav, (n,)).copy())
        i = 0
        while events[i].type != self.LIST_END:
            e = events[i]
            if e.type == self.PHONEME_EVENT:
                self.events.append((e.sample, bytes(e.id).split(b"\0")[0].decode()))
            i += 1
        return 0

    def say(self, voice, rate, pitch, text):
        """(16-kHz audio, [(espeak phoneme, start s)])."""
        self.audio, self.events = [], []
        self.lib.espeak_SetVoiceByName(voice.encode())
        self.lib.espeak_SetParameter(1, rate, 0)
        self.lib.espeak_SetParameter(3, pitch, 0)
        t = text.encode()
        self.lib.espeak_Synth(t, len(t) + 1, 0, 0, 0, 1, None, None)
        if not self.audio:
            return None, []
        x = np.concatenate(self.audio).astype(np.float32) / 32768.0
        g = math.gcd(self.rate, RATE)
        x = resample_poly(x, RATE // g, self.rate // g).astype(np.float32)
        return x, [(name, sample / self.rate) for sample, name in self.events]


_ESPEAK = []


def espeak_segments(events, end):
    """Phone segments (phone, start s, end s) from espeak phoneme starts; a phoneme that maps
    to two phones is split in halves. None when a phoneme has no mapping."""
    segs = []
    for k, (name, start) in enumerate(events):
        stop = events[k + 1][1] if k + 1 < len(events) else end
        if name.startswith("_"):  # pauses
            continue
        mapped, unknown = ph.espeak_tokens(name)
        if unknown:
            return None
        for j, p in enumerate(mapped):
            d = (stop - start) / len(mapped)
            segs.append((p, start + j * d, start + (j + 1) * d))
    return segs


def synth(rng, voice, text, work, need_labels=True, high=False):
    """(16-kHz audio, phone segments [(phone, start s or None, end s or None)]). `high` raises
    the voice's pitch at synthesis, where its formants stay."""
    kind, name = voice
    wav = os.path.join(work, "s.wav")
    if kind == "espeak":
        lang, variant = name
        v = lang + "+" + variant
        speed, pitch = rng.randint(120, 230), rng.randint(70, 99) if high else rng.randint(10, 90)
        if not need_labels:
            subprocess.run(["espeak-ng", "-v", v, "-s", str(speed), "-p", str(pitch), "-w", wav,
                            text], check=True, capture_output=True)
            return read_wav(wav), None
        if not _ESPEAK:
            _ESPEAK.append(EspeakLib())
        x, events = _ESPEAK[0].say(v, speed, pitch, text)
        if x is None:
            return None, None
        return x, espeak_segments(events, len(x) / RATE)
    if kind == "flite":
        # flite prints no times: these utterances carry phone labels only.
        f0 = []
        if high:  # the diphone voices take these; rms (clustergen) keeps its own pitch
            f0 = ["--setf", "int_f0_target_mean=%d" % rng.randint(150, 190),
                  "--setf", "int_f0_target_stddev=%d" % rng.randint(20, 35)]
        out = subprocess.run(["flite", "-voice", name] + f0 + ["-t", text, "-ps", "-o", wav],
                             capture_output=True, check=True).stdout.decode()
        return read_wav(wav), [(p, None, None) for p in ph.festival_tokens(out.split())]
    scm = os.path.join(work, "f.scm")
    f0 = ""
    if high:  # the diphone voices' intonation targets, moved up
        f0 = ("(set! int_lr_params '((target_f0_mean %d) (target_f0_std %d) (model_f0_mean 170) "
              "(model_f0_std 34)))" % (rng.randint(150, 190), rng.randint(20, 35)))
    with open(scm, "w") as f:
        f.write('(voice_%s)%s(set! u (utt.synth (Utterance Text "%s")))'
                '(utt.save.wave u "%s" (quote riff))'
                '(mapcar (lambda (s) (format t "%%s %%f " (item.name s) (item.feat s "end"))) '
                '(utt.relation.items u (quote Segment)))' % (name, f0, text, wav))
    out = subprocess.run(["festival", "-b", scm], capture_output=True, check=True,
                         timeout=60).stdout.decode().split()
    segs, prev = [], 0.0
    for seg, end in zip(out[0::2], out[1::2]):
        end = float(end)
        if name in ph.FOREIGN:
            mapped = ph.foreign_tokens(name, seg)
            if mapped is None:  # a phoneme the map lacks: no labels rather than wrong ones
                return None, None
        else:
            mapped = ph.festival_tokens([seg])
        for j, p in enumerate(mapped):
            d = (end - prev) / len(mapped)
            segs.append((p, prev + j * d, prev + (j + 1) * d))
        prev = end
    return read_wav(wav), segs


# ---- scenes --------------------------------------------------------------------------------------


def colored_noise(rng, n, kind):
    w = np.asarray(rng.standard_normal(n), dtype=np.float32)
    if kind == "white":
        return w
    if kind == "pink":
        b = [0.049922035, -0.095993537, 0.050612699, -0.004408786]
        a = [1, -2.494956002, 2.017265875, -0.522189400]
        return lfilter(b, a, w).astype(np.float32)
    y = lfilter([1.0], [1, -0.995], w).astype(np.float32)  # brown
    return y - np.mean(y)


def street(rng, n):
    """Traffic-like: low rumble, slowly swelling passing cars, a little hiss."""
    t = np.arange(n) / RATE
    rumble = colored_noise(rng, n, "brown")
    rumble /= np.std(rumble) + 1e-9
    env = np.ones(n, np.float32)
    for _ in range(rng.integers(1, 4)):
        c, w = rng.uniform(0, n / RATE), rng.uniform(0.8, 3.0)
        env += 2.5 * np.exp(-((t - c) / w) ** 2)
    hiss = colored_noise(rng, n, "pink")
    hiss /= np.std(hiss) + 1e-9
    return rumble * env + 0.3 * hiss


def music(rng, n):
    t = np.arange(n) / RATE
    y = np.zeros(n, np.float32)
    note_len = rng.uniform(0.15, 0.5)
    k = 0
    while k * note_len < n / RATE:
        s, e = int(k * note_len * RATE), min(n, int((k + 1) * note_len * RATE))
        for _ in range(rng.integers(1, 4)):
            f0 = 110.0 * 2 ** (rng.integers(0, 36) / 12.0)
            tt = t[s:e] - t[s]
            env = np.exp(-tt * rng.uniform(1, 8))
            for h in range(1, 6):
                y[s:e] += env * np.sin(2 * np.pi * f0 * h * tt) * (0.6 ** h)
        k += 1
    return y


def room(rng):
    rt60 = rng.uniform(0.15, 0.9)
    n = int(rt60 * RATE)
    t = np.arange(n) / RATE
    h = rng.standard_normal(n) * np.exp(-6.9 * t / rt60)
    h[0] = 1.0 / max(rng.uniform(0.2, 1.0), 1e-3) * np.abs(h).max()
    return (h / np.sqrt(np.sum(h ** 2))).astype(np.float32)


def scene(rng, x, babble_pool):
    """(the scene, the delay of the speech in it in seconds)."""
    pad = lambda s: np.zeros(int(s * RATE), np.float32)  # noqa: E731
    lead = pad(rng.uniform(0.1, 0.6))
    x = np.concatenate([lead, x, pad(rng.uniform(0.1, 0.6))])
    if rng.random() < 0.4:
        x = fftconvolve(x, room(rng))[:len(x)].astype(np.float32)
    speech_rms = np.sqrt(np.mean(x ** 2)) + 1e-9
    y = x
    if rng.random() < 0.85:
        n = len(x)
        r = rng.random()
        share = G["babble"]
        if share is not None:
            # The same draw laid out again: babble below `share`, above it the other kinds in
            # their usual proportions (0-0.55 and 0.8-1 of the usual layout).
            v = (r - share) / (1 - share) * 0.75
            r = 0.6 if r < share else (v if v < 0.55 else v + 0.25)
        if r < 0.3:
            noise = colored_noise(rng, n, ["white", "pink", "brown"][rng.integers(0, 3)])
        elif r < 0.55:
            noise = street(rng, n)
        elif r < 0.8 and len(babble_pool) >= 3:
            noise = np.zeros(n, np.float32)
            for _ in range(rng.integers(3, 7)):
                b = babble_pool[rng.integers(0, len(babble_pool))]
                b = np.resize(b, n)
                noise += np.roll(b, rng.integers(0, n)) / (np.std(b) + 1e-9)
        else:
            noise = music(rng, n)
        snr = rng.uniform(*G["snr"])
        noise *= speech_rms / (np.sqrt(np.mean(noise ** 2)) + 1e-9) / (10 ** (snr / 20))
        y = x + noise
    level = 10 ** (rng.uniform(-42, -14) / 20)
    y = y * (level / speech_rms)
    y += np.asarray(rng.standard_normal(len(y)), np.float32) * 10 ** (-85 / 20)
    return np.clip(y, -1, 1), len(lead) / RATE


# ---- workers -------------------------------------------------------------------------------------

G = {}


def init(fe_dump, cfg, voices, sentences, vocab, seed, babble=None, snr=(0, 30), female=0.0,
         name_phones=None, woman=0.0, near_miss=0.0):
    G.update(fe_dump=fe_dump, cfg=cfg, voices=voices, sentences=sentences, vocab=vocab,
             seed=seed, pool=[], babble=babble, snr=snr, female=female, name_phones=name_phones,
             woman=woman, near_miss=near_miss,
             near_words={"v": [w for w in vocab if w.startswith(("ver", "vir", "var"))],
                         "c": [w for w in vocab if w.startswith(("comp", "comm", "conf"))]})


def name_as_lexicon(segs, phones):
    """The SDK's name is in no synthesiser's dictionary: festival and flite guess it by their
    letter-to-sound rules (v eh r ah t ao k, a reduced vowel where the lexicon has ih), and a net
    trained on their guess scores the lexicon's phrase low in their voices. Every run of the
    name's length that differs from the lexicon's phones in one place takes the lexicon's phone
    there (its times kept)."""
    n = len(phones)
    segs = list(segs)
    k = 0
    while k + n <= len(segs):
        got = [p for p, _, _ in segs[k:k + n]]
        diff = [j for j in range(n) if got[j] != phones[j]]
        if len(diff) == 1:
            j = diff[0]
            segs[k + j] = (phones[j],) + tuple(segs[k + j][1:])
            k += n
        else:
            k += 1
    return segs


def frame_targets(segs, frames, scale, delay):
    """The phone of every 10-ms frame (0: silence), or None when the segments carry no times.
    `scale` stretches the synthesiser's times (speed and tempo changes), `delay` shifts them."""
    if any(a is None for _, a, _ in segs):
        return None
    out = np.zeros(frames, np.int8)
    for p, a, b in segs:
        lo = int(round((delay + a * scale) * 100))
        hi = int(round((delay + b * scale) * 100))
        out[max(lo, 0):max(min(hi, frames), 0)] = ph.PDF[p]
    return out


def one(i):
    rng_py = random.Random(G["seed"] * 1000003 + i)
    rng = np.random.default_rng(G["seed"] * 1000003 + i)
    voice = rng_py.choice(G["voices"])
    if G["near_miss"] > 0 and rng_py.random() < G["near_miss"]:
        text = near_miss_text(rng_py, G["vocab"], G["near_words"])
    else:
        text = make_text(rng_py, G["sentences"], G["vocab"])
    # A woman's voice made at synthesis: pitch raised there, formants moved up 12-25% below
    # (drawn only when asked, so other runs keep theirs).
    high = (G["woman"] > 0 and voice[1] not in ph.FOREIGN and rng.random() < G["woman"])
    with tempfile.TemporaryDirectory() as work:
        try:
            x, segs = synth(rng_py, voice, text, work, high=high)
        except (subprocess.SubprocessError, OSError):
            return None
        if x is None or not segs or len(x) < RATE // 4:
            return None
        if G["name_phones"] and voice[0] != "espeak" and NAME.lower() in text.split():
            segs = name_as_lexicon(segs, G["name_phones"])
        pool = G["pool"]
        pool.append(x)
        if len(pool) > 30:
            pool.pop(0)
        effects = []
        scale = 1.0
        # Every festival/flite training voice is a man's: a share of their utterances is moved
        # to a woman's pitch and vocal tract (drawn only when asked, so other runs keep theirs).
        woman = (G["female"] > 0 and voice[0] != "espeak" and voice[1] not in ph.FOREIGN
                 and rng.random() < G["female"])
        if high or woman:  # a woman's formants, 12-25% above a man's
            f = rng.uniform(1.12, 1.25)
            if woman:  # sox's pitch change moves the formants too (x1.5-2.1 in all)
                effects += ["pitch", str(int(rng.uniform(500, 900)))]
            effects += ["speed", "%.3f" % f, "rate", str(RATE)]
            scale /= f
        elif voice[0] != "espeak" or rng.random() < 0.5:
            effects += ["pitch", str(int(rng.uniform(-400, 400)))]
        # formants and pitch move together; tempo puts the rate back
        if rng.random() < 0.6 and not (woman or high):
            f = rng.uniform(0.85, 1.18)
            effects += ["speed", "%.3f" % f, "rate", str(RATE)]
            scale /= f
        if rng.random() < 0.5:
            t = rng.uniform(0.85, 1.2)
            effects += ["tempo", "%.3f" % t]
            scale /= t
        x = sox_effect(x, effects)
        y, delay = scene(rng, x, pool)
        wav = os.path.join(work, "y.wav")
        write_wav(wav, y)
        npy = os.path.join(work, "y.npy")
        subprocess.run([G["fe_dump"], "--format=npy", G["cfg"], wav, npy], check=True,
                       capture_output=True)
        feats = np.load(npy).astype(np.float16)
    ids = [ph.PDF[p] for p, _, _ in segs]
    if len(ids) * 2 + 2 > feats.shape[0] // 2:
        return None
    align = frame_targets(segs, feats.shape[0], scale, delay)
    if align is None:
        align = np.full(feats.shape[0], -1, np.int8)  # no times: labels only
    return feats, np.asarray(ids, np.int16), voice, text, align


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--fe-dump", required=True)
    ap.add_argument("--lexicon", default=os.path.join(HERE, "model", "lexicon.txt"))
    ap.add_argument("--count", type=int, default=6000)
    ap.add_argument("--first", type=int, default=0)
    ap.add_argument("--seed", type=int, default=47)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--shard", type=int, default=500)
    ap.add_argument("--babble", type=float, default=None, metavar="P",
                    help="share of noisy scenes that are babble (default: a quarter of them)")
    ap.add_argument("--snr", default="0,30", metavar="LO,HI", help="noise level range in dB")
    ap.add_argument("--female", type=float, default=0.0, metavar="P",
                    help="share of festival/flite utterances moved to a woman's pitch and "
                         "formants (those voices are all men's)")
    ap.add_argument("--woman", type=float, default=0.0, metavar="P",
                    help="share of utterances spoken as a woman's voice: pitch raised at "
                         "synthesis, formants 12-25%% up (festival's women's voices excepted)")
    ap.add_argument("--others-only", action="store_true",
                    help="festival/flite voices only, no espeak-ng")
    ap.add_argument("--name-as-lexicon", action="store_true",
                    help="label VERITALK in festival/flite voices with the lexicon's phones "
                         "where their letter-to-sound guess differs in one phone")
    ap.add_argument("--foreign-women", action="store_true",
                    help="add the installed festival women's voices of other languages "
                         "(Catalan, Italian, Czech), reading English")
    ap.add_argument("--near-miss", type=float, default=0.0, metavar="P",
                    help="share of texts that are the keyword phrases (half) or near misses "
                         "of them (half)")
    args = ap.parse_args()
    if not 0 <= args.near_miss <= 1:
        ap.error("--near-miss takes a share from 0 to 1")
    if args.babble is not None and not 0 <= args.babble < 1:
        ap.error("--babble takes a share from 0 up to (not including) 1")
    if not 0 <= args.female <= 1:
        ap.error("--female takes a share from 0 to 1")
    if not 0 <= args.woman <= 1:
        ap.error("--woman takes a share from 0 to 1")
    if args.woman and args.female:
        ap.error("--woman and --female are two ways of one thing: give one")
    os.makedirs(args.out, exist_ok=True)
    cfg = os.path.join(args.out, "fe.cfg")
    with open(cfg, "w") as f:
        f.write(FE_CFG)
    lex = set()
    name_phones = None
    with open(args.lexicon) as f:
        for line in f:
            lex.add(line.split(" ", 1)[0])
            if args.name_as_lexicon and line.split()[0] == NAME:
                name_phones = line.split()[1:]
    if args.name_as_lexicon and not name_phones:
        ap.error("the lexicon has no " + NAME)
    sentences = load_sentences(lex)
    vocab = sorted(w.lower() for w in lex)
    voices = []
    for lang in [] if args.others_only else ESPEAK_LANGS:
        for v in espeak_variants():
            voices.append(("espeak", (lang, v)))
    n_espeak = len(voices)
    others = [("flite", v) for v in TRAIN_FLITE if v not in EVAL_FLITE] + [
        ("festival", v) for v in festival_voices()]
    if args.foreign_women:
        others += [("festival", v) for v in festival_voices(TRAIN_FESTIVAL_WOMEN)]
    # The few festival/flite voices get a third of the material.
    voices += others * max(1, n_espeak // (2 * len(others)))
    if not voices:
        ap.error("no training voice is installed")
    check_voices(set(voices))
    print("training voices: %d espeak-ng (language x variant), others %s; %d sentences" % (
        n_espeak, others, len(sentences)), flush=True)
    idx = list(range(args.first, args.first + args.count))
    with Pool(args.jobs, initializer=init,
              initargs=(args.fe_dump, cfg, voices, sentences, vocab, args.seed, args.babble,
                        tuple(float(v) for v in args.snr.split(",")), args.female,
                        name_phones, args.woman, args.near_miss)) as pool:
        buf = []
        shard = args.first // args.shard
        done = 0
        for r in pool.imap(one, idx, chunksize=4):
            done += 1
            if r is not None:
                buf.append(r)
            if done % args.shard == 0 or done == len(idx):
                feats = [b[0] for b in buf]
                labs = [b[1] for b in buf]
                aligns = [b[4] for b in buf]
                np.savez(os.path.join(args.out, "shard_%04d.npz" % shard),
                         feats=np.concatenate(feats), labels=np.concatenate(labs),
                         align=np.concatenate(aligns),
                         feat_len=np.array([len(a) for a in feats]),
                         label_len=np.array([len(a) for a in labs]),
                         voices=np.array([voice_name(b[2]) for b in buf]),
                         texts=np.array([b[3] for b in buf]))
                print("shard %d: %d utterances, %.1f min" % (
                    shard, len(buf), sum(len(a) for a in feats) / 6000.0), flush=True)
                shard += 1
                buf = []


if __name__ == "__main__":
    main()
