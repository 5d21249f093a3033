#!/usr/bin/env python3
"""The keyword tools' measuring rules: where a spoken clip's span is cut, and how reports are
scored against the phrases (hits by the 100 ms rule, a false alarm counted once however often
the recognizer reports it)."""
import os
import sys
import unittest

import numpy as np

try:
    import torch
except ImportError:  # python3-torch is a model generator's package, not a build's
    torch = None

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 5))
sys.path.insert(0, os.path.join(ROOT, "tools", "kws"))
sys.path.insert(0, os.path.join(ROOT, "tests", "common", "engine_core", "fe"))
import choose_threshold as ct  # noqa: E402
import make_fe_audio as fe_audio  # noqa: E402
import make_kws_speech_mix as mix  # noqa: E402
import make_train_data as mtd  # noqa: E402

RATE = 16000


def clip(floor_db, onset_db, lead_s=0.3, body_s=0.5, onset_s=0.1, seed=1):
    """A recorded floor, a quiet onset (onset_db below the peak), a loud body, the floor."""
    rng = np.random.default_rng(seed)
    n_lead, n_on, n_body = int(lead_s * RATE), int(onset_s * RATE), int(body_s * RATE)
    t = np.arange(n_body) / RATE
    body = np.sin(2 * np.pi * 300 * t).astype(np.float32) * np.sqrt(2)  # RMS 1
    onset = rng.standard_normal(n_on).astype(np.float32) * 10 ** (onset_db / 20)
    x = np.concatenate([np.zeros(n_lead, np.float32), onset, body, np.zeros(n_lead, np.float32)])
    if floor_db is not None:
        x += rng.standard_normal(len(x)).astype(np.float32) * 10 ** (floor_db / 20)
    return x, n_lead, n_lead + n_on + n_body


class VoiceCheckTest(unittest.TestCase):
    KNOWN = {"espeak-lang": {"en-us", "en"}, "espeak-variant": {"m3", "quincy", "Annie"},
             "flite": {"awb", "kal16"}, "festival": {"kal_diphone"}}

    def test_unknown_voices_are_refused_by_name(self):
        for voice in [("espeak", ("en-us", "Quincy")), ("espeak", ("en-xx", "m3")),
                      ("flite", "nobody"), ("festival", "ked_diphone")]:
            with self.assertRaises(ValueError) as caught:
                mtd.check_voices([("espeak", ("en-us", "m3")), voice], self.KNOWN)
            self.assertIn(mtd.voice_name(voice), str(caught.exception))

    def test_known_voices_pass(self):
        mtd.check_voices([("espeak", ("en", "quincy")), ("flite", "awb"),
                          ("festival", "kal_diphone")], self.KNOWN)

    def test_every_voice_the_generators_name_is_installed(self):
        known = mtd.known_voices()
        if not known["espeak-variant"] or not known["flite"] or not known["festival"]:
            self.skipTest("espeak-ng, flite and festival (generator-only packages) are needed")
        mtd.check_voices(mix.TRAIN_VOICES + mix.EVAL_VOICES + mix.HELD_VOICES, known)
        # The training material speaks with every variant file it finds ("Mr serious" holds
        # a space).
        mtd.check_voices([("espeak", ("en-us", v)) for v in mtd.espeak_variants()], known)
        if known["freetts"]:
            mtd.check_voices(mix.FREETTS_VOICES, known)
        with self.assertRaises(ValueError):
            mtd.check_voices([("freetts", "nobody")], known)

    def test_shifted_kinds_are_checked_by_the_voice_they_start_from(self):
        # A woman's or the older female shift of a training voice is that voice to its
        # synthesiser; each kind passes where its voices are known.
        voices = mix.TRAIN_VOICES + mix.EVAL_VOICES
        known = {"espeak-lang": {v[1][0] for v in voices if v[0] == "espeak"},
                 "espeak-variant": {v[1][1] for v in voices if v[0] == "espeak"}}
        for engine in ("flite", "festival"):
            known[engine] = {v[1] for v in voices if v[0] == engine}
        for kind in ("eval", "train", "train-female", "train-woman", "held", "held-female",
                     "held-woman"):
            mix.check_kind(kind, known)
        known["flite"].discard("kal16")
        with self.assertRaises(ValueError) as caught:
            mix.check_kind("train-woman", known)
        self.assertIn("flite:kal16", str(caught.exception))


class TrimTest(unittest.TestCase):
    def test_cut_follows_the_floor(self):
        # (floor below the peak in dB or None for digital silence, onset level, where the kept
        # span must start: "onset" keeps the quiet onset, "body" cuts it as floor-like)
        cases = [
            (None, -40, "onset"),   # clean floor: the 45 dB rule keeps a -40 dB onset
            (-70, -40, "onset"),    # a floor far down changes nothing
            (-50, -35, "onset"),    # noisy floor, onset 15 dB above it: kept
            (-50, -44, "body"),     # noisy floor, onset within 10 dB of it: cut with the floor
        ]
        for floor, onset, starts in cases:
            x, a, b = clip(floor, onset)
            y = mix.trim(x)
            want = a if starts == "onset" else a + int(0.1 * RATE)
            # The kept span is x[s:e] for some frame-aligned s; find s by matching samples.
            s = next(i for i in range(0, len(x) - len(y) + 1, 160)
                     if np.array_equal(x[i:i + len(y)], y))
            self.assertLessEqual(abs(s - want), 320, (floor, onset, s, want))
            self.assertLessEqual(abs(s + len(y) - b), 320, (floor, onset))


class ScoreTest(unittest.TestCase):
    truth = [(10.0, 11.0), (20.0, 21.0)]

    def test_hits_and_false_alarms(self):
        # (reports as (start, end, score), threshold, end offset, hits, false alarms)
        cases = [
            ([(10.05, 10.95, 0.5)], 0.1, 0.0, 1, 0),
            ([(10.05, 10.95, 0.05)], 0.1, 0.0, 0, 0),           # below the threshold
            ([(10.15, 10.95, 0.5)], 0.1, 0.0, 0, 0),           # starts late: neither
            ([(10.05, 10.80, 0.5)], 0.1, 0.12, 1, 0),           # the offset moves the end
            ([(30.0, 30.8, 0.5)] * 5, 0.1, 0.0, 0, 1),          # one hypothesis, five reports
            ([(30.0, 30.8, 0.5), (30.04, 30.8, 0.5)], 0.1, 0.0, 0, 1),
            ([(30.0, 30.8, 0.5), (30.06, 30.9, 0.5)], 0.1, 0.0, 0, 2),
            ([(40.0, 40.8, 0.5), (30.0, 30.8, 0.5), (40.0, 40.8, 0.5)], 0.1, 0.0, 0, 2),
            ([(20.0, 21.0, 0.5), (5.0, 5.5, 0.5), (10.0, 11.0, 0.5)], 0.1, 0.0, 2, 1),
        ]
        for dets, t, offset, hits, alarms in cases:
            self.assertEqual(ct.score(dets, self.truth, t, offset), (hits, alarms), dets)


class NameLabelTest(unittest.TestCase):
    def test_synthesiser_guess_takes_the_lexicon_phones(self):
        name = "v eh r ih t ao k".split()
        # (the synthesiser's phones around the name, what the labels must say)
        cases = [
            ("hh ey v eh r ah t ao k w ah t", "hh ey v eh r ih t ao k w ah t"),  # festival's guess
            ("hh ey v eh r ih t ao k", "hh ey v eh r ih t ao k"),               # as the lexicon
            ("v eh r ih t aa k", "v eh r ih t ao k"),                          # another vowel
            ("v ah r ah t ao k", "v ah r ah t ao k"),                          # two apart: left
            ("v eh r ah t ao k ah n d v eh r ah t ao k",
             "v eh r ih t ao k ah n d v eh r ih t ao k"),                      # said twice
            ("v eh r ah t", "v eh r ah t"),                                     # too short
        ]
        for got, want in cases:
            segs = [(p, 0.1 * k, 0.1 * (k + 1)) for k, p in enumerate(got.split())]
            out = mtd.name_as_lexicon(segs, name)
            self.assertEqual(" ".join(p for p, _, _ in out), want, got)
            self.assertEqual([s[1:] for s in out], [s[1:] for s in segs], got)  # times kept


class HeldVoiceTest(unittest.TestCase):
    def test_held_voices_are_training_voices_left_out_in_every_dialect(self):
        cases = [
            ("espeak:('en-us', 'Alex')", True),
            ("espeak:('en-gb-scotland', 'Alex')", True),  # the variant in another dialect
            ("espeak:('en-029', 'f4')", True),
            ("espeak:('en-us', 'Alexa')", False),         # a name that only starts alike
            ("espeak:('en-us', 'Mr serious')", False),
            ("espeak:('en-us', 'f2')", False),
            ("flite:awb", True),
            ("flite:awb_time", False),                    # the clock voice is another voice
            ("flite:rms", False),
            ("festival:awb", False),                      # the engine counts
            ("festival:kal_diphone", False),
        ]
        for voice, held in cases:
            self.assertEqual(mix.held_out(voice), held, voice)
        for kind in ("held", "held-female", "held-woman"):
            for v in mix.voices_of(kind):
                v = mix.base_voice(v)
                self.assertIn(v, mix.TRAIN_VOICES)
                self.assertNotIn(v, mix.EVAL_VOICES)
                name = mtd.voice_name(v)
                self.assertTrue(mix.held_out(name), name)  # as the shards write it


def median_f0(x, work):
    """Median pitch (Hz) of the voiced frames, by the front end tests' autocorrelation."""
    raw = os.path.join(work, "f0.raw")
    np.clip(x * 32768, -32768, 32767).astype("<i2").tofile(raw)
    f0 = fe_audio.acf_pitch(raw)
    return float(np.median(f0[f0 > 0]))


def centroid(x):
    spec = np.abs(np.fft.rfft(x)) ** 2
    f = np.fft.rfftfreq(len(x), 1.0 / RATE)
    return float(np.sum(f * spec) / np.sum(spec))


class WomanVoiceTest(unittest.TestCase):
    """The festival/flite training voices are men's. A woman's voice made of them takes her
    pitch from the synthesiser and moves the formants only as far as a woman's lie above a
    man's; the older shift (sox's pitch change, which resamples) moved the whole spectrum."""

    def test_pitch_from_the_synthesiser_formants_near(self):
        import random
        import tempfile
        text = "the weather will be fine tomorrow and the trains will run on time"
        for voice in [("flite", "kal16"), ("festival", "kal_diphone")]:
            with tempfile.TemporaryDirectory() as work:
                man, _ = mtd.synth(random.Random(3), voice, text, work, need_labels=False)
                woman = mix.say(random.Random(3), ("woman", voice), text, work)
                cartoon = mix.say(random.Random(3), ("female", voice), text, work)
                f0_man, f0_woman = median_f0(man, work), median_f0(woman, work)
            self.assertLess(f0_man, 140, voice)
            self.assertGreater(f0_woman, 165, voice)       # a woman's speaking pitch
            self.assertLess(f0_woman, 260, voice)
            up = centroid(woman) / centroid(man)
            self.assertLess(up, 1.35, voice)              # formants about 18% up
            self.assertGreater(centroid(cartoon) / centroid(man), 1.5, voice)


class NearMissTextTest(unittest.TestCase):
    def test_half_true_phrases_half_near_misses_none_a_mix_sentence(self):
        import random
        vocab = ["apple", "river", "verbose", "version", "compass", "commerce", "table"]
        near = {"v": ["verbose", "version"], "c": ["compass", "commerce"]}
        rng = random.Random(5)
        texts = [mtd.near_miss_text(rng, vocab, near) for _ in range(2000)]
        said = sum(("hey veritalk" in t) or ("hey computer" in t) for t in texts)
        self.assertGreater(said, 900)
        self.assertLess(said, 1100)
        mixed = {t for ts in mix.NEAR.values() for t in ts}
        for t in texts:
            self.assertNotIn("{", t)
            self.assertNotIn(t, mixed)
            self.assertNotIn("vera", t.split())


@unittest.skipIf(torch is None, "python3-torch is not installed")
class NearMissScoreTest(unittest.TestCase):
    """The near-miss loss's phrase score: every alignment of the tokens (blank between them)
    over every window, the frames outside free."""

    @staticmethod
    def brute(lp, frames, tokens):
        import itertools
        paths = []
        for s in range(frames):
            for e in range(s, frames):
                for lab in itertools.product(range(lp.shape[1]), repeat=e - s + 1):
                    if lab[0] != tokens[0] or lab[-1] != tokens[-1]:
                        continue
                    said = [l for k, l in enumerate(lab) if l and (k == 0 or l != lab[k - 1])]
                    if said == list(tokens):
                        paths.append(sum(float(lp[s + k, l]) for k, l in enumerate(lab)))
        return float(torch.logsumexp(torch.tensor(paths), 0))

    def test_score_is_the_sum_over_windows_and_alignments(self):
        import train_ctc as tc
        torch.manual_seed(0)
        lp = torch.log_softmax(torch.randn(2, 6, 4), -1)
        lens = torch.tensor([6, 5])
        # (tokens, utterance): two, a repeated token (a blank must part them), three, one
        cases = [([1, 2], 0), ([1, 2], 1), ([1, 1], 0), ([2, 3, 1], 1), ([3], 0)]
        for tokens, row in cases:
            got = float(tc.keyword_scores(lp, lens, [row], [tokens])[0])
            self.assertAlmostEqual(got, self.brute(lp[row], int(lens[row]), tokens), places=4,
                                   msg=str(tokens))
        together = tc.keyword_scores(lp, lens, [r for _, r in cases], [t for t, _ in cases])
        for k, (tokens, row) in enumerate(cases):
            alone = tc.keyword_scores(lp, lens, [row], [tokens])[0]
            self.assertAlmostEqual(float(together[k]), float(alone), places=5)

    def test_near_misses_are_told_by_their_words(self):
        import train_ctc as tc
        cases = [
            ("hey very nice to see you", "hey veritalk", True),
            ("hey verbose reader", "hey veritalk", True),
            ("the verity of it", "hey veritalk", True),
            ("the version is old", "hey veritalk", False),  # "ver" counts only after "hey"
            ("the computer room", "hey computer", True),
            ("we commuted home", "hey computer", False),
            ("hey commuter call home", "hey computer", True),
            ("hey there", "hey computer", True),
            ("the trains run late", "hey computer", False),
        ]
        for text, phrase, near in cases:
            self.assertEqual(tc.NearMissLoss.near(text, phrase), near, text)

    def test_a_near_miss_above_the_bound_is_pushed_down_the_phrase_is_not(self):
        import train_ctc as tc
        prons = {"hey veritalk": [[1, 2, 3]], "hey computer": [[1, 3]]}
        loss_of = tc.NearMissLoss(prons, margin=1.0)
        torch.manual_seed(1)
        logits = torch.randn(3, 12, 5, requires_grad=True)
        lens = torch.tensor([12, 12, 10])
        texts = ["hey veritalk now", "hey very good", "the trains run late"]
        loss = loss_of(torch.log_softmax(logits, -1), lens, texts)
        self.assertGreater(float(loss), 0.0)  # random posteriors: the near miss scores alike
        loss.backward()
        # the phrase, and a near miss of the other phrase, which has no reference yet
        self.assertEqual(float(logits.grad[0].abs().sum()), 0.0)
        self.assertEqual(float(logits.grad[2].abs().sum()), 0.0)  # no near miss of either
        score = lambda x: float(tc.keyword_scores(torch.log_softmax(x, -1), lens, [1],
                                                  [[1, 2, 3]])[0])
        with torch.no_grad():
            self.assertLess(score(logits - 0.5 * logits.grad), score(logits))
        far = tc.NearMissLoss(prons, margin=1.0)
        far.ref["hey veritalk"] = 100.0  # phrases far above: no near miss is near enough
        quiet = far(torch.log_softmax(logits.detach(), -1), lens, texts[1:])
        self.assertEqual(float(quiet), 0.0)

    def test_a_named_phrase_leaves_the_other_phrases_near_misses_alone(self):
        import train_ctc as tc
        prons = {"hey veritalk": [[1, 2, 3]], "hey computer": [[1, 4]]}
        torch.manual_seed(2)
        logits = torch.randn(1, 12, 5, requires_grad=True)
        lens = torch.tensor([12])
        # a near miss of the wake phrase alone, and one of the host phrase
        texts = ["the verity of it", "the computer room"]
        lp = torch.log_softmax(logits, -1)
        both = tc.NearMissLoss(prons, margin=1.0)
        both.ref["hey veritalk"] = both.ref["hey computer"] = -100.0  # every near miss too high
        self.assertGreater(float(both(lp, lens, texts[:1])), 0.0)
        host = tc.NearMissLoss({"hey computer": prons["hey computer"]}, margin=1.0)
        host.ref["hey computer"] = -100.0
        loss = host(lp, lens, texts[:1])
        self.assertEqual(float(loss), 0.0)  # nearly the wake phrase: neither scored nor hinged
        self.assertFalse(loss.requires_grad)
        self.assertEqual(set(host.ref), {"hey computer"})
        self.assertGreater(float(host(lp, lens, texts[1:])), 0.0)  # its own near misses pay

    def test_named_phrases_get_their_pronunciations_alone(self):
        import train_ctc as tc
        lexicon = os.path.join(ROOT, "tools", "kws", "model", "lexicon.txt")
        settings = os.path.join(ROOT, "tools", "kws", "model", "settings.json")
        both = tc.phrase_pronunciations(lexicon, settings)
        host = tc.phrase_pronunciations(lexicon, settings, ("hey computer",))
        self.assertEqual(set(both), {"hey veritalk", "hey computer"})
        self.assertEqual(host, {"hey computer": both["hey computer"]})


@unittest.skipIf(torch is None, "python3-torch is not installed")
class WeightAverageTest(unittest.TestCase):
    """train_ctc.py --ema: a moving average of the weights beside the trained ones."""

    @staticmethod
    def small_net(seed):
        import train_ctc as tc
        torch.manual_seed(seed)
        return tc.make_net("8,1,2,1,1,1", 16, 0)

    def test_average_after_known_updates_is_the_closed_form(self):
        import train_ctc as tc
        net = self.small_net(3).double()
        decay = 0.9
        start = [q.detach().clone() for q in net.parameters()]
        avg = tc.WeightAverage(net, decay)
        gen = torch.Generator().manual_seed(4)
        steps = []
        for _ in range(7):
            with torch.no_grad():
                for q in net.parameters():
                    q.copy_(torch.randn(q.shape, generator=gen, dtype=q.dtype))
            steps.append([q.detach().clone() for q in net.parameters()])
            avg.update(net)
        n = len(steps)
        for i, got in enumerate(avg.net.parameters()):
            want = decay ** n * start[i] + sum(
                (1 - decay) * decay ** (n - k) * steps[k - 1][i] for k in range(1, n + 1))
            self.assertLess(float((got - want).abs().max()), 1e-6)
        # the trained weights are the last update's, untouched by the average
        for q, last in zip(net.parameters(), steps[-1]):
            self.assertTrue(torch.equal(q, last))

    def test_off_by_default_and_kept_beside_the_training_unchanged(self):
        import train_ctc as tc
        runs = []
        for keep_average in (False, True):
            net = self.small_net(5)
            opt = torch.optim.Adam(net.parameters(), lr=1e-2)
            avg = tc.WeightAverage(net, 0.99) if keep_average else None
            torch.manual_seed(6)  # the same batches and dropout masks in both runs
            for _ in range(5):
                x = torch.randn(2, 30, tc.BANDS)
                loss = net(x).pow(2).mean()
                opt.zero_grad()
                loss.backward()
                opt.step()
                if avg:
                    avg.update(net)
            runs.append((net, avg))
        (plain, _), (beside, avg) = runs
        for a, b in zip(plain.parameters(), beside.parameters()):
            self.assertTrue(torch.equal(a, b))
        self.assertFalse(all(torch.equal(a, b) for a, b in
                             zip(avg.net.parameters(), beside.parameters())))
        # the option's default keeps no average
        import subprocess
        helptext = subprocess.run([sys.executable, os.path.join(ROOT, "tools", "kws",
                                                                "train_ctc.py"), "--help"],
                                  capture_output=True, text=True, check=True).stdout
        self.assertIn("--ema DECAY", helptext)
        self.assertIn("(0: off)", " ".join(helptext.split()))


if __name__ == "__main__":
    unittest.main()
