#!/usr/bin/env python3
"""Trains the residual-echo mask of the echo-cancellation pipeline and writes it as QspOpt
models: float (kinds 7/10) and int8 (kinds 6/9, "mindaes.bin").

    train_aes.py OUT_DIR --harness PATH [--heldout DIR] [--jobs N] [--seed S]
    train_aes.py check-voices      fails when a voice of its lists does not exist
    train_aes.py features OUT.f32 --channels C [--dither] [--delta-win W --delta-order O]
                 IN.pcm...        numpy copy of the NN-mask filter bank (for the tests)

Scenes of real rooms (make_echo_scenes.py's helpers): far ends of speech from espeak-ng, flite
and festival training voices or music-like signals (chords, melodies, tones), played by a
band-limited, softly clipping loudspeaker into a room of RT60 0.2-0.8 s and a direct-to-
reverberant ratio of 0-6 dB at a bulk delay of 10-400 ms, the echo path changing within most
scenes; a near-end talker through the same room; microphone noise of -75 to -55 dBFS. Each
scene runs through the linear echo harness with the engine's default settings; the mask sees
three channels, 20 ms hops, 40 ms windows:
  0  the harness output (echo-cancelled microphone, 320 samples late),
  1  the reference as the delay estimator left it, two blocks (320 samples) late,
  2  the raw microphone, two blocks late,
as 3 x 80 log-mel features (this file's numpy copy of the filter bank). Target: the ideal
ratio mask of the near-end part of channel 0 (the near end 320 samples late) over all of it, on
the mask step's own analysis frames (Hamming 640, hop 320). Model: 240 -> 128 ReLU -> 321
sigmoid, no look-ahead, fitted in numpy by mini-batch Adam (fixed seeds, one BLAS thread), exported with s = mask and n = 1 - mask (642 outputs). The betas go in the file's tail.
"""
import argparse
import math
import os
import sys

# The reference BLAS underneath: the same bytes on every run and every machine.
from reference_blas import use_reference_blas  # noqa: E402
use_reference_blas()

import numpy as np  # noqa: E402
from scipy.signal import fftconvolve  # noqa: E402

RATE = 16000


# ---- the NN-mask filter bank in numpy ----

def mel(f):
    return 1127.0 * np.log(1.0 + np.asarray(f, dtype=np.float64) / 700.0)


def mel_weights(rate, n_fft, bands, low):
    """(bands, n_fft // 2 + 1) float32 weights as the C filter bank builds them."""
    lo, hi = mel(low), mel(rate / 2.0)
    step = (hi - lo) / (bands + 1)
    m = mel(np.arange(n_fft // 2) * rate / n_fft)
    w = np.zeros((bands, n_fft // 2 + 1), dtype=np.float32)
    for j in range(bands):
        edge, centre, top = lo + j * step, lo + (j + 1) * step, lo + (j + 2) * step
        inside = (m > edge) & (m < top)
        up = np.where(m <= centre, (m - edge) / step, (top - m) / step)
        w[j, :n_fft // 2] = np.where(inside, up, 0.0).astype(np.float32)
    return w


def hamming(n):
    return (0.54 - 0.46 * np.cos(2.0 * math.pi * np.arange(n) / (n - 1))).astype(np.float32)


def dither_values(count, state=17):
    """The filter bank's Gaussian dither sequence (same generator and arithmetic)."""
    out = np.empty(count, dtype=np.float64)
    x = state
    for i in range(count):
        x = (x * 214013 + 2531011) & 0xffffffff
        u1 = (((x >> 16) & 0x7fff) + 1) / 32769.0
        x = (x * 214013 + 2531011) & 0xffffffff
        u2 = (((x >> 16) & 0x7fff) + 1) / 32769.0
        out[i] = math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)
    return out


def deltas(feat, order, window):
    """Static frames followed by `order` cascaded regression deltas; frames before the first
    repeat it; output frame t is aligned to input frame t (it needs order * K later frames)."""
    K = (window - 1) // 2
    denom = 2.0 * sum(i * i for i in range(1, K + 1))
    T = feat.shape[0]
    pad = order * K
    levels = [np.concatenate([np.repeat(feat[:1], pad, axis=0), feat])]
    for _ in range(order):
        c = levels[-1]
        d = np.zeros_like(c)
        for t in range(K, len(c) - K):
            d[t] = sum(i * (c[t + i] - c[t - i]) for i in range(1, K + 1)) / denom
        levels.append(d)
    # Valid output frames: those with order * K later frames.
    out = []
    for t in range(T - order * K):
        out.append(np.concatenate([lv[t + pad] for lv in levels]))
    return np.array(out).reshape(-1, feat.shape[1] * (order + 1))


def logmel(x, rate=RATE, win_ms=40, hop_ms=20, bands=80, low=20, preemph=0.97, floor=1.1921e-7,
           dither=False, delta_win=0, delta_order=0):
    """x: (channels, samples) int16. Features of every hop that gives some, as the C filter
    bank does: frames f = 0, 1, ... over samples [f H, f H + W), channels concatenated."""
    x = np.asarray(x, dtype=np.float64)
    C, n = x.shape
    W, H = win_ms * rate // 1000, hop_ms * rate // 1000
    N = 1
    while N < W:
        N *= 2
    frames = (n - W) // H + 1 if n >= W else 0
    idx = np.arange(frames)[:, None] * H + np.arange(W)[None, :]
    win = hamming(W).astype(np.float64)
    weights = mel_weights(rate, N, bands, low).astype(np.float64)
    feats = np.zeros((frames, C, bands))
    d = dither_values(frames * C * W).reshape(frames, C, W) if dither else None
    for c in range(C):
        fr = x[c][idx]
        if dither:
            fr = (fr + d[:, c, :]).astype(np.float32).astype(np.float64)
        fr = fr - fr.mean(axis=1, keepdims=True)
        y = fr.copy()
        y[:, 1:] = fr[:, 1:] - preemph * fr[:, :-1]
        y[:, 0] = fr[:, 0] * (1.0 - preemph)
        spec = np.fft.rfft(y * win, N, axis=1)
        power = spec.real ** 2 + spec.imag ** 2
        feats[:, c, :] = np.log(np.maximum(power @ weights.T, floor))
    feats = feats.reshape(frames, C * bands)
    if delta_win > 0 and delta_order > 0:
        feats = deltas(feats, delta_order, delta_win)
    return feats


def analysis_frames(x, W=640, H=320):
    """Hamming-windowed 640-point spectra of the mask step's frames [f H, f H + W)."""
    x = np.asarray(x, dtype=np.float64)
    frames = (len(x) - W) // H + 1
    idx = np.arange(frames)[:, None] * H + np.arange(W)[None, :]
    return np.fft.rfft(x[idx] * hamming(W).astype(np.float64), axis=1)


# ---- scenes ----

FAR_TEXTS = [
    'The weather today will be mostly sunny with a light breeze from the west.',
    'Temperatures will rise to twenty two degrees in the afternoon and fall again at night.',
    'Here is the news. The city council approved the new budget for schools and parks.',
    'Your flight to Berlin departs at seven fifteen from gate twenty three.',
    'I found three restaurants nearby. The closest one serves Italian food until midnight.',
    'The recipe calls for two cups of flour, one egg and a pinch of salt.',
    'Traffic on the main road is heavy, so the trip will take about forty minutes.',
    'The museum opens at nine and the guided tour starts every hour on the hour.',
    'Playing your favourite playlist now, starting with a song from nineteen eighty five.',
    'Remember to water the plants and to take the rubbish out before Thursday.',
    'The train to the coast has been delayed by ten minutes because of a signal fault.',
    'Stock markets closed higher today after a quiet week of trading.',
    'A light jacket should be enough, although rain may arrive late in the evening.',
    'The library will be closed on Monday for the public holiday.',
    'Your package was delivered to the front door at half past two.',
    'The match ended in a draw after a late goal in the final minute.',
]
NEAR_TEXTS = [
    'Could you please turn the music down a little?',
    'What time does the pharmacy open tomorrow morning?',
    'Set an alarm for six thirty and remind me to call my sister.',
    'How long will it take to drive to the airport right now?',
    'Add milk, bread and coffee to my shopping list.',
    'Stop. That is not what I asked for.',
    'Tell me a joke about penguins.',
    'Send a message to Tom saying I will be ten minutes late.',
    'Is it going to snow this weekend in the mountains?',
    'Play something relaxing, maybe some piano music.',
    'Which movies are showing at the cinema tonight?',
    'Turn off the lights in the kitchen and lock the back door.',
    'How many grams are there in one pound?',
    'Read me the latest headlines, please.',
    'Cancel my meeting at four and move it to Friday.',
    'What is the capital of Australia?',
]
HELD_FAR_TEXTS = [
    'Good evening. The forecast for tomorrow shows scattered showers across the north.',
    'The concert has been moved to the larger hall because so many tickets were sold.',
    'Your bank transfer has been completed and the receipt was sent by email.',
]
HELD_NEAR_TEXTS = [
    'Wait a moment, can you repeat the last part?',
    'Where is the nearest petrol station that is still open?',
    'Please book a table for four people on Saturday night.',
]
# Training voices of three engines (none of the voices kept for evaluation). espeak-ng looks a
# variant up by its file's name ("adam", not the "Adam" its list shows) and speaks the base voice
# for a name it does not find, so every name is checked before synthesis.
FAR_VOICES = [('espeak', 'en-us+adam'), ('flite', 'kal'), ('espeak', 'en+Alex'),
              ('festival', 'kal_diphone'), ('espeak', 'en-us+caleb'), ('flite', 'awb'),
              ('espeak', 'en+m3'), ('flite', 'rms'), ('espeak', 'en-us+Gene'),
              ('espeak', 'en+klatt2'), ('espeak', 'en-us+f2'), ('espeak', 'en+quincy')]
NEAR_VOICES = [('espeak', 'en+Alicia'), ('flite', 'rms'), ('espeak', 'en-us+benjamin'),
               ('festival', 'kal_diphone'), ('espeak', 'en+f3'), ('flite', 'awb'),
               ('espeak', 'en-us+m2'), ('espeak', 'en+travis'), ('flite', 'kal'),
               ('espeak', 'en-us+klatt3'), ('espeak', 'en+f5'), ('espeak', 'en-us+victor')]
HELD_FAR_VOICES = [('espeak', 'en-gb-x-gbcwmd+m6'), ('espeak', 'en-us+f1')]
HELD_NEAR_VOICES = [('espeak', 'en-us-nyc+f3'), ('espeak', 'en-gb+m1')]
# Scene kinds of the training set (count each) and of the held-out set (name, kind, bulk
# delay, RT60 ms; far ends of speech). Kinds: 'echo' far end alone; 'double' near-end talk over the far end;
# 'mixed' double talk, then the far end stops and the near end talks alone; 'near' near end
# alone. Echo paths change within most scenes.
TRAIN_SCENES = [('echo', 10), ('double', 14), ('mixed', 8), ('near', 4)]
HELD_SCENES = [('echo_only_a', 'echo', 2000, 300), ('echo_only_b', 'echo', 3200, 600),
               ('near_only', 'near', 1600, 400), ('double_talk', 'double', 2400, 500)]
SCENE_SECONDS = 16
TRAIN_SEED = 3000
HELD_SEED = 9000
# Over-suppressing a bin the near end dominates costs this many times more than leaving echo.
NEAR_LOSS_WEIGHT = 6.0


def scene_tools():
    """The linear echo harness's scene helpers (espeak-ng speech, echo paths)."""
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, os.path.join(here, '..', '..', 'tests', 'frontend_dsp'))
    import make_echo_scenes
    return make_echo_scenes


def utterances(tools, texts, voices, seed):
    rng = np.random.default_rng(seed)
    out = []
    for i, text in enumerate(texts):
        engine, voice = voices[i % len(voices)]
        x = tools.tts(engine, voice, text, int(rng.integers(140, 185)))
        out.append(x / (np.sqrt(np.mean(x ** 2)) + 1e-9))  # unit RMS
    return out


def place(rng, pool, n, start, gap, count=None):
    """Utterances from the pool one after another from `start`, until n or `count` of them."""
    x = np.zeros(n)
    at, k = start, 0
    while at < n and (count is None or k < count):
        u = pool[int(rng.integers(len(pool)))]
        end = min(n, at + len(u))
        x[at:end] = u[:end - at]
        at = end + int(rng.integers(gap[0], gap[1]))
        k += 1
    return x


def db(v):
    return 10.0 ** (v / 20.0)


def active_rms(x):
    """RMS over the 20 ms frames within 40 dB of the loudest one."""
    f = x[:len(x) // 320 * 320].reshape(-1, 320)
    e = np.mean(f ** 2, axis=1)
    return math.sqrt(np.mean(e[e > e.max() * 1e-4])) if e.max() > 0 else 1.0


def through_room(tools, rng, x, rt60, bulk, drr, gain, change=None):
    """x through a room; with `change`, the path changes there (someone moved)."""
    if not x.any():
        return np.zeros_like(x)
    n = len(x)
    y = fftconvolve(x, tools.room_ir(rng, rt60, drr, bulk, gain))[:n]
    if change is not None:
        bulk2 = bulk + int(rng.integers(0, 33))
        drr2 = float(np.clip(drr + rng.uniform(-2.0, 2.0), 0.0, 6.0))
        y2 = fftconvolve(x, tools.room_ir(rng, rt60, drr2, bulk2,
                                          gain * rng.uniform(0.6, 1.4)))[:n]
        y[change:] = y2[change:]
    return y


def make_scene(tools, rng, kind, far_pool, near_pool, delay=None, rt60_ms=None, music=None):
    """mic, ref, near and echo (float64, int16 scale) of one scene of a real room."""
    n = SCENE_SECONDS * RATE
    ref = np.zeros(n)
    near = np.zeros(n)
    far_end = n if kind != 'mixed' else int(rng.integers(9 * RATE, 12 * RATE))
    if kind in ('echo', 'double', 'mixed'):
        if rng.random() < 0.35 if music is None else music:
            ref[:far_end] = tools.music(far_end, rng)
        else:
            ref = place(rng, far_pool, n, int(rng.integers(0, 8000)), (1600, 12000))
            ref[far_end:] = 0.0
        ref *= 32768.0 * db(rng.uniform(-30.0, -14.0))
    if kind == 'near':
        near = place(rng, near_pool, n, int(rng.integers(1600, 8000)), (3200, 16000))
    elif kind in ('double', 'mixed'):
        near = place(rng, near_pool, n, int(rng.integers(3 * RATE, 5 * RATE)), (8000, 32000))
    delay = int(rng.integers(160, 6400)) if delay is None else delay
    rt60 = rng.uniform(0.2, 0.8) if rt60_ms is None else rt60_ms / 1000.0
    change = int(rng.integers(6 * RATE, 10 * RATE)) if rng.random() < 0.7 else None
    played = tools.loudspeaker(ref, rng) if ref.any() else ref
    echo = through_room(tools, rng, played, rt60, delay, rng.uniform(0.0, 6.0),
                        rng.uniform(0.2, 0.8), change)
    # The near-end talker through the same room, closer to the microphone.
    near = through_room(tools, rng, near, rt60, int(rng.integers(16, 80)), rng.uniform(3.0, 9.0),
                        1.0)
    if near.any():
        if echo.any():
            level = active_rms(echo) * db(rng.uniform(-10.0, 8.0))
        else:
            level = 32768.0 * db(rng.uniform(-35.0, -18.0))
        near *= level / active_rms(near)
    noise = rng.standard_normal(n) * 32768.0 * db(rng.uniform(-75.0, -55.0))
    mic = np.clip(np.round(echo + near + noise), -32768, 32767)
    return {'mic': mic, 'ref': np.clip(np.round(ref), -32768, 32767), 'near': near, 'echo': echo}


def run_harness(harness, work, name, scene):
    import subprocess
    base = os.path.join(work, name)
    scene['mic'].astype('<i2').tofile(base + '_mic.pcm')
    scene['ref'].astype('<i2').tofile(base + '_ref.pcm')
    subprocess.run([harness, '--engine-defaults', '--mic', base + '_mic.pcm', '--ref', base + '_ref.pcm', '--out',
                    base + '_out.pcm', '--tde-ref', base + '_tderef.pcm'], check=True)
    return (np.fromfile(base + '_out.pcm', '<i2').astype(np.float64),
            np.fromfile(base + '_tderef.pcm', '<i2').astype(np.float64))


def late(x, d):
    return np.concatenate([np.zeros(d), x[:len(x) - d]])


def scene_data(scene, out, tde_ref):
    """Features (frames x 240), the target mask (frames x 321) and the frames' weights."""
    n = len(out)
    ch0 = out
    ch1 = late(tde_ref[:n], 320)
    ch2 = late(scene['mic'][:n], 320)
    feats = logmel(np.stack([ch0, ch1, ch2]))
    Y = analysis_frames(ch0)
    S = analysis_frames(late(scene['near'][:n], 320))
    R = Y - S
    s2, r2 = np.abs(S) ** 2, np.abs(R) ** 2
    target = np.sqrt(s2 / (s2 + r2 + 1e-3))
    # Weight by compressed magnitude, so loud bins count more than silent ones.
    weight = (np.abs(Y) + np.abs(S)) ** 0.5
    return feats.astype(np.float32), target.astype(np.float32), weight.astype(np.float32)


# ---- model ----

def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def train(X, T, Wt, seed=1, hidden=128, epochs=12, batch=256, lr=2e-3):
    """240 -> hidden ReLU -> 321 sigmoid by mini-batch Adam on a weighted cross-entropy that
    counts masking below the target in near-end dominated bins NEAR_LOSS_WEIGHT times."""
    rng = np.random.default_rng(seed)
    mu = X.mean(axis=0)
    sd = X.std(axis=0) + 1e-3
    Xn = ((X - mu) / sd).astype(np.float32)
    din, dout = X.shape[1], T.shape[1]
    W1 = (rng.standard_normal((hidden, din)) * math.sqrt(2.0 / din)).astype(np.float32)
    b1 = np.zeros(hidden, np.float32)
    W2 = (rng.standard_normal((dout, hidden)) * 0.01).astype(np.float32)
    p = np.clip(T.mean(axis=0), 0.02, 0.98)
    b2 = np.log(p / (1 - p)).astype(np.float32)
    params = [W1, b1, W2, b2]
    m = [np.zeros_like(q) for q in params]
    v = [np.zeros_like(q) for q in params]
    wmean = float(Wt.mean())
    step = 0
    N = len(Xn)
    for epoch in range(epochs):
        order = rng.permutation(N)
        rate = lr * (0.5 ** (epoch // 4))
        total = 0.0
        for at in range(0, N, batch):
            idx = order[at:at + batch]
            x, t, w = Xn[idx], T[idx], Wt[idx] / wmean
            h = np.maximum(x @ W1.T + b1, 0.0)
            z = h @ W2.T + b2
            y = sigmoid(z)
            eps = 1e-6
            # Asymmetric: a mask below the target in a bin the near end dominates distorts it.
            w = w * np.where((y < t) & (t > 0.5), NEAR_LOSS_WEIGHT, 1.0).astype(np.float32)
            total += float(-(w * (t * np.log(y + eps) + (1 - t) * np.log(1 - y + eps))).sum())
            gz = (w * (y - t)) / len(idx)
            gW2 = gz.T @ h
            gb2 = gz.sum(axis=0)
            gh = (gz @ W2) * (h > 0)
            gW1 = gh.T @ x
            gb1 = gh.sum(axis=0)
            step += 1
            for q, g, mq, vq in zip(params, [gW1, gb1, gW2, gb2], m, v):
                mq *= 0.9
                mq += 0.1 * g
                vq *= 0.999
                vq += 0.001 * g * g
                mh = mq / (1 - 0.9 ** step)
                vh = vq / (1 - 0.999 ** step)
                q -= (rate * mh / (np.sqrt(vh) + 1e-8)).astype(np.float32)
        print('train_aes: epoch %d loss %.4f' % (epoch, total / (N * dout)), flush=True)
    # The input normalisation stays apart from the first layer (the model's input mean and
    # scale): folded in, the int8 rows would have to carry the features' large offsets.
    return W1, b1, W2, b2, (mu, sd)


def export(W1, b1, W2, b2, norm, wtype, betas):
    """The QspOpt model: s = sigmoid(z), n = sigmoid(-z) = 1 - s, z = W2 relu(W1 u + b1) + b2,
    u = (x - mu) / sd by the model's input mean and scale. The scale is at most 1 (the runtime
    keeps the scaled input in 32 bits); the rest of 1 / sd goes into W1."""
    import qspopt
    mu, sd = (np.asarray(v, dtype=np.float64) for v in norm)
    inv = 1.0 / sd
    top = float(inv.max())
    act_in = qspopt.fc(W1 * np.float32(top), b1, 'relu', wtype)
    out = qspopt.fc(np.concatenate([W2, -W2]), np.concatenate([b2, -b2]), 'sigmoid', wtype)
    m = qspopt.Model('mindaes_%s' % wtype, in_dim=W1.shape[1], layers=[act_in, out])
    m.mean_q = int(math.floor(math.log2(2.0 ** 30 / max(float(np.abs(mu).max()), 1e-9))))
    m.mean = np.round(-mu * 2.0 ** m.mean_q).astype(np.int32)
    m.scale_shift = 30
    m.scale = np.round(inv / top * 2.0 ** 30).astype(np.int32)
    m.tail = qspopt.beta_tail(*betas)
    return qspopt.write(m)


def predict(W1, b1, W2, b2, norm, X):
    U = (X - norm[0]) / norm[1]
    return sigmoid(np.maximum(U @ W1.T + b1, 0.0) @ W2.T + b2)


def main_train(a):
    import time
    from concurrent.futures import ThreadPoolExecutor
    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    t0 = time.time()
    tools = scene_tools()
    check_voices()
    os.makedirs(a.out_dir, exist_ok=True)
    os.makedirs(a.work, exist_ok=True)
    far = utterances(tools, FAR_TEXTS, FAR_VOICES, 1)
    near = utterances(tools, NEAR_TEXTS, NEAR_VOICES, 2)
    rng = np.random.default_rng(TRAIN_SEED)
    scenes = []
    for kind, count in TRAIN_SCENES:
        for i in range(count):
            scenes.append(('%s_%d' % (kind, i), make_scene(tools, rng, kind, far, near)))
    t1 = time.time()
    with ThreadPoolExecutor(max_workers=a.jobs) as pool:
        outs = list(pool.map(lambda ns: run_harness(a.harness, a.work, ns[0], ns[1]), scenes))
    t2 = time.time()
    parts = [scene_data(sc, o, r) for (_, sc), (o, r) in zip(scenes, outs)]
    X = np.concatenate([p[0] for p in parts])
    T = np.concatenate([p[1] for p in parts])
    Wt = np.concatenate([p[2] for p in parts])
    t3 = time.time()
    W1, b1, W2, b2, norm = train(X, T, Wt, seed=a.seed)
    t4 = time.time()
    betas = (a.beta_main, a.beta_recog)
    for wtype, name in (('int8', 'mindaes.bin'), ('f32', 'mindaes_f32.bin')):
        data = export(W1, b1, W2, b2, norm, wtype, betas)
        tmp = os.path.join(a.out_dir, name + '.tmp')
        with open(tmp, 'wb') as f:
            f.write(data)
        os.replace(tmp, os.path.join(a.out_dir, name))
    if a.heldout:
        import json
        os.makedirs(a.heldout, exist_ok=True)
        hfar = utterances(tools, HELD_FAR_TEXTS, HELD_FAR_VOICES, 3)
        hnear = utterances(tools, HELD_NEAR_TEXTS, HELD_NEAR_VOICES, 4)
        hrng = np.random.default_rng(HELD_SEED)
        manifest = []
        for name, kind, delay, rt60_ms in HELD_SCENES:
            sc = make_scene(tools, hrng, kind, hfar, hnear, delay, rt60_ms, music=False)
            for part in ('mic', 'ref', 'near', 'echo'):
                np.clip(np.round(sc[part]), -32768, 32767).astype('<i2').tofile(
                    os.path.join(a.heldout, '%s_%s.pcm' % (name, part)))
            manifest.append({'name': name, 'kind': kind, 'delay': delay, 'rt60_ms': rt60_ms})
        with open(os.path.join(a.heldout, 'manifest.json'), 'w') as f:
            json.dump(manifest, f, indent=1)
    print('train_aes: %d frames; scenes %.1f s, harness %.1f s, features %.1f s, training %.1f s'
          % (len(X), t1 - t0, t2 - t1, t3 - t2, t4 - t3), flush=True)
    return 0


def features_main(args):
    chans = [np.fromfile(p, dtype='<i2') for p in args.inputs]
    n = min(len(c) for c in chans)
    x = np.stack([c[:n] for c in chans])
    f = logmel(x, dither=args.dither, delta_win=args.delta_win, delta_order=args.delta_order)
    f.astype('<f4').tofile(args.out)
    return 0


def check_voices():
    """Raises ValueError for a voice of the lists its synthesiser does not know."""
    tools = scene_tools()
    for engine, voice in FAR_VOICES + NEAR_VOICES + HELD_FAR_VOICES + HELD_NEAR_VOICES:
        tools.check_voice(engine, voice)


def main():
    if len(sys.argv) == 2 and sys.argv[1] == 'check-voices':
        check_voices()
        return 0
    if len(sys.argv) > 1 and sys.argv[1] == 'features':
        ap = argparse.ArgumentParser()
        ap.add_argument('cmd')
        ap.add_argument('out')
        ap.add_argument('inputs', nargs='+')
        ap.add_argument('--dither', action='store_true')
        ap.add_argument('--delta-win', type=int, default=0)
        ap.add_argument('--delta-order', type=int, default=0)
        return features_main(ap.parse_args())
    ap = argparse.ArgumentParser()
    ap.add_argument('out_dir')
    ap.add_argument('--harness', required=True)
    ap.add_argument('--work', required=True, help='folder for the scenes and harness outputs')
    ap.add_argument('--heldout', help='folder for the held-out scenes')
    ap.add_argument('--jobs', type=int, default=2)
    ap.add_argument('--beta-main', type=float, default=1.0)
    ap.add_argument('--beta-recog', type=float, default=0.5)
    ap.add_argument('--seed', type=int, default=1, help="the network's initial weights and batch order")
    return main_train(ap.parse_args())


if __name__ == '__main__':
    sys.exit(main())
