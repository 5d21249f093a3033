#!/usr/bin/env python3
"""Writes the audio of the tone-keyword detection benchmark into OUT_DIR: 60 s of espeak-ng
speech with the keyword test kit's tone keyword (tone a then tone b, 0.6 s) in the pause after
every sentence, then sox pink noise added at several SNRs.

  mix_clean.pcm, mix_20.pcm, mix_10.pcm, mix_5.pcm   16 kHz 16-bit mono PCM without header
  keywords.txt                                       per keyword: onset and end, in seconds

The speech is scaled to the tones' RMS (the keyword as loud as the talk around it). The SNR is
that of the whole clean track (speech, tones and pauses) against the noise. Every track has the
kit's near-silence floor (sox white noise at 0.0005) under it, as the kit's own utterances do.
Deterministic: espeak-ng's output is fixed for a text and voice, sox makes its noise with -R.

usage: make_kws_tone_mix.py AB_PCM OUT_DIR
  AB_PCM: the kit's rec/tone/utt/ab.pcm (0.5 s near-silence, tone a 0.3 s, tone b 0.3 s, 0.5 s)
"""
import os
import subprocess
import sys

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import synth_voices  # noqa: E402

RATE = 16000
SECONDS = 60
SNRS = [("clean", None), ("40", 40.0), ("30", 30.0), ("20", 20.0), ("10", 10.0), ("5", 5.0)]
KEYWORD = (int(0.5 * RATE), int(1.1 * RATE))  # tone a's onset to tone b's end in ab.pcm
PAUSE = 0.4  # seconds of pause before and after each keyword
SENTENCES = [
    "What time does the library close on Sundays?",
    "He parked the blue car right outside the bakery.",
    "Could you play some quiet music in the kitchen?",
    "The meeting was moved to Thursday afternoon.",
    "She bought apples, bread and a bottle of milk.",
    "Turn left at the second traffic light, then go straight.",
    "My brother plays the violin in a small orchestra.",
    "It has been raining in the mountains since Monday.",
    "Please remind me to water the plants tomorrow.",
    "The train to the airport leaves every twenty minutes.",
    "We watched an old film about a lighthouse keeper.",
    "How many spoons of sugar do you take in your tea?",
]
VOICES = [("en-us", 165, 50), ("en", 150, 40), ("en-us+f3", 175, 60)]


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def read_raw(path):
    return np.fromfile(path, dtype="<i2").astype(np.float64)


def speak(work, i, text):
    voice, speed, pitch = VOICES[i % len(VOICES)]
    wav = os.path.join(work, "s%02d.wav" % i)
    raw = os.path.join(work, "s%02d.raw" % i)
    run(["espeak-ng", "-v", voice, "-s", str(speed), "-p", str(pitch), "-w", wav, text])
    run(["sox", wav, "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed", "-t", "raw", raw])
    return read_raw(raw)


def sox_noise(work, name, synth):
    raw = os.path.join(work, name + ".raw")
    run(["sox", "-R", "-n", "-r", str(RATE), "-b", "16", "-c", "1", "-e", "signed", "-t", "raw",
         raw, "synth", str(SECONDS)] + synth)
    return read_raw(raw)[:SECONDS * RATE]


def rms(x):
    return float(np.sqrt(np.mean(x * x)))


def write_pcm(path, x):
    np.clip(np.round(x), -32768, 32767).astype("<i2").tofile(path)


def main(argv):
    if len(argv) != 3:
        sys.stderr.write(__doc__)
        return 2
    ab_path, out = argv[1], argv[2]
    synth_voices.check_voices([("espeak", v) for v, _, _ in VOICES])
    work = os.path.join(out, "work")
    os.makedirs(work, exist_ok=True)
    keyword = read_raw(ab_path)[KEYWORD[0]:KEYWORD[1]]
    level = rms(keyword)
    total = SECONDS * RATE
    pause = np.zeros(int(PAUSE * RATE))
    track = np.zeros(0)
    spans = []
    i = 0
    while True:
        s = speak(work, i, SENTENCES[i % len(SENTENCES)])
        s *= level / rms(s)
        if track.size + s.size + 2 * pause.size + keyword.size > total:
            track = np.concatenate([track, s])[:total]
            break
        track = np.concatenate([track, s, pause])
        spans.append((track.size / RATE, (track.size + keyword.size) / RATE))
        track = np.concatenate([track, keyword, pause])
        i += 1
    track = np.concatenate([track, np.zeros(total - track.size)])
    track += sox_noise(work, "floor", ["whitenoise", "vol", "0.0005"])
    pink = sox_noise(work, "pink", ["pinknoise", "vol", "0.5"])
    clean_rms = rms(track)
    for name, snr in SNRS:
        mix = track if snr is None else track + pink * (clean_rms / 10 ** (snr / 20.0) / rms(pink))
        write_pcm(os.path.join(out, "mix_%s.pcm" % name), mix)
    with open(os.path.join(out, "keywords.txt"), "w") as f:
        f.write("".join("%.4f %.4f\n" % s for s in spans))
    print("tone keyword mix: %d keywords in %d s of speech, %d sentences" %
          (len(spans), SECONDS, i + 1))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
