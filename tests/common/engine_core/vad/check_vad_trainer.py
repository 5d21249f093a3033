#!/usr/bin/env python3
"""The trainer's fine-tune (--init): a network file read back into the torch network computes
what the file computes, whatever input normalisation the new training set brings, and
--keep-weight holds the kept frames to the first network's outputs. The held-pitch music of
--sustained-hours holds its notes and leaves the other scenes' kinds as they were. --music keeps
a model's packages when the recorded family grows."""
import os
import sys
import tempfile
import unittest

import numpy as np
from scipy import signal

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 4))
sys.path.insert(0, os.path.join(ROOT, "tools", "vad"))
import train_vad  # noqa: E402
import vad_data  # noqa: E402

try:
    import torch
except ImportError:
    torch = None


def held_share(x, lag=20):
    """Share of the sounding 10 ms frames whose strongest partial is within 3 % of the one
    200 ms before: a held note keeps it (vibrato moves it about 1 %), speech moves it."""
    f, _, z = signal.stft(x, 16000, nperseg=1024, noverlap=1024 - 160, nfft=4096)
    a = np.abs(z)
    e = (a * a).sum(axis=0)
    on = e > 1e-3 * e.max()
    peak = f[np.argmax(a[4:], axis=0) + 4]
    both = on[lag:] & on[:-lag]
    same = (np.abs(peak[lag:] / peak[:-lag] - 1) < 0.03) & both
    return same.sum() / max(1, both.sum())


class HeldPitchMusicTest(unittest.TestCase):
    def test_notes_hold_their_pitch(self):
        shares = []
        for seed in range(6):
            x = vad_data.make_noise('sustained', 16000 * 10, np.random.default_rng(seed))
            self.assertTrue(np.all(np.isfinite(x)))
            self.assertAlmostEqual(float(np.sqrt(np.mean(x * x))), 1.0, places=3)
            shares.append(held_share(x))
        # Measured 0.16-0.77 a scene (mean 0.58); spoken utterances give 0-0.4.
        self.assertGreater(float(np.mean(shares)), 0.5)
        same = vad_data.make_noise('sustained', 16000 * 2, np.random.default_rng(3))
        again = vad_data.make_noise('sustained', 16000 * 2, np.random.default_rng(3))
        self.assertTrue(np.array_equal(same, again))

    def test_other_scenes_keep_their_kinds(self):
        # Not a noise the scenes draw from, and a kind index after every earlier one: scenes
        # and evaluation material made without the option are what they were.
        self.assertNotIn(train_vad.SUSTAINED, vad_data.NOISE_KINDS)
        self.assertEqual(train_vad.ALL_KINDS[:-1], train_vad.SCENE_KINDS + (train_vad.RECORDED,))
        rng = np.random.default_rng(5)
        utt = rng.normal(0, 1, 16000) * np.hanning(16000)
        train_vad._init_sets({'u': [utt], 'p': [utt], 'm': rng.normal(0, 1, 16000 * 30)})
        opt = {'recorded_share': 3.0, 'music': 'm', 'seconds': 3.0, 'kind': train_vad.SUSTAINED,
               'speech': True}
        x, lab, kind, with_speech, _ = train_vad.scene((11, 'u', 'p', opt))
        self.assertEqual(train_vad.ALL_KINDS[kind], train_vad.SUSTAINED)
        self.assertEqual(len(lab), len(x) // 160)
        self.assertGreater(int(lab.sum()), 0)


@unittest.skipUnless(torch is not None, "torch")
class InitFromFileTest(unittest.TestCase):
    def setUp(self):
        torch.set_num_threads(1)
        torch.manual_seed(7)
        rng = np.random.default_rng(7)
        self.din = 143
        self.fsmn = train_vad.FSMN
        self.net = train_vad.torch_model(self.din, 16, self.fsmn)
        with torch.no_grad():  # memory taps as a trained network has them, not zero
            for m in (self.net.m1, self.net.m2):
                m.coeffs.copy_(torch.from_numpy(rng.normal(0, 0.1, tuple(m.coeffs.shape)).astype(np.float32)))
        self.mu = rng.normal(0, 3, self.din)
        self.sd = rng.uniform(0.5, 4, self.din)
        self.x = (self.mu + self.sd * rng.normal(0, 1, (300, self.din))).astype(np.float32)
        self.model = train_vad.export(self.net, self.mu, self.sd, self.fsmn)

    def test_loaded_network_matches_the_file(self):
        ref = train_vad.runtime_speech_minus_noise(self.model, self.x, [(0, len(self.x), 0, 1)])
        rng = np.random.default_rng(8)
        # (mean, deviation) of the set the fine-tune trains on: the file's own, and others
        for mu, sd in [(self.mu, self.sd), (np.zeros(self.din), np.ones(self.din)),
                       (rng.normal(0, 5, self.din), rng.uniform(0.1, 9, self.din))]:
            with self.subTest(mu=float(mu[0])):
                net = train_vad.torch_model(self.din, 16, self.fsmn)
                train_vad.load_weights(net, train_vad.qspopt.read(train_vad.qspopt.write(self.model)), mu, sd)
                d = train_vad.speech_minus_noise(net, mu, sd, self.x)
                # The runtime's fixed-point arithmetic against torch's float: within 0.01.
                self.assertLess(float(np.max(np.abs(d - ref))), 0.01)

    def test_keep_weight_holds_the_kept_frames_to_the_first_network(self):
        # Labels that contradict the first network pull every frame away from it; the kept
        # frames (the first half) learn its outputs as well and move less.
        rng = np.random.default_rng(9)
        n = 256 * 48 * 6
        x = (self.mu + self.sd * rng.normal(0, 1, (n, self.din))).astype(np.float32)
        before = train_vad.speech_minus_noise(self.net, self.mu, self.sd, x)
        y = (before < 0).astype(np.int64)
        keep = np.arange(n) < n // 2
        moved = {}  # weight: mean move of the kept frames, of the others
        for weight in (0.0, 5.0):
            net, mu, sd = train_vad.train(x, y, np.ones(n, np.float32), 3, 2, 1, self.fsmn, 16,
                                          init=self.model, max_lr=1e-2, keep=keep, keep_weight=weight)
            after = train_vad.speech_minus_noise(net, mu, sd, x)
            moved[weight] = (float(np.mean(np.abs(after - before)[keep])),
                             float(np.mean(np.abs(after - before)[~keep])))
        # Random frames look alike, so the others move less as well; the kept ones must.
        self.assertLess(moved[5.0][0], 0.7 * moved[0.0][0])

    def test_other_shapes_are_refused(self):
        for hidden, fsmn in [(32, self.fsmn), (16, ((24, 4), (24, 8))), (16, ((12, 2), (12, 2)))]:
            with self.subTest(hidden=hidden, fsmn=fsmn):
                net = train_vad.torch_model(self.din, hidden, fsmn)
                with self.assertRaises(ValueError):
                    train_vad.load_weights(net, self.model, self.mu, self.sd)


class MusicPackagesTest(unittest.TestCase):
    def test_packages_taken_and_held(self):
        with tempfile.TemporaryDirectory() as d:
            for n in ("noise_a.wav", "noise_b.wav", "noise_c.wav", "clean_v.wav", "index.txt"):
                open(os.path.join(d, n), "w").close()
            cases = [  # (music, held music, expected)
                ("", "", [(False, "noise_a.wav"), (False, "noise_b.wav"), (False, "noise_c.wav")]),
                ("", "c", [(False, "noise_a.wav"), (False, "noise_b.wav"), (True, "noise_c.wav")]),
                ("c,a", "", [(False, "noise_a.wav"), (False, "noise_c.wav")]),
                ("a", "b", [(False, "noise_a.wav"), (True, "noise_b.wav")]),
            ]
            for music, held, expected in cases:
                with self.subTest(music=music, held=held):
                    self.assertEqual(train_vad.music_packages(d, music, held), expected)
            for music, held in (("a,z", ""), ("", "z")):
                with self.subTest(music=music, held=held), self.assertRaises(SystemExit):
                    train_vad.music_packages(d, music, held)


if __name__ == "__main__":
    unittest.main()
