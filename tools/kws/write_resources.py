#!/usr/bin/env python3
"""Writes the keyword service's default resources into RES_DIR from the committed model:

  RES_DIR/ol_kws/ol_kwsr.cfg   recognizer and front-end options (paths relative to kws/)
  RES_DIR/kws/                 final.net/.mvn/.prior, mono1.tree/.mdl, phones.txt,
                               lexicon.txt, fillers.json (none) and keywords.json: the main
                               wake phrase with the threshold and end-time offset chosen
                               on training voices, and the wake phrase's own pronunciations
                               and pause bound inside its words, if settings.json has them

MODEL_DIR/settings.json holds the decoder, its options, the wake phrase and its threshold.
usage: write_resources.py MODEL_DIR RES_DIR
"""
import json
import os
import shutil
import sys

FILES = ["final.net", "final.mvn", "final.prior", "mono1.tree", "mono1.mdl", "phones.txt",
         "lexicon.txt"]


def options_text(settings):
    context = str(settings.get("context", 8))
    lines = [
        "# Keyword phone model: CTC over 39 phones (blank = pdf 0 = sil), 40 log mel bands",
        "# every 10 ms, %s frames either side, every second frame kept." % context,
        "--KwsrRecognizer::kws_mode=true",
        "--KwsrRecognizer::decoder_type=" + settings["decoder"],
        "--KwsrRecognizer::lexicon_file=lexicon.txt",
        "--KwsrRecognizer::phone_table_file=phones.txt",
        "--KwsrRecognizer::fillers_file=fillers.json",
        "--KwsrRecognizer::am_file=mono1",
        "--KwsrRecognizer::am_nn_file=final",
        "--KwsrRecognizer::am_nn_format=kaldi_nnet1",
        "--KwsrRecognizer::am_use_logsoftmax=false",
        "--KwsrRecognizer::mdl_version=" + settings["version"],
        "--input-type=FE_16K_16BIT_PCM",
        "--output-type=FE_LOGFB+P+Dec2",
        "--Waveform2Filterbank::num-mel-bins=40",
        # The filterbank's fixed dither table (about 1 LSB): exact digital silence (a muted
        # microphone, zero padding, the gaps a synthesiser leaves) otherwise becomes the log
        # floor, tens of units below anything the net was trained on, and no phrase near it
        # is heard. On the training material (a noise floor everywhere) it changes nothing.
        "--Waveform2Filterbank::dither=1",
        "--ContextExpansion::minus=" + context,
        "--ContextExpansion::plus=" + context,
    ] + settings.get("options", [])
    return "\n".join(lines) + "\n"


def keywords(settings):
    # Reported as written, blanks dropped ("heyveritalk"), like a host's own phrases.
    doc = {"word_list": [{"name": settings["phrase"], "type": "wakeup", "is_main": True,
                          "threshold1": settings["threshold1"],
                          "endtime_offset": settings.get("endtime_offset", 0.0),
                          "min_dur": settings.get("min_dur", 0.0)}]}
    # This list's alone: a host's list of the same words keeps the lexicon's pronunciation.
    if settings.get("pronunciations"):
        doc["pronunciations"] = settings["pronunciations"]
    if settings.get("word_pause_frames"):
        doc["word_pause_frames"] = settings["word_pause_frames"]
    return doc


def main(argv):
    model, res = argv[1], argv[2]
    with open(os.path.join(model, "settings.json")) as f:
        settings = json.load(f)
    os.makedirs(os.path.join(res, "ol_kws"), exist_ok=True)
    os.makedirs(os.path.join(res, "kws"), exist_ok=True)
    for name in FILES:
        shutil.copyfile(os.path.join(model, name), os.path.join(res, "kws", name))
    with open(os.path.join(res, "kws", "fillers.json"), "w") as f:
        f.write('{"word_list":[]}\n')
    with open(os.path.join(res, "kws", "keywords.json"), "w") as f:
        f.write(json.dumps(keywords(settings)) + "\n")
    with open(os.path.join(res, "ol_kws", "ol_kwsr.cfg"), "w") as f:
        f.write(options_text(settings))


if __name__ == "__main__":
    main(sys.argv)
