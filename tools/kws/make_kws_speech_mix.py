#!/usr/bin/env python3
"""Writes keyword test audio: about ten minutes of read speech per wake phrase with 40
occurrences of the phrase (each followed by a question) among sentences, many of them near
misses ("computing", "commuters", "hay", "very", "talk" ...), in three scenes: quiet (-65 dBFS
noise floor), street-like noise at 10 dB and babble at 10 dB.

  --voices eval   the evaluation voices only (festival ked_diphone and cmu_us_slt_arctic_hts,
                  flite slt, espeak-ng variants Annie, klatt4, zac, shelby, linda, edward,
                  steph, Andy, grandma, Mike, belinda, david, paul, aunty): they judge a
                  finished model once, never a choice between candidates
  --voices train  training voices only (for choosing thresholds)
  --voices train-female  the festival/flite training voices (all men's) moved to a woman's
                  pitch and formants
  --voices held   training voices that train_ctc.py --hold-out leaves out (espeak-ng en-us
                  Alex, john, max, robert, travis, f4 and flite awb), to choose between
                  candidates on voices they never heard; held-female: them at a woman's
                  pitch and formants
  --voices train-woman, held-woman  those voices as a woman's: pitch raised at synthesis (the
                  formants stay there), then pitch and formants 18% up (make_train_data.py
                  --woman)
  --voices freetts  a synthesiser the model never heard, neither in training nor among the
                  evaluation voices: FreeTTS (Debian's freetts, a Java engine of its own) with
                  its voices kevin16 and kevin (8 kHz); both speak with the diphones of the
                  speaker that flite kal16 and festival kal_diphone (training voices) use
  --phrase hey_computer_lights  a host's long phrase ("hey computer turn the lights on") with
                  near misses of its own, instead of the wake phrases

Files: OUT/<phrase>_<scene>.wav (16 kHz mono 16-bit), OUT/<phrase>_truth.txt (one line per
occurrence: start and end of the phrase in seconds), OUT/<phrase>_voices.txt.
usage: make_kws_speech_mix.py OUT_DIR --voices eval|train|train-female|train-woman|held|
                                            held-female|held-woman|freetts
       [--seed S] [--minutes M] [--phrase KEY]
Deterministic for a seed.
"""
import argparse
import os
import random
import re
import subprocess
import sys
import tempfile
import wave
from multiprocessing import Pool

import numpy as np
from scipy.signal import lfilter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import make_train_data as td  # noqa: E402

RATE = 16000
PHRASES = {"hey_computer": "hey computer", "hey_veritalk": "hey veritalk"}
# A host's long command phrase, written only when asked for (--phrase): the default files and
# their seeds stay as they are.
LONG_PHRASES = {"hey_computer_lights": "hey computer turn the lights on"}
EVAL_VOICES = ([("espeak", ("en-us", v)) for v in
                ["Annie", "klatt4", "zac", "shelby", "linda", "edward", "steph", "Andy",
                 "grandma", "Mike", "belinda", "david", "paul", "aunty"]] +
               [("festival", "ked_diphone"), ("festival", "cmu_us_slt_arctic_hts"),
                ("flite", "slt")])
TRAIN_VOICES = ([("espeak", ("en-us", v)) for v in
                 ["m3", "f2", "klatt2", "Alex", "john", "max", "robert", "travis", "f4",
                  "m7", "quincy", "Gene"]] + [("espeak", ("en", "m1")),
                                              ("espeak", ("en-gb-x-rp", "f3"))] +
                [("flite", "kal16"), ("flite", "awb"), ("flite", "rms"),
                 ("festival", "kal_diphone")])
FREETTS_JAR = "/usr/share/java/freetts.jar"
FREETTS_VOICES = [("freetts", "kevin16"), ("freetts", "kevin")]
# Left out of training by train_ctc.py --hold-out (these espeak-ng variants in every dialect).
HELD_ESPEAK = ["Alex", "john", "max", "robert", "travis", "f4"]
HELD_VOICES = [("espeak", ("en-us", v)) for v in HELD_ESPEAK] + [("flite", "awb")]
HELD_NAMES = {td.voice_name(v) for v in HELD_VOICES if v[0] != "espeak"}


def held_out(voice):
    """Whether a training utterance's voice, as the shards store it ("flite:awb",
    "espeak:('en-gb-x-rp', 'Alex')"), is one of the held voices in any dialect."""
    engine, _, name = voice.partition(":")
    if engine == "espeak":
        m = re.fullmatch(r"\('[^']*', '([^']*)'\)", name)
        return bool(m) and m.group(1) in HELD_ESPEAK
    return voice in HELD_NAMES


QUESTIONS = [
    "what will the weather be like tomorrow", "please turn the volume down",
    "when does the next train leave", "add eggs to my shopping list",
    "how long should I boil an egg", "wake me up at seven", "what is the capital of France",
    "dim the kitchen lights", "who won the game last night", "start a ten minute timer",
]
NEAR = {
    "hey_computer": [
        "computing power keeps growing every year", "the commuters waited in the rain",
        "we stacked the hay in the barn", "hey come here and look at this",
        "the computer room is on the second floor", "my commute takes an hour",
        "they compute the results overnight", "hey Peter, can you help me",
        "a hay cart rolled down the lane", "cloud computing is expensive",
        "hey, how are you doing today", "the commuter train was late again",
    ],
    "hey_veritalk": [
        "it was a very long talk", "the verity of the story was doubted",
        "a veritable feast was served", "hey Vera, talk to me",
        "we had a very good walk", "the hay was very dry",
        "they talked about the variety of apples", "hey, very nice to meet you",
        "a very talkative parrot lives next door", "hey Rita, talk later",
        "the merit of the talk was clear", "everybody talks about the weather",
    ],
    "hey_computer_lights": [
        "hey computer turn the music down", "hey, can you turn the lights on",
        "the computer turned the lights on by itself", "turn the lights off before you leave",
        "hey computer, dim the lights", "please turn the lights on in the hall",
        "the computer lights were on all night", "they turned the lights on at dusk",
        "hey, come here and turn the light on", "turn on the lights in the kitchen",
        "hey computer, what time is it", "the computer was on all night",
    ],
}
PLAIN = [
    "the meeting has been moved to thursday afternoon", "she painted the fence a bright green",
    "please remember to water the plants", "the library closes at eight in the evening",
    "our neighbours adopted a small grey cat", "he forgot his umbrella at the station",
    "the soup needs a little more salt", "we are driving to the coast this weekend",
    "the children built a castle out of sand", "my phone battery is almost empty",
    "the museum opens a new exhibition in may", "a strong wind blew the leaves away",
    "there is a bakery around the corner", "the printer on the third floor is broken",
    "they planted tomatoes and beans in the garden", "the bus was crowded this morning",
    "an old clock hung above the fireplace", "dinner will be ready in twenty minutes",
    "the river flooded the low fields", "i need to renew my passport soon",
    "the concert tickets sold out in an hour", "he reads the newspaper every morning",
    "the hotel room had a view of the harbour", "snow is expected later this week",
    "please close the window before you leave", "the dog barked at the postman",
    "we watched a documentary about whales", "the bridge is closed for repairs",
    "her sister lives in a small village", "the coffee machine makes a strange noise",
]


# The festival/flite training voices are all men's; "train-female" moves them to a woman's
# pitch and formants, as make_train_data.py --female does.
FEMALE_SHIFT = ["pitch", "700", "speed", "1.18", "rate", str(RATE)]
# sox's pitch change resamples, so FEMALE_SHIFT moves the formants x1.7 with the pitch: a
# cartoon's spectrum. A woman's voice has her pitch from the synthesiser and formants only
# about 18% above a man's.
WOMAN_SHIFT = ["speed", "1.18", "rate", str(RATE)]


def voices_of(kind):
    if kind == "freetts":
        return FREETTS_VOICES
    if kind == "train-female":
        return [("female", v) for v in TRAIN_VOICES if v[0] != "espeak"]
    if kind == "train-woman":
        return [("woman", v) for v in TRAIN_VOICES]
    if kind == "held-woman":
        return [("woman", v) for v in HELD_VOICES]
    if kind in ("held", "held-female"):
        return HELD_VOICES if kind == "held" else [("female", v) for v in HELD_VOICES]
    return EVAL_VOICES if kind == "eval" else TRAIN_VOICES


def base_voice(voice):
    """The synthesiser's voice a shifted one ("female", "woman") is made from."""
    return voice[1] if voice[0] in ("female", "woman") else voice


def check_kind(kind, known=None):
    """Raises ValueError naming every voice of the kind its synthesiser does not know."""
    td.check_voices([base_voice(v) for v in voices_of(kind)], known)


def trim(x, floor_db=-45.0, above_noise_db=10.0):
    """Cuts leading and trailing near-silence: 10-ms frames below floor_db relative to the peak,
    or within above_noise_db of the recording's noise floor (the median of the frames below
    floor_db) where that is higher. Some diphone voices pause on a recorded floor only 45-55 dB
    below their peak; cut at the peak rule alone, the phrase's span would begin 0.1-0.15 s
    early."""
    n = len(x) // 160
    if n == 0:
        return x
    e = np.sqrt(np.mean(x[:n * 160].reshape(n, 160) ** 2, axis=1) + 1e-12)
    db = 20 * np.log10(e / e.max())
    quiet = db[db <= floor_db]
    cut = max(floor_db, np.median(quiet) + above_noise_db) if quiet.size else floor_db
    on = np.nonzero(db > cut)[0]
    if len(on) == 0:
        return x
    return x[on[0] * 160:(on[-1] + 1) * 160]


def say(rng, voice, text, work):
    if voice[0] == "freetts":
        wav = os.path.join(work, "f.wav")
        subprocess.run(["java", "-Djava.awt.headless=true", "-jar", FREETTS_JAR, "-voice",
                        voice[1], "-dumpAudio", wav, "-text", text],
                       stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=120)
        return trim(td.read_wav(wav))
    if voice[0] == "female":
        x, _ = td.synth(rng, voice[1], text, work, need_labels=False)
        return trim(td.sox_effect(x, FEMALE_SHIFT))
    if voice[0] == "woman":
        x, _ = td.synth(rng, voice[1], text, work, need_labels=False, high=True)
        return trim(td.sox_effect(x, WOMAN_SHIFT))
    x, _ = td.synth(rng, voice, text, work, need_labels=False)
    return trim(x)


def street(rng, n):
    """Traffic: low-passed pink rumble with slow swells, engine harmonics, tyre hiss."""
    t = np.arange(n) / RATE
    pink = lfilter([0.049922035, -0.095993537, 0.050612699, -0.004408786],
                   [1, -2.494956002, 2.017265875, -0.522189400], rng.standard_normal(n))
    rumble = lfilter([1.0], [1, -0.98], pink)
    rumble /= np.std(rumble) + 1e-9
    swell = np.ones(n)
    for _ in range(max(1, n // (RATE * 6))):
        c, w = rng.uniform(0, n / RATE), rng.uniform(1.0, 4.0)
        swell += 3.0 * np.exp(-((t - c) / w) ** 2)
    f0 = rng.uniform(35, 60)
    engine = sum(np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6.28)) / h for h in range(1, 6))
    hiss = lfilter([1, -0.9], [1], rng.standard_normal(n))
    hiss /= np.std(hiss) + 1e-9
    return (rumble * swell + 0.3 * engine + 0.2 * hiss * swell).astype(np.float32)


def write_wav(path, y):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes((np.clip(y, -1, 1) * 32767).astype("<i2").tobytes())


def active_rms(x):
    n = len(x) // 320
    e = np.mean(x[:n * 320].reshape(n, 320) ** 2, axis=1)
    keep = e > e.max() * 1e-4
    return float(np.sqrt(np.mean(e[keep]))) if keep.any() else 1e-9


def say_job(job):
    seed, voice, text = job
    with tempfile.TemporaryDirectory() as work:
        return say(random.Random(seed), voice, text, work)


def build(phrase_key, kind, seed, minutes, out, jobs):
    rng = random.Random(seed)
    nrng = np.random.default_rng(seed)
    voices = voices_of(kind)
    if kind == "freetts" and not os.path.isfile(FREETTS_JAR):
        raise ValueError("FreeTTS is not installed: " + FREETTS_JAR)
    check_kind(kind)
    phrase = PHRASES.get(phrase_key) or LONG_PHRASES[phrase_key]
    # Every utterance is planned first (voice, text, its own seed) and synthesised in parallel.
    plan = []
    for i in range(40):
        v = voices[i % len(voices)]
        plan.append((v, phrase))
        plan.append((v, rng.choice(QUESTIONS)))
    texts = NEAR[phrase_key] * 3 + PLAIN
    # About 2.6 s per sentence and 1.3 s per pause; the phrases with questions take about 4 s.
    count = max(0, int((minutes * 60 - 40 * 5.3) / 3.9))
    for k in range(count):
        text = texts[k % len(texts)]
        if k >= len(texts):
            text = text + " and " + rng.choice(PLAIN)
        plan.append((voices[(k * 7 + 3) % len(voices)], text))
    for j, t in enumerate(PLAIN[:12]):
        plan.append((voices[(j * 5) % len(voices)], t))
    with Pool(jobs) as pool:
        audio = pool.map(say_job, [(seed * 7919 + n, v, t) for n, (v, t) in enumerate(plan)])
    pieces = []  # (audio, truth span inside it or None, voice)
    for i in range(40):
        kw, q = audio[2 * i], audio[2 * i + 1]
        gap = np.zeros(int(rng.uniform(0.12, 0.3) * RATE), np.float32)
        pieces.append((np.concatenate([kw, gap, q]), (0, len(kw)), plan[2 * i][0]))
    for k in range(count):
        pieces.append((audio[80 + k], None, plan[80 + k][0]))
    babble_src = audio[80 + count:]
    rng.shuffle(pieces)
    stream, truth, used = [], [], []
    at = int(rng.uniform(0.5, 1.0) * RATE)
    stream.append(np.zeros(at, np.float32))
    for x, span, v in pieces:
        x = x / (active_rms(x) + 1e-9) * 10 ** (-26 / 20)
        if span is not None:
            truth.append(((at + span[0]) / RATE, (at + span[1]) / RATE))
            used.append(v)
        stream.append(x.astype(np.float32))
        at += len(x)
        gap = int(rng.uniform(0.8, 1.8) * RATE)
        stream.append(np.zeros(gap, np.float32))
        at += gap
    speech = np.concatenate(stream)
    n = len(speech)
    level = 10 ** (-26 / 20)
    scenes = {}
    floor = nrng.standard_normal(n).astype(np.float32) * 10 ** (-65 / 20)
    scenes["quiet"] = speech + floor
    s = street(nrng, n)
    scenes["street10"] = speech + s / (np.sqrt(np.mean(s ** 2)) + 1e-9) * level / 10 ** 0.5
    b = np.zeros(n, np.float32)
    for j in range(6):
        src = np.concatenate([babble_src[(j + m) % len(babble_src)] for m in range(12)])
        src = np.resize(src, n)
        b += np.roll(src, int(nrng.integers(0, n))) / (np.std(src) + 1e-9)
    scenes["babble10"] = speech + b / (np.sqrt(np.mean(b ** 2)) + 1e-9) * level / 10 ** 0.5
    for name, y in scenes.items():
        write_wav(os.path.join(out, "%s_%s.wav" % (phrase_key, name)), y)
    with open(os.path.join(out, "%s_truth.txt" % phrase_key), "w") as f:
        f.writelines("%.3f %.3f\n" % t for t in sorted(truth))
    with open(os.path.join(out, "%s_voices.txt" % phrase_key), "w") as f:
        f.writelines("%s\n" % (v,) for v in used)
    print("%s (%s voices): %d occurrences in %.0f s" % (phrase_key, kind, len(truth), n / RATE))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--voices", required=True,
                    choices=["eval", "train", "train-female", "train-woman", "held",
                             "held-female", "held-woman", "freetts"])
    ap.add_argument("--seed", type=int, default=0)
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--jobs", type=int, default=3)
    ap.add_argument("--phrase", choices=sorted(LONG_PHRASES),
                    help="write this long phrase's files instead of the wake phrases'")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    seed = args.seed or {"eval": 4701, "freetts": 4703}.get(args.voices, 4702)
    if args.phrase:
        build(args.phrase, args.voices, seed + 100, args.minutes, args.out, args.jobs)
        return
    for i, key in enumerate(sorted(PHRASES)):
        build(key, args.voices, seed + 10 * i, args.minutes, args.out, args.jobs)


if __name__ == "__main__":
    main()
