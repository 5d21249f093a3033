#!/usr/bin/env python3
"""The voice detector's speech generators refuse a voice the synthesiser does not have:
espeak-ng speaks an unknown variant with its base voice and flite an unknown name with its
default voice, both without an error, which would put the wrong voice into the material."""
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 4))
sys.path.insert(0, os.path.join(ROOT, "tools", "vad"))
import vad_data as vd  # noqa: E402
import train_vad  # noqa: E402


@unittest.skipUnless(shutil.which("espeak-ng") and shutil.which("sox"), "espeak-ng and sox")
class UnknownVoiceTest(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.work)

    def test_generators_refuse_unknown_voices(self):
        # (speak it, known voice that must be spoken, unknown voice that must be refused)
        cases = [
            (lambda k, v: vd.espeak(self.work, k, "Hello there.", v, 160, 50),
             "en-us+klatt4", "en-us+nosuchvariant", "espeak-ng"),
            (lambda k, v: vd.flite(self.work, k, "Hello there.", v), "kal", "nosuchvoice", "flite"),
            (lambda k, v: vd.festival_batch(self.work, v, [(k, "Hello there.")]),
             "kal_diphone", "nosuchvoice_diphone", "festival"),
        ]
        for speak, known, unknown, tool in cases:
            if not shutil.which(tool):
                continue
            with self.subTest(tool=tool):
                speak(tool + "_known", known)
                self.assertTrue(os.path.exists(os.path.join(self.work, tool + "_known.wav")))
                with self.assertRaises(vd.UnknownVoice):
                    speak(tool + "_unknown", unknown)
                self.assertFalse(os.path.exists(os.path.join(self.work, tool + "_unknown.wav")))

    def test_variant_names_are_exact(self):
        # The variant list holds file names; a case slip names another file or none.
        self.assertIn("klatt4", vd.espeak_variants())
        with self.assertRaises(vd.UnknownVoice):
            vd.check_voice("espeak", "en-us+KLATT4")
        vd.check_voice("espeak", "en-us")  # a base voice alone is espeak-ng's own to refuse

    def test_every_training_variant_passes_the_check(self):
        # A file name with a space ("Mr serious") once came out cut at the space, and the
        # trainer refused its own plan for any seed that drew it.
        for v in vd.training_espeak_variants():
            with self.subTest(variant=v):
                vd.check_voice("espeak", "en-us+" + v)

    def test_training_plan_with_an_unknown_voice_fails(self):
        # The trainer leaves out utterances a voice cannot say, but not a voice that is absent.
        plan = [("a", "espeak", "en-us+klatt4", "Yes.", 160, 50),
                ("b", "espeak", "en-us+nosuchvariant", "Yes.", 160, 50)]
        with self.assertRaises(vd.UnknownVoice):
            train_vad.synthesize(self.work, plan, 1)


if __name__ == "__main__":
    unittest.main()
