#!/usr/bin/env python3
"""Writes speech for the tests of the default keyword resources, spoken by evaluation voices
only (espeak-ng variants the phone model never heard), 16 kHz 16-bit PCM without header:

  hey_veritalk.pcm       1 s of quiet, "hey veritalk" (en-us+Annie), 0.2 s, "what will the
                         weather be like tomorrow", 1.5 s of quiet
  hey_veritalk.txt       start and end of the phrase in seconds
  no_wake.pcm            about ten minutes of sentences (near misses among them), none with
                         the phrase, in several evaluation voices, with pauses
  question.pcm           "what will the weather be like tomorrow" alone (en-us+Annie)
  hey_veritalk_train.pcm "hey veritalk" three times, in training voices (en-us+m3, +f2, +m1),
                         each followed by a question and a pause
  hey_veritalk_train.txt start and end of each phrase in seconds, one pair a line
  long_phrase.pcm        "hey computer turn the lights on" (21 phones, longer than the decoder's
                         shared window) in the same training voices, laid out the same way
  long_phrase.txt        start and end of each phrase in seconds, one pair a line
  zeros_lead.pcm         1 s of exact digital zeros, then "hey veritalk" (en-us+m3) and 1 s
                         of quiet
  zeros_between.pcm      "hey veritalk" (en-us+m3), 0.4 s of quiet, 0.1 s of exact zeros,
                         0.4 s of quiet, "hey veritalk" (en-us+f2), 1 s of quiet
  zeros_*.txt            start and end of each phrase in seconds, one pair a line
                         (the phrases of the zeros files lie on the noise floor, so that the
                         only exact zeros are the ones put there)
  hey_veritalk_schwa.pcm "hey veritalk" in training voices that say the name's second vowel
                         as a schwa (flite kal, kal16), each followed by a question and a pause
  hey_veritalk_schwa.txt start and end of each phrase in seconds, one pair a line
  vera_talk.pcm          the near miss "hey Vera, talk to me" in training voices (espeak-ng
                         en-us+m3, +f2, +m1; flite kal, kal16), each followed by a pause
  comma_veritalk.pcm     "hey, veritalk" with its comma's pause, in training voices (en-us+m3,
                         +m1; flite kal), each followed by a pause; comma_computer.pcm the same
                         of "hey, computer" (en-us+m3, +f2, +m1)
  comma_*.txt            start and end of each phrase in seconds, one pair a line
  far_hey_veritalk.pcm   a crowd's far, mumbled "hey" (16 dB under the speech) 0.3 s before a
                         speaker's "veritalk", five times in pairs of training voices, under
                         babble of six training-voice sentences 10 dB under the speech;
                         far_hey_computer.pcm the same with "computer"

usage: make_kws_speech.py OUT_DIR
Deterministic (espeak-ng at fixed speed and pitch, a fixed-seed noise floor).
"""
import os
import random
import sys

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "..", "tools", "kws"))
import make_kws_speech_mix as mix  # noqa: E402
import make_train_data as td  # noqa: E402

RATE = 16000
VOICES = ["Annie", "klatt4", "zac", "shelby", "linda", "edward", "steph", "Andy", "grandma",
          "Mike", "belinda", "david", "paul", "aunty"]


# Voices the phone model was trained on, for tests of how detections reach the host rather than
# of how well the model hears.
TRAIN_VOICES = ["m3", "f2", "m1"]
# More training voices, for the far "hey" and its crowd.
CROWD_VOICES = ["m7", "m2", "m4"]


def espeak(voice, text, work):
    import subprocess
    wav = os.path.join(work, "s.wav")
    subprocess.run(["espeak-ng", "-v", "en-us+" + voice, "-s", "160", "-p", "50", "-w", wav, text],
                   check=True, capture_output=True)
    return mix.trim(td.read_wav(wav))


def pcm(x):
    return (np.clip(x, -1, 1) * 32767).astype("<i2").tobytes()


def level(x):
    return x / (mix.active_rms(x) + 1e-9) * 10 ** (-26 / 20)


def in_train_voices(out, name, phrase, floor, work):
    """NAME.pcm: the phrase in each training voice, each followed by a question and a pause;
    NAME.txt: each phrase's start and end in seconds."""
    spans, pieces = [], [floor(1.0)]
    for voice in TRAIN_VOICES:
        at = sum(len(p) for p in pieces)
        kw = level(espeak(voice, phrase, work))
        spans.append((at / RATE, (at + len(kw)) / RATE))
        pieces += [kw, floor(0.2), level(espeak(voice, "what will the weather be like tomorrow",
                                                work)), floor(1.5)]
    with open(os.path.join(out, name + ".pcm"), "wb") as f:
        f.write(pcm(np.concatenate(pieces)))
    with open(os.path.join(out, name + ".txt"), "w") as f:
        f.writelines("%.3f %.3f\n" % span for span in spans)


def zeros(out, floor, work):
    """The zeros files: digital silence before a phrase, and between two."""
    def said(voice):
        x = level(espeak(voice, "hey veritalk", work))
        return x + floor(len(x) / RATE + 0.01)[:len(x)]

    def write(name, pieces, phrases):
        spans, at = [], 0
        for k, p in enumerate(pieces):
            if k in phrases:
                spans.append((at / RATE, (at + len(p)) / RATE))
            at += len(p)
        with open(os.path.join(out, name + ".pcm"), "wb") as f:
            f.write(pcm(np.concatenate(pieces)))
        with open(os.path.join(out, name + ".txt"), "w") as f:
            f.writelines("%.3f %.3f\n" % span for span in spans)

    silence = lambda s: np.zeros(int(s * RATE), dtype=np.float32)  # noqa: E731
    write("zeros_lead", [silence(1.0), said("m3"), floor(1.0)], {1})
    write("zeros_between", [floor(1.0), said("m3"), floor(0.4), silence(0.1), floor(0.4),
                            said("f2"), floor(1.0)], {1, 5})


def flite(voice, text, work):
    import subprocess
    wav = os.path.join(work, "f.wav")
    subprocess.run(["flite", "-voice", voice, "-t", text, "-o", wav], check=True,
                   capture_output=True)
    return mix.trim(td.read_wav(wav))


SCHWA_VOICES = ["kal", "kal16"]


def schwa_and_near_miss(out, floor, work):
    """The wake phrase said with a schwa, and the near miss whose phones are the same."""
    spans, pieces = [], [floor(1.0)]
    for voice in SCHWA_VOICES:
        at = sum(len(p) for p in pieces)
        kw = level(flite(voice, "hey veritalk", work))
        spans.append((at / RATE, (at + len(kw)) / RATE))
        pieces += [kw, floor(0.2), level(flite(voice, "what will the weather be like tomorrow",
                                               work)), floor(1.5)]
    with open(os.path.join(out, "hey_veritalk_schwa.pcm"), "wb") as f:
        f.write(pcm(np.concatenate(pieces)))
    with open(os.path.join(out, "hey_veritalk_schwa.txt"), "w") as f:
        f.writelines("%.3f %.3f\n" % span for span in spans)
    text = "hey Vera, talk to me"
    said = [espeak(v, text, work) for v in TRAIN_VOICES] + [flite(v, text, work)
                                                             for v in SCHWA_VOICES]
    pieces = [floor(1.0)]
    for x in said:
        pieces += [level(x), floor(1.5)]
    with open(os.path.join(out, "vera_talk.pcm"), "wb") as f:
        f.write(pcm(np.concatenate(pieces)))


def comma_and_far_hey(out, floor, rng, work):
    """The phrases said with a comma's pause, and a far "hey" before the name in a crowd."""
    for word, voices in (("veritalk", [("espeak", "m3"), ("espeak", "m1"), ("flite", "kal")]),
                         ("computer", [("espeak", "m3"), ("espeak", "f2"), ("espeak", "m1")])):
        spans, pieces = [], [floor(1.0)]
        for kind, voice in voices:
            say = espeak if kind == "espeak" else flite
            at = sum(len(p) for p in pieces)
            kw = level(say(voice, "hey, " + word, work))
            spans.append((at / RATE, (at + len(kw)) / RATE))
            pieces += [kw, floor(1.5)]
        with open(os.path.join(out, "comma_%s.pcm" % word), "wb") as f:
            f.write(pcm(np.concatenate(pieces)))
        with open(os.path.join(out, "comma_%s.txt" % word), "w") as f:
            f.writelines("%.3f %.3f\n" % span for span in spans)
    crowd = ["the weather was fine all week", "she opened the window and looked out",
             "we walked along the river", "a dog barked in the yard", "the train left on time",
             "he read the letter twice"]
    for word in ("veritalk", "computer"):
        pieces = [floor(1.0)]
        for a, b in (("m3", "f2"), ("f2", "m1"), ("m1", "m3"), ("m7", "m2"), ("m2", "m7")):
            pieces += [level(espeak(a, "hey", work)) * 10 ** (-16 / 20), floor(0.3),
                       level(espeak(b, word, work)), floor(1.5)]
        x = np.concatenate(pieces)
        b = np.zeros(len(x), np.float32)
        for voice, text in zip(("m1", "m3", "f2", "m4", "m7", "m2"), crowd):
            b += np.roll(np.resize(level(espeak(voice, text, work)), len(x)),
                         int(rng.integers(0, len(x))))
        x = x + b / (np.sqrt(np.mean(b ** 2)) + 1e-9) * 10 ** (-26 / 20) / 10 ** 0.5
        with open(os.path.join(out, "far_hey_%s.pcm" % word), "wb") as f:
            f.write(pcm(x))


def main(out):
    import tempfile
    os.makedirs(out, exist_ok=True)
    td.check_voices([("espeak", ("en-us", v)) for v in VOICES + TRAIN_VOICES + CROWD_VOICES] +
                    [("flite", v) for v in SCHWA_VOICES])
    rng = np.random.default_rng(47)
    floor = lambda s: (rng.standard_normal(int(s * RATE)) * 10 ** (-65 / 20)).astype(np.float32)  # noqa: E731,E501
    with tempfile.TemporaryDirectory() as work:
        kw = level(espeak("Annie", "hey veritalk", work))
        q = level(espeak("Annie", "what will the weather be like tomorrow", work))
        lead = floor(1.0)
        x = np.concatenate([lead, kw, floor(0.2), q, floor(1.5)])
        with open(os.path.join(out, "hey_veritalk.pcm"), "wb") as f:
            f.write(pcm(x))
        with open(os.path.join(out, "hey_veritalk.txt"), "w") as f:
            f.write("%.3f %.3f\n" % (len(lead) / RATE, (len(lead) + len(kw)) / RATE))
        with open(os.path.join(out, "question.pcm"), "wb") as f:
            f.write(pcm(np.concatenate([q, floor(0.5)])))
        in_train_voices(out, "hey_veritalk_train", "hey veritalk", floor, work)
        texts = mix.PLAIN + mix.NEAR["hey_computer"] + mix.NEAR["hey_veritalk"]
        pick = random.Random(47)
        pieces, total, k = [], 0.0, 0
        while total < 600.0:
            t = texts[k % len(texts)]
            if k >= len(texts):
                t = t + " and " + pick.choice(mix.PLAIN)
            y = level(espeak(VOICES[k % len(VOICES)], t, work))
            pieces += [y, floor(pick.uniform(0.6, 1.5))]
            total += (len(y) + len(pieces[-1])) / RATE
            k += 1
        with open(os.path.join(out, "no_wake.pcm"), "wb") as f:
            f.write(pcm(np.concatenate(pieces)))
        # Its own noise floor, so that the files above stay as they were.
        rng = np.random.default_rng(48)
        in_train_voices(out, "long_phrase", "hey computer turn the lights on", floor, work)
        rng = np.random.default_rng(49)
        zeros(out, floor, work)
        rng = np.random.default_rng(50)
        schwa_and_near_miss(out, floor, work)
        rng = np.random.default_rng(51)
        comma_and_far_hey(out, floor, np.random.default_rng(52), work)


if __name__ == "__main__":
    main(sys.argv[1])
