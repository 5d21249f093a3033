#!/usr/bin/env python3
"""The trainer's fine-tune start (--init): a network file read back into the torch network
computes what the file computes, whatever input normalisation the new training set brings."""
import os
import sys
import unittest

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 4))
sys.path.insert(0, os.path.join(ROOT, "tools", "vad"))
import train_vad  # noqa: E402

try:
    import torch
except ImportError:
    torch = None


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

    def test_other_shapes_are_refused(self):
        for hidden, fsmn in [(32, self.fsmn), (16, ((24, 4), (24, 8))), (16, ((12, 2), (12, 2)))]:
            with self.subTest(hidden=hidden, fsmn=fsmn):
                net = train_vad.torch_model(self.din, hidden, fsmn)
                with self.assertRaises(ValueError):
                    train_vad.load_weights(net, self.model, self.mu, self.sd)


if __name__ == "__main__":
    unittest.main()
