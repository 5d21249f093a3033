#!/usr/bin/env python3
"""The keyword trainer's export: a net as train_ctc.py trains it, written out by its export
and loaded by the recognizer, gives the posteriors the trained net gives, frame by frame; and
blank_offset.py moves the blank's logit by its offset and nothing else; the trainer reads
an exported net back for a fine-tune (grown by more blocks, if asked), mixes its training
crowd at the levels it states and measures a teacher's divergence over the real frames only.

The recognizer's side runs through the SDK's own front end, splicing and decimation, the
nnet1 loader and the scorer (kws_posteriors); the trainer's side is torch on the front end's
plain filterbank frames (fe_dump), as the training material is made. Nets with random
weights of both kinds the trainer makes (deep FSMN with look-ahead, plain ReLU layers) and
a normalisation far from the identity, so a transposed splice, a memory tap on the wrong
side or a normalisation left out shows.

usage: check_kws_export.py FE_DUMP KWS_POSTERIORS   (exits 77, skipped, without python3-torch)
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 5))
sys.path.insert(0, os.path.join(ROOT, "tools", "kws"))
try:
    import torch
except ImportError:
    torch = None
if torch is not None:
    import blank_offset as bo  # noqa: E402
    import make_train_data as mtd  # noqa: E402
    import train_ctc as tc  # noqa: E402
    import write_resources as wr  # noqa: E402

RATE = 16000
TOOLS = {}


def speechlike(seconds, seed):
    """Pitched pulses through moving resonances, with pauses: frames that vary a lot, band
    by band, so every weight of the first layer matters."""
    rng = np.random.default_rng(seed)
    n = int(seconds * RATE)
    t = np.arange(n) / RATE
    f0 = 110 + 40 * np.sin(2 * np.pi * 0.7 * t)
    pulses = np.sign(np.sin(2 * np.pi * np.cumsum(f0) / RATE)) + 0.3 * rng.standard_normal(n)
    x = np.zeros(n)
    for k, (lo, hi, rate) in enumerate([(300, 900, 1.3), (900, 2400, 0.9), (2400, 3600, 2.1)]):
        fc = lo + (hi - lo) * (0.5 + 0.5 * np.sin(2 * np.pi * rate * t + k))
        x += np.sin(2 * np.pi * np.cumsum(fc) / RATE) * (pulses > 0.5) / (k + 1)
    gate = (np.sin(2 * np.pi * 0.8 * t) > -0.4).astype(float)
    x = x * gate + 0.003 * rng.standard_normal(n)
    return (x / np.max(np.abs(x)) * 0.5 * 32767).astype(np.int16)


def write_wav(path, pcm):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(pcm.tobytes())


def read_posteriors(path):
    data = np.fromfile(path, np.int32, 2)
    frames, pdfs = int(data[0]), int(data[1])
    return np.fromfile(path, np.float32, offset=8).reshape(frames, pdfs)


class ExportTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kws_export_")
        self.wav = os.path.join(self.dir, "in.wav")
        write_wav(self.wav, speechlike(3.2, seed=5))
        cfg = os.path.join(self.dir, "fe.cfg")
        # The shipped resources' front end dithers (a fixed table): the features the net is
        # checked on are made the same way.
        with open(cfg, "w") as f:
            f.write(mtd.FE_CFG.replace("dither=0", "dither=1"))
        npy = os.path.join(self.dir, "feats.npy")
        subprocess.run([TOOLS["fe_dump"], "--format=npy", cfg, self.wav, npy], check=True,
                       stdout=subprocess.DEVNULL)
        self.feats = np.load(npy).astype(np.float32)  # (T, 40) as the training material
        self.assertEqual(self.feats.shape[1], tc.BANDS)

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def runtime_posteriors(self, net, mean, std, context, name, blank):
        model = os.path.join(self.dir, name + "_model")
        res = os.path.join(self.dir, name + "_res")
        tc.CONTEXT = context
        tc.export(net, mean, std, model, "test-export")
        if blank:
            bo.main(["blank_offset.py", model, model + "_blank", str(blank)])
            model += "_blank"
        shutil.copy(os.path.join(ROOT, "tools", "kws", "model", "lexicon.txt"), model)
        with open(os.path.join(ROOT, "tools", "kws", "model", "settings.json")) as f:
            settings = json.load(f)
        settings.update(version="test-export", context=context)
        with open(os.path.join(model, "settings.json"), "w") as f:
            json.dump(settings, f)
        wr.main(["write_resources.py", model, res])
        out = os.path.join(self.dir, name + ".f32")
        run = subprocess.run([TOOLS["kws_posteriors"], res, self.wav, out],
                             capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr[-2000:])
        return read_posteriors(out)

    def torch_posteriors(self, net, mean, std, blank):
        x = torch.from_numpy((self.feats - mean) / std)[None]
        with torch.no_grad():
            logits = net.eval()(x)[0].double()
            logits[:, 0] += blank
            return torch.softmax(logits, dim=-1).numpy()

    def check(self, net, context, name, blank=0.0):
        rng = np.random.default_rng(11)
        mean = (self.feats.mean(0) + rng.normal(0, 0.5, tc.BANDS)).astype(np.float32)
        std = (self.feats.std(0) * rng.uniform(0.5, 2.0, tc.BANDS)).astype(np.float32)
        want = self.torch_posteriors(net, mean, std, blank)
        got = self.runtime_posteriors(net, mean, std, context, name, blank)
        # One output frame per two 10-ms frames, the last half one included.
        self.assertEqual(got.shape, want.shape)
        err = np.abs(got - want)
        # float32 on both sides; a wrong weight anywhere moves posteriors by 0.1 and more
        self.assertLess(err.max(), 1e-4, "worst frame %d" % int(err.max(1).argmax()))
        # Not a flat answer that matches anything: the winner moves from frame to frame.
        self.assertGreater(len(set(want.argmax(1))), 3)

    @staticmethod
    def random_net(seed, context, arch, hidden, layers, gain, shift=0.0):
        """A net of the trainer's with every parameter drawn anew (its memories start at 0)."""
        torch.manual_seed(seed)
        tc.CONTEXT = context
        net = tc.make_net(arch, hidden=hidden, layers=layers)
        with torch.no_grad():
            for p in net.parameters():
                p.copy_(torch.randn_like(p) * (gain / max(1, p.shape[-1]) ** 0.5) + shift)
        return net

    def test_deep_fsmn_net(self):
        net = self.random_net(3, 3, "16,2,3,2,2,1", hidden=24, layers=0, gain=0.6, shift=0.01)
        self.check(net, 3, "dfsmn")
        self.check(net, 3, "dfsmn_blank", blank=-2.5)

    def test_exported_net_loads_back(self):
        # The trainer's --init-net: a fine-tune starts from a committed final.net.
        net = self.random_net(3, 3, "16,2,3,2,2,1", hidden=24, layers=0, gain=0.6, shift=0.01)
        rng = np.random.default_rng(12)
        mean = rng.normal(-5, 2, tc.BANDS).astype(np.float32)
        std = rng.uniform(0.5, 3.0, tc.BANDS).astype(np.float32)
        model = os.path.join(self.dir, "back")
        tc.export(net, mean, std, model, "test-export")
        other = self.random_net(9, 3, "16,2,3,2,2,1", hidden=24, layers=0, gain=0.6)
        tc.load_exported(other, os.path.join(model, "final.net"), mean, std)
        for (name, want), got in zip(net.named_parameters(), other.parameters()):
            np.testing.assert_allclose(got.detach().numpy(), want.detach().numpy(),
                                       rtol=1e-5, atol=1e-5, err_msg=name)
        # The trainer's --grow-blocks: blocks added after the exported net's start as the
        # identity, so the fine-tune begins where the loaded net was; trained on, they count.
        grown = self.random_net(9, 3, "16,4,3,2,2,1", hidden=24, layers=0, gain=0.6)
        tc.load_exported(grown, os.path.join(model, "final.net"), mean, std)
        x = torch.from_numpy((self.feats - mean) / std)[None]
        with torch.no_grad():
            np.testing.assert_allclose(grown.eval()(x).numpy(), net.eval()(x).numpy(),
                                       rtol=1e-4, atol=1e-4)
            grown.down[3].weight.normal_(0, 0.5)
            self.assertGreater(float((grown(x) - net(x)).abs().max()), 0.01)
        # A net of another form (fewer blocks, plain layers) is refused, not half loaded.
        for wrong in ("16,1,3,2,2,1", ""):
            other = self.random_net(9, 3, wrong, hidden=24, layers=3, gain=0.6)
            with self.assertRaises(ValueError):
                tc.load_exported(other, os.path.join(model, "final.net"), mean, std)

    def test_babble_mix(self):
        # The trainer's --mix-babble: other utterances added in the mel power domain, 0-15 dB
        # below each chosen utterance's own power; it never lowers a band.
        n_utt, t = 6, 120
        rng = np.random.default_rng(14)
        frames = np.resize(self.feats, (n_utt * t, tc.BANDS)).astype(np.float32)
        frames += rng.normal(0, 1, frames.shape).astype(np.float32)

        class Material:
            feats = torch.from_numpy(frames)
            flen = np.full(n_utt, t, np.int64)
            foff = np.arange(n_utt, dtype=np.int64) * t

            def __len__(self):
                return n_utt

        mean = np.zeros(tc.BANDS, np.float32)
        std = np.ones(tc.BANDS, np.float32)
        group = np.arange(n_utt)
        x = Material.feats.reshape(n_utt, t, tc.BANDS)
        own = np.exp(x.double().numpy()).sum(axis=(1, 2))
        mixer = tc.Batcher(Material(), mean, std, babble=1.0)
        for seed in range(4):
            y = mixer.mix_babble(x, group, np.random.default_rng(seed)).double().numpy()
            self.assertTrue(np.all(np.isfinite(y)))
            self.assertTrue(np.all(y >= x.numpy() - 1e-4))
            added_db = 10 * np.log10(np.exp(y).sum(axis=(1, 2)) / own - 1)
            self.assertTrue(np.all((added_db <= 0.01) & (added_db >= -15.01)), added_db)
        # A share of 0 leaves the batch as it was.
        keep = tc.Batcher(Material(), mean, std, babble=0.0)
        self.assertTrue(torch.equal(keep.mix_babble(x, group, np.random.default_rng(0)), x))

    def test_teacher_divergence(self):
        # The trainer's --teacher: KL(teacher || student) per output frame, averaged over the
        # utterances' own frames only (a padded batch's tail counts nothing); zero when the
        # student is the teacher, so a fine-tune starts with CTC alone.
        rng = np.random.default_rng(15)
        t_logits = rng.normal(0, 3, (3, 7, 5))
        s_logits = rng.normal(0, 3, (3, 7, 5))
        lens = np.array([7, 4, 1])

        def log_softmax(v):
            v = v - v.max(-1, keepdims=True)
            return v - np.log(np.exp(v).sum(-1, keepdims=True))

        lt, ls = log_softmax(t_logits), log_softmax(s_logits)
        kl = (np.exp(lt) * (lt - ls)).sum(-1)
        want = sum(kl[i, :n].sum() for i, n in enumerate(lens)) / lens.sum()
        student = torch.log_softmax(torch.tensor(s_logits, dtype=torch.float32), -1)
        teacher = torch.tensor(t_logits, dtype=torch.float32)
        got = tc.teacher_divergence(student, teacher, torch.from_numpy(lens))
        self.assertAlmostEqual(float(got), want, delta=1e-5 * max(1.0, want))
        # Padding frames changed: the same value.
        teacher[1, 4:] = 50.0
        self.assertAlmostEqual(float(tc.teacher_divergence(student, teacher,
                                                           torch.from_numpy(lens))),
                               want, delta=1e-5 * max(1.0, want))
        same = torch.log_softmax(teacher, -1)
        self.assertLess(abs(float(tc.teacher_divergence(same, teacher,
                                                        torch.from_numpy(lens)))), 1e-6)

    def test_plain_net(self):
        net = self.random_net(4, 2, "", hidden=20, layers=3, gain=1.5)
        self.check(net, 2, "plain")


if __name__ == "__main__":
    if torch is None:
        print("python3-torch is not installed: skipped")
        sys.exit(77)
    TOOLS["fe_dump"], TOOLS["kws_posteriors"] = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1])
