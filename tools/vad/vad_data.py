#!/usr/bin/env python3
"""Material for the voice activity network: speech from every installed synthesiser voice,
sox and room variations, and the everyday noises a microphone hears, all made here.

Shared by the trainer (train_vad.py, training voices only) and the evaluation material
(make_vad_eval.py, the evaluation voices only). Every random choice comes from a seed.

Speech: espeak-ng (every language voice crossed with every variant), festival and flite
voices, 16 kHz. Variation: sox speed and pitch (together they move the formants), level,
synthetic reverberant rooms. Noises: music-like (chords, melodies, drums, tones, a band of
all three, piano), TV-like babble with a music bed, street, car, keyboard, kitchen, white and pink.
Labels: a 10 ms frame is speech when the clean, dry speech's energy over the front end's
25 ms window is within 35 dB of the utterance's loud frames (and above an absolute floor).
"""
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
from scipy import signal

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))
import synth_voices  # noqa: E402

RATE = 16000
HOP = 160
WIN = 400

# Never used for training or for choosing a setting.
EVAL_ESPEAK_VARIANTS = ('Annie', 'klatt4', 'zac', 'shelby', 'linda', 'edward', 'steph', 'Andy',
                        'grandma', 'Mike', 'belinda', 'david', 'paul', 'aunty')
# Near copies of evaluation variants, kept out of training too.
EVAL_NEAR_COPIES = ('edward2', 'steph2', 'steph3', 'AnxiousAndy')
EVAL_FESTIVAL = ('ked_diphone', 'cmu_us_slt_arctic_hts')
EVAL_FLITE = ('slt',)

ESPEAK_BASES = ('en-us', 'en-gb', 'en-gb-scotland', 'en-gb-x-rp', 'en-gb-x-gbclan',
                'en-gb-x-gbcwmd', 'en-029', 'en-us-nyc', 'de', 'fr-fr', 'es', 'it', 'nl', 'pl',
                'ru', 'pt-br', 'sv', 'hi', 'tr', 'cs', 'el', 'fi', 'hu', 'id')

TRAIN_SENTENCES = [
    'The quick brown fox jumps over the lazy dog.',
    'Please call me back when you get home tonight.',
    'The weather will be sunny with a light breeze.',
    'Turn left at the next corner and keep going.',
    'I would like two tickets for the evening show.',
    'Our meeting has been moved to Thursday morning.',
    'Can you tell me how far it is to the station?',
    'She bought fresh bread and cheese at the market.',
    'The train to the airport leaves every ten minutes.',
    'Remember to water the plants before you leave.',
    'My favourite colour has always been deep green.',
    'Set an alarm for half past six tomorrow.',
    'The children played football in the park all day.',
    'How many people live in this city now?',
    'Add milk, eggs and butter to the shopping list.',
    'The museum opens at nine and closes at five.',
    'Yes.', 'No, thanks.', 'Okay, stop.', 'Hello?', 'Next song, please.',
    'Seven orange boxes were stacked beside the door.',
    'A strange noise came from the attic last night.',
    'Winter holidays are the best time for skiing.',
    'The painter mixed yellow and blue on his board.',
    'Fresh coffee smells wonderful in the morning.',
    'Several students waited outside the classroom.',
    'They walked along the beach until sunset.',
    'Fix the broken window before the storm arrives.',
    'Is there a pharmacy open near here at this hour?',
    'Turn the volume down a little, it is too loud.',
    'Three hundred and forty two, plus eighteen.',
    'Mmm, let me think about that for a second.',
    'Book a table for four at eight o\'clock.',
    'Why does the sky look orange in the evening?',
    'Switch off the lights in the living room.',
]
EVAL_SENTENCES = [
    'What time does the library close on Sundays?',
    'He parked the blue car right outside the bakery.',
    'Could you play some quiet music in the kitchen?',
    'The river rose quickly after three days of rain.',
    'Send a message to my sister about the dinner.',
    'Nobody expected the concert to end so early.',
    'Where did I leave my keys this morning?',
    'Remind me to buy batteries on the way home.',
]


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def read_wav(path):
    with wave.open(path, 'rb') as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1 and w.getframerate() == RATE
        return np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(np.float64)


def write_wav(path, x):
    x = np.clip(np.round(x), -32768, 32767).astype('<i2')
    with wave.open(path, 'wb') as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(x.tobytes())


def espeak_variants():
    # The shared reader keeps a file name with a space whole ("Mr serious"), as the check does.
    return sorted(synth_voices.espeak_variants())


def training_espeak_variants():
    banned = {v.lower() for v in EVAL_ESPEAK_VARIANTS + EVAL_NEAR_COPIES}
    return [v for v in espeak_variants() if v.lower() not in banned]


def festival_voices():
    try:
        out = subprocess.run(['festival', '--pipe'], input='(print (voice.list))\n',
                             capture_output=True, text=True, timeout=120).stdout
    except (OSError, subprocess.SubprocessError):
        return []
    line = [l for l in out.splitlines() if l.startswith('(')]
    return sorted(line[-1].strip('()').split()) if line else []


def flite_voices():
    try:
        out = subprocess.run(['flite', '-lv'], capture_output=True, text=True).stdout
    except OSError:
        return []
    return sorted(out.split(':', 1)[1].split()) if ':' in out else []


UnknownVoice = synth_voices.UnknownVoice


def check_voice(engine, voice):
    """Raises UnknownVoice unless `engine` has `voice` (espeak-ng: "language" or
    "language+variant"): the synthesisers speak their default voice for an unknown name."""
    synth_voices.check_voice(engine, voice)


def _to_16k(src, dst, effects=()):
    run(['sox', src, '-r', str(RATE), '-b', '16', '-c', '1', dst] + list(effects))


def espeak(work, key, text, voice, speed, pitch):
    check_voice('espeak', voice)
    out = os.path.join(work, key + '.wav')
    if not os.path.exists(out):
        raw = out + '.raw.wav'
        run(['espeak-ng', '-v', voice, '-s', str(speed), '-p', str(pitch), '-w', raw, text])
        _to_16k(raw, out)
        os.remove(raw)
    return out


def festival_batch(work, voice, items):
    """items: (key, text) pairs, all spoken by one festival process."""
    check_voice('festival', voice)
    todo = [(k, t) for k, t in items if not os.path.exists(os.path.join(work, k + '.wav'))]
    if not todo:
        return
    lines = ['(voice_%s)' % voice]
    for k, t in todo:
        t = t.replace('\\', ' ').replace('"', ' ')
        lines.append('(utt.save.wave (utt.synth (Utterance Text "%s")) "%s")' % (
            t, os.path.join(work, k + '.fest.wav')))
    with tempfile.NamedTemporaryFile('w', suffix='.scm', delete=False) as f:
        f.write('\n'.join(lines) + '\n')
        script = f.name
    try:
        run(['festival', '-b', script], timeout=1800)
    except subprocess.SubprocessError:
        pass  # a voice that fails part way keeps what it said
    finally:
        os.remove(script)
    for k, _ in todo:
        src = os.path.join(work, k + '.fest.wav')
        if os.path.exists(src):
            _to_16k(src, os.path.join(work, k + '.wav'))
            os.remove(src)


def flite(work, key, text, voice):
    check_voice('flite', voice)
    out = os.path.join(work, key + '.wav')
    if not os.path.exists(out):
        raw = out + '.raw.wav'
        run(['flite', '-voice', voice, '-t', text, '-o', raw])
        _to_16k(raw, out)
        os.remove(raw)
    return out


def vary(src, dst, speed, cents):
    """sox speed (pitch and formants with it) and pitch (undoes or adds to the pitch only)."""
    if not os.path.exists(dst):
        eff = []
        if abs(speed - 1) > 1e-3:
            eff += ['speed', '%.3f' % speed]
        if cents:
            eff += ['pitch', str(int(cents))]
        eff += ['rate', str(RATE)]
        run(['sox', src, '-r', str(RATE), '-b', '16', '-c', '1', dst] + eff)
    return dst


def trim(x):
    """Cut leading and trailing near-silence a synthesiser leaves, keeping 20 ms."""
    e = frame_db(x)
    idx = np.nonzero(e > np.max(e) - 45)[0]
    if idx.size == 0:
        return x
    a = max(0, idx[0] * HOP - 320)
    b = min(len(x), idx[-1] * HOP + WIN + 320)
    return x[a:b]


def frame_db(x):
    """Energy in dB of each 10 ms frame's 25 ms window (the front end's framing)."""
    n = max(0, (len(x) - WIN) // HOP + 1)
    if n == 0:
        return np.zeros(0)
    idx = np.arange(WIN)[None, :] + HOP * np.arange(n)[:, None]
    w = x[idx]
    return 10 * np.log10(1e-6 + np.sum(w * w, axis=1))


def labels_of(clean, frames=None):
    """Speech frames of clean, dry speech: within 35 dB of the loud frames and above a floor."""
    e = frame_db(clean)
    if frames is not None:
        e = np.concatenate([e, np.full(max(0, frames - len(e)), -100.0)])[:frames]
    if e.size == 0:
        return np.zeros(0, dtype=np.uint8)
    loud = np.percentile(e, 95)
    return ((e > loud - 35) & (e > 10 * np.log10(WIN * 30.0 ** 2))).astype(np.uint8)


def active_rms(x):
    lab = labels_of(x)
    if lab.sum() == 0:
        return np.sqrt(np.mean(x * x)) + 1e-9
    e = frame_db(x)[lab == 1]
    return np.sqrt(np.mean(10 ** (e / 10)) / WIN) + 1e-9


# ---- rooms ----

def room_ir(rng):
    rt60 = rng.uniform(0.15, 0.9)
    n = int(rt60 * RATE)
    t = np.arange(n) / RATE
    tail = rng.normal(0, 1, n) * np.exp(-6.9 * t / rt60)
    b, a = signal.butter(1, rng.uniform(2500, 7000) / (RATE / 2))
    tail = signal.lfilter(b, a, tail)
    pre = int(rng.uniform(0.002, 0.02) * RATE)
    ir = np.zeros(n + pre)
    ir[0] = 1.0
    ir[pre:] += tail * rng.uniform(0.05, 0.4) / np.sqrt(np.sum(tail ** 2) + 1e-9) * 3
    return ir


def reverb(x, rng):
    y = signal.fftconvolve(x, room_ir(rng))[:len(x)]
    return y * (np.sqrt(np.mean(x * x)) / (np.sqrt(np.mean(y * y)) + 1e-9))


# ---- noises ----

def _env(n, a, d, r, rng):
    a, r = max(1, int(a)), max(1, int(r))
    e = np.ones(n)
    e[:min(a, n)] = np.linspace(0, 1, min(a, n))
    if n > a:
        e[a:] = np.exp(-np.arange(n - a) / max(1.0, d))
    e[max(0, n - r):] *= np.linspace(1, 0, min(r, n))
    return e


def _tone(f0, n, rng, harmonics=None, vibrato=0.0, inharm=0.0):
    t = np.arange(n) / RATE
    if harmonics is None:
        k = rng.integers(1, 12)
        harmonics = rng.uniform(0, 1, k) / (np.arange(1, k + 1) ** rng.uniform(0.5, 2))
    ph = 2 * np.pi * f0 * t
    if vibrato:
        ph += vibrato * np.sin(2 * np.pi * rng.uniform(4, 7) * t)
    y = np.zeros(n)
    for h, amp in enumerate(harmonics, 1):
        fh = f0 * h * (1 + inharm * h * h)
        if fh < RATE / 2 - 200:
            y += amp * np.sin(ph * h * (1 + inharm * h * h) + rng.uniform(0, 6.28))
    return y


def _note_hz(midi):
    return 440.0 * 2 ** ((midi - 69) / 12.0)


def music_chords(n, rng):
    y = np.zeros(n)
    pos = 0
    beat = int(RATE * 60 / rng.uniform(60, 140))
    harm = rng.uniform(0, 1, rng.integers(2, 10))
    while pos < n:
        ln = beat * int(rng.choice([2, 4, 8]))
        root = rng.integers(40, 64)
        shapes = ([4, 7], [3, 7], [4, 7, 11], [3, 7, 10], [5, 9], [7, 12])
        notes = [root] + [root + i for i in shapes[int(rng.integers(len(shapes)))]]
        seg = min(ln, n - pos)
        env = _env(seg, rng.uniform(0.005, 0.2) * RATE, rng.uniform(0.3, 3) * RATE,
                   0.05 * RATE, rng)
        for m in notes:
            y[pos:pos + seg] += _tone(_note_hz(m), seg, rng, harm, vibrato=rng.uniform(0, 0.003)) * env
        pos += ln
    return y


def music_melody(n, rng):
    y = np.zeros(n)
    pos = 0
    scale = np.array([0, 2, 4, 5, 7, 9, 11, 12, 14, 16])
    base = rng.integers(55, 76)
    k = int(rng.integers(1, 12))
    harm = rng.uniform(0.2, 1, k) / np.arange(1, k + 1) ** rng.uniform(0.5, 2)
    vib = rng.uniform(0, 0.02)
    legato = rng.uniform() < 0.5
    while pos < n:
        ln = int(rng.choice([0.12, 0.18, 0.25, 0.35, 0.5, 0.75]) * RATE)
        seg = min(ln, n - pos)
        m = base + int(rng.choice(scale)) - 7
        env = _env(seg, rng.uniform(0.003, 0.05) * RATE,
                   (seg if legato else rng.uniform(0.05, 0.5) * RATE), 0.01 * RATE, rng)
        y[pos:pos + seg] += _tone(_note_hz(m), seg, rng, harm, vibrato=vib * 20) * env
        pos += ln if rng.uniform() > 0.1 else ln + int(rng.uniform(0.05, 0.3) * RATE)
    return y


def drums(n, rng):
    y = np.zeros(n)
    beat = int(RATE * 60 / rng.uniform(70, 160) / 2)
    pattern = rng.integers(0, 2, (16, 3))
    pattern[0, 0] = 1
    i, pos = 0, 0
    while pos < n:
        step = pattern[i % 16]
        for kind in range(3):
            if step[kind]:
                ln = min(int((0.3, 0.2, 0.06)[kind] * RATE), n - pos)
                t = np.arange(ln) / RATE
                if kind == 0:  # kick: a falling sine
                    f = rng.uniform(45, 70) * (1 + 2 * np.exp(-t * 30))
                    s = np.sin(2 * np.pi * np.cumsum(f) / RATE) * np.exp(-t * rng.uniform(8, 20))
                elif kind == 1:  # snare: noise and a body tone
                    s = (rng.normal(0, 0.6, ln) + np.sin(2 * np.pi * 190 * t)) * np.exp(-t * 25)
                else:  # hat: high-passed noise
                    s = rng.normal(0, 0.4, ln)
                    s = signal.lfilter(*signal.butter(2, 6000 / (RATE / 2), 'high'), s) * np.exp(-t * 60)
                y[pos:pos + ln] += s * rng.uniform(0.6, 1.0)
        pos += beat
        i += 1
    return y


def tones(n, rng):
    y = np.zeros(n)
    pos = 0
    while pos < n:
        ln = min(int(rng.uniform(0.05, 1.5) * RATE), n - pos)
        f = rng.uniform(300, 3500)
        s = np.sin(2 * np.pi * f * np.arange(ln) / RATE)
        if rng.uniform() < 0.4:  # two-tone signals
            s += np.sin(2 * np.pi * rng.uniform(300, 3500) * np.arange(ln) / RATE)
        y[pos:pos + ln] += s * _env(ln, 80, 1e9, 80, rng)
        pos += ln + int(rng.uniform(0.05, 1.0) * RATE)
    return y


def piano(n, rng):
    """Struck-string chords and a melody over them: sharp attacks, exponential decays,
    harmonics falling as 1 / h^a, at 70-150 beats a minute."""
    y = np.zeros(n)
    beat = int(RATE * 60 / rng.uniform(70, 150))
    a = rng.uniform(1.0, 2.5)
    harm = 1.0 / np.arange(1, int(rng.integers(4, 12)) + 1) ** a
    scale = np.array([0, 2, 4, 5, 7, 9, 11])
    root = int(rng.integers(40, 60))
    top = root + int(rng.integers(12, 30))
    step = rng.choice([1, 2])
    pos, bar = 0, 0
    while pos < n:
        ln = min(4 * beat, n - pos)
        r = root + int(scale[int(rng.integers(7))])
        for m in (r, r + 4 - int(rng.integers(2)), r + 7):
            t = np.arange(ln) / RATE
            y[pos:pos + ln] += _tone(_note_hz(m), ln, rng, harm) * np.exp(-t * rng.uniform(0.8, 3)) \
                * np.minimum(1, t * 300)
        for k in range(0, 4 * step):
            at = pos + k * beat // step
            if at >= n or rng.uniform() < 0.15:
                continue
            nl = min(beat // step * int(rng.choice([1, 1, 2])), n - at)
            t = np.arange(nl) / RATE
            m = top + int(scale[int(rng.integers(7))]) + 12 * int(rng.integers(-1, 1))
            y[at:at + nl] += 0.8 * _tone(_note_hz(m), nl, rng, harm) * np.exp(-t * rng.uniform(2, 6)) \
                * np.minimum(1, t * 300)
        pos += 4 * beat
        bar += 1
    return y


def band(n, rng):
    return (music_chords(n, rng) * rng.uniform(0.3, 1) + music_melody(n, rng) * rng.uniform(0.3, 1)
            + drums(n, rng) * rng.uniform(0, 1))


def _lp(x, hz, order=2):
    return signal.lfilter(*signal.butter(order, hz / (RATE / 2)), x)


def _hp(x, hz, order=2):
    return signal.lfilter(*signal.butter(order, hz / (RATE / 2), 'high'), x)


def _formants(x, vowel):
    """A sung vowel: two-pole resonators at the vowel's formants, in parallel."""
    y = np.zeros(len(x))
    for f, bw in vowel:
        r = np.exp(-np.pi * bw / RATE)
        y += signal.lfilter([1 - r], [1, -2 * r * np.cos(2 * np.pi * f / RATE), r * r], x)
    return y


def _held_part(n, rng, inst, lo, hi, chord):
    """One instrument holding notes of 0.4-4 s (chords when `chord`), legato, with its own
    attack, vibrato and harmonics."""
    y = np.zeros(n)
    if inst == 'strings':  # bowed: bright, slow attack, vibrato
        harm = 1.0 / np.arange(1, int(rng.integers(20, 40)) + 1) ** rng.uniform(0.9, 1.5)
        attack, depth = rng.uniform(0.06, 0.4), rng.uniform(0.003, 0.012)
    elif inst == 'organ':  # steady drawbars, no vibrato
        harm = np.zeros(16)
        for h in (1, 2, 3, 4, 6, 8, 10, 12, 16):
            harm[h - 1] = rng.uniform(0, 1) if rng.uniform() < 0.7 else 0.0
        harm[0] = 1.0
        attack, depth = rng.uniform(0.01, 0.06), 0.0
    elif inst == 'brass':  # bright, swelling
        harm = 1.0 / np.arange(1, int(rng.integers(12, 30)) + 1) ** rng.uniform(0.7, 1.2)
        attack, depth = rng.uniform(0.04, 0.2), rng.uniform(0, 0.006)
    else:  # a choir's held vowel
        harm = 1.0 / np.arange(1, 30)
        attack, depth = rng.uniform(0.1, 0.5), rng.uniform(0.004, 0.015)
    vowels = (((700, 110), (1200, 120), (2600, 160)), ((450, 80), (800, 90), (2800, 150)),
              ((300, 60), (2300, 110), (3000, 160)), ((500, 80), (1700, 100), (2500, 140)))
    vowel = vowels[int(rng.integers(len(vowels)))]
    shapes = ([0, 4, 7], [0, 3, 7], [0, 4, 7, 11], [0, 3, 7, 10], [0, 5, 7], [0, 7, 12])
    pos = 0
    while pos < n:
        ln = int(rng.uniform(0.4, 4.0) * RATE)
        seg = min(ln + int(0.1 * RATE), n - pos)  # notes overlap a little: legato
        root = int(rng.integers(lo, hi))
        notes = [root + i for i in shapes[int(rng.integers(len(shapes)))]] if chord else [root]
        env = np.minimum(1, np.arange(seg) / (attack * RATE)) * np.minimum(
            1, (seg - np.arange(seg)) / (0.1 * RATE))
        if inst == 'brass':
            env *= 1 + rng.uniform(0, 0.5) * np.arange(seg) / seg  # a swell
        for m in notes:
            f0 = _note_hz(m)
            tone = _tone(f0, seg, rng, harm, vibrato=depth * f0 / 5.5)
            if inst == 'voice':
                tone = _formants(tone, vowel)
            y[pos:pos + seg] += tone * env * rng.uniform(0.6, 1.0)
        pos += ln
    if inst == 'strings':  # bow noise under the tone
        y += _lp(rng.normal(0, 1, n), 3000) * np.sqrt(np.mean(y * y)) * rng.uniform(0.01, 0.05)
    if inst == 'organ' and rng.uniform() < 0.5:  # tremulant
        y *= 1 + rng.uniform(0.05, 0.2) * np.sin(2 * np.pi * rng.uniform(5, 7) * np.arange(n) / RATE)
    return y / (np.sqrt(np.mean(y * y)) + 1e-9)


# Parts and how often each is drawn. A choir's held vowel (('voice', 0.15) added) taught the
# network to refuse voiced frames under music: fewer utterances started in every noise.
HELD_PARTS = (('strings', 0.35), ('organ', 0.25), ('brass', 0.25))


def sustained(n, rng):
    """Music that holds a pitch, which speech never does for long: one to three parts of bowed
    strings, organ or brass (HELD_PARTS), chords below and a legato line above, half of it in a
    reverberant hall. Not one of NOISE_KINDS, so scenes drawn from those are as
    before; the trainer adds these scenes on request (--sustained-hours)."""
    y = np.zeros(n)
    insts, shares = zip(*HELD_PARTS)
    parts = int(rng.integers(1, 4))
    for i in range(parts):
        inst = insts[int(rng.choice(len(insts), p=np.array(shares) / sum(shares)))]
        chord = i == 0 or rng.uniform() < 0.3
        lo, hi = (40, 60) if chord else (55, 80)
        y += _held_part(n, rng, inst, lo, hi, chord) * rng.uniform(0.4, 1.0)
    if rng.uniform() < 0.5:
        y = reverb(y, rng)
    return y


def pink(n, rng):
    w = rng.normal(0, 1, n)
    b = [0.049922035, -0.095993537, 0.050612699, -0.004408786]
    a = [1, -2.494956002, 2.017265875, -0.522189400]
    return signal.lfilter(b, a, w)


def brown(n, rng):
    return _hp(np.cumsum(rng.normal(0, 1, n)), 20, 1)


def car(n, rng):
    t = np.arange(n) / RATE
    rumble = _lp(brown(n, rng), rng.uniform(120, 400))
    f = rng.uniform(25, 60) * (1 + 0.1 * np.sin(2 * np.pi * rng.uniform(0.02, 0.2) * t))
    ph = 2 * np.pi * np.cumsum(f) / RATE
    engine = sum(np.sin(k * ph) / k for k in range(1, 6))
    road = _lp(rng.normal(0, 1, n), rng.uniform(600, 1500)) * 0.3
    x = rumble / np.std(rumble) + engine * rng.uniform(0.1, 0.6) + road
    return x


def street(n, rng):
    x = _lp(pink(n, rng), 3000) * 0.5
    t = np.arange(n) / RATE
    pos = 0
    while pos < n:  # passing cars
        ln = min(int(rng.uniform(2, 6) * RATE), n - pos)
        e = np.hanning(ln) ** 2
        x[pos:pos + ln] += _lp(rng.normal(0, 1, ln), rng.uniform(400, 2000)) * e * rng.uniform(0.5, 3)
        pos += int(rng.uniform(1, 8) * RATE)
    pos = int(rng.uniform(0, 3) * RATE)
    while pos < n:  # steps and clicks
        ln = min(int(0.03 * RATE), n - pos)
        x[pos:pos + ln] += rng.normal(0, 1, ln) * np.exp(-np.arange(ln) / 60.0) * rng.uniform(0.5, 4)
        pos += int(rng.uniform(0.3, 2.0) * RATE)
    if rng.uniform() < 0.7:  # a horn or a siren
        a = int(rng.uniform(0, max(1, n - RATE)))
        ln = min(int(rng.uniform(0.3, 2.5) * RATE), n - a)
        f0 = rng.uniform(300, 700) * (1 + 0.2 * np.sin(2 * np.pi * 0.5 * t[:ln]) * (rng.uniform() < 0.5))
        ph = 2 * np.pi * np.cumsum(f0) / RATE
        x[a:a + ln] += sum(np.sin(k * ph) / k for k in range(1, 8)) * rng.uniform(0.3, 1.5)
    return x


def keyboard(n, rng):
    x = rng.normal(0, 0.01, n)
    pos = 0
    while pos < n:
        ln = min(int(0.04 * RATE), n - pos)
        t = np.arange(ln) / RATE
        click = rng.normal(0, 1, ln) * np.exp(-t * rng.uniform(150, 400))
        click += np.sin(2 * np.pi * rng.uniform(1500, 5000) * t) * np.exp(-t * 300) * 0.5
        x[pos:pos + ln] += click * rng.uniform(0.3, 1.0)
        gap = rng.uniform(0.06, 0.3) if rng.uniform() > 0.08 else rng.uniform(0.5, 2.0)
        pos += int(gap * RATE)
    return _hp(x, 200)


def kitchen(n, rng):
    t = np.arange(n) / RATE
    x = np.sin(2 * np.pi * 50 * t) * 0.05 + np.sin(2 * np.pi * 100 * t) * 0.03
    if rng.uniform() < 0.6:  # running water
        a = int(rng.uniform(0, n / 2))
        ln = min(int(rng.uniform(2, 8) * RATE), n - a)
        w = _hp(rng.normal(0, 1, ln), 800) * (1 + 0.3 * rng.normal(0, 1, ln).cumsum() / np.sqrt(ln))
        x[a:a + ln] += w * rng.uniform(0.2, 0.8)
    pos = int(rng.uniform(0, 1) * RATE)
    while pos < n:  # clatter: inharmonic ringing
        ln = min(int(rng.uniform(0.1, 0.6) * RATE), n - pos)
        tt = np.arange(ln) / RATE
        s = sum(np.sin(2 * np.pi * rng.uniform(500, 6000) * tt) * np.exp(-tt * rng.uniform(10, 60))
                for _ in range(int(rng.integers(2, 6))))
        x[pos:pos + ln] += s * rng.uniform(0.2, 1.0)
        pos += int(rng.uniform(0.2, 3.0) * RATE)
    if rng.uniform() < 0.5:  # an appliance beeping
        a = int(rng.uniform(0, max(1, n - RATE)))
        f = rng.uniform(1000, 4000)
        for k in range(int(rng.integers(1, 5))):
            b0 = a + k * int(0.4 * RATE)
            ln = min(int(0.2 * RATE), n - b0)
            if ln > 0:
                x[b0:b0 + ln] += np.sin(2 * np.pi * f * np.arange(ln) / RATE) * 0.5
    return x


class Babble:
    """Talkers from a pool of clean utterances, summed (a TV-like variant adds a music bed and
    a band limit)."""

    def __init__(self, pool):
        self.pool = pool

    def __call__(self, n, rng, talkers=None, tv=False):
        talkers = talkers or int(rng.integers(4, 11))
        y = np.zeros(n)
        for _ in range(talkers):
            s = []
            total = 0
            while total < n + RATE:
                u = self.pool[int(rng.integers(len(self.pool)))]
                s.append(u / active_rms(u))
                s.append(np.zeros(int(rng.uniform(0.05, 0.5) * RATE)))
                total += len(u) + len(s[-1])
            s = np.concatenate(s)
            a = int(rng.integers(0, len(s) - n))
            y += s[a:a + n] * rng.uniform(0.5, 1.0)
        if tv:
            y = _hp(_lp(y, rng.uniform(3000, 6000)), 150)
            y /= np.std(y) + 1e-9
            y += band(n, rng) * rng.uniform(0.0, 0.5) / 3
        return y


NOISE_KINDS = ('white', 'pink', 'brown', 'chords', 'melody', 'drums', 'tones', 'band', 'piano',
               'babble', 'tv', 'street', 'car', 'keyboard', 'kitchen')


def make_noise(kind, n, rng, babble=None, talkers=None):
    if kind == 'white':
        x = rng.normal(0, 1, n)
    elif kind == 'pink':
        x = pink(n, rng)
    elif kind == 'brown':
        x = brown(n, rng)
    elif kind == 'chords':
        x = music_chords(n, rng)
    elif kind == 'melody':
        x = music_melody(n, rng)
    elif kind == 'drums':
        x = drums(n, rng)
    elif kind == 'tones':
        x = tones(n, rng)
    elif kind == 'band':
        x = band(n, rng)
    elif kind == 'piano':
        x = piano(n, rng)
    elif kind == 'babble':
        x = babble(n, rng, talkers)
    elif kind == 'tv':
        x = babble(n, rng, talkers, tv=True)
    elif kind == 'street':
        x = street(n, rng)
    elif kind == 'car':
        x = car(n, rng)
    elif kind == 'keyboard':
        x = keyboard(n, rng)
    elif kind == 'sustained':
        x = sustained(n, rng)
    else:
        x = kitchen(n, rng)
    x = np.nan_to_num(x)
    return x / (np.sqrt(np.mean(x * x)) + 1e-9)
