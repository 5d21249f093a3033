#!/usr/bin/env python3
"""Writes the held-out speech of the echo-canceller comparison: raw 16-bit little-endian mono
PCM at 16 kHz, made with evaluation voices only (never used to train or tune the mask).

  make_echo_bench_voices.py OUT_DIR

OUT_DIR/far_speech.pcm   far-end talkers (espeak-ng Annie, klatt4, zac, shelby, linda; flite slt)
OUT_DIR/near_speech.pcm  near-end talkers (espeak-ng edward, steph, Andy, grandma, Mike, belinda)
Sentences are joined with 0.3-0.7 s pauses (fixed seed). Deterministic for a given espeak-ng,
flite and sox.
"""
import os
import sys

import numpy as np

RATE = 16000
FAR = [
    ('espeak', 'en-us+Annie', 'Good morning. Here is the news at eight. The city council met last night '
     'to discuss the new bridge, and most members voted in favour of the plan.'),
    ('espeak', 'en+klatt4', 'Traffic is heavy on the ring road this morning, with delays of up to '
     'twenty minutes near the airport exit. Drivers should allow extra time.'),
    ('espeak', 'en-us+zac', 'In sports, the home team won their third game in a row, scoring twice '
     'in the second half after a slow start.'),
    ('flite', 'slt', 'Your package has left the warehouse and should arrive tomorrow between nine '
     'and twelve. You can change the delivery address in the app.'),
    ('espeak', 'en+shelby', 'The museum opens a new exhibition on Saturday, with paintings and '
     'photographs from the early years of the railway.'),
    ('espeak', 'en-us+linda', 'Remember to water the plants on the balcony, and please close the '
     'windows before you leave the house this afternoon.'),
]
NEAR = [
    ('espeak', 'en+edward', 'What time is my dentist appointment on Thursday?'),
    ('espeak', 'en-us+steph', 'Please set a timer for fifteen minutes and remind me to call my sister.'),
    ('espeak', 'en+Andy', 'How long will it take to drive to the station right now?'),
    ('espeak', 'en-us+grandma', 'Can you read me the last message from the school?'),
    ('espeak', 'en+Mike', 'Turn the living room lights off and lock the front door.'),
    ('espeak', 'en-us+belinda', 'Add milk, bread and two lemons to my shopping list.'),
]


def synth(engine, voice, text):
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, '..', 'tests', 'frontend_dsp'))
    import make_echo_scenes
    # 175 words a minute: espeak-ng's own default. An unknown voice fails.
    x = make_echo_scenes.tts(engine, voice, text, 175)
    # Each talker at the same speech level (RMS over the voiced part).
    active = np.abs(x) > 0.02 * np.abs(x).max()
    rms = np.sqrt(np.mean(x[active] ** 2)) if active.any() else 1.0
    return x * (3000.0 / rms)


def join(items, rng):
    parts = []
    for engine, voice, text in items:
        parts.append(synth(engine, voice, text))
        parts.append(np.zeros(int(RATE * rng.uniform(0.3, 0.7))))
    y = np.concatenate(parts)
    return np.clip(np.round(y), -32768, 32767).astype('<i2')


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(45)
    join(FAR, rng).tofile(os.path.join(out, 'far_speech.pcm'))
    join(NEAR, rng).tofile(os.path.join(out, 'near_speech.pcm'))


if __name__ == '__main__':
    main()
