#!/usr/bin/env python3
"""Chooses the wake-phrase threshold (threshold1: the square root of the product of the
phrase's phone peak posteriors) on training-voice material only (make_kws_speech_mix.py
--voices train): kws_scan lists every detection at a near-zero threshold, and the threshold
kept is the lowest one at which both phrases stay within 1 false alarm per hour in quiet and 3
per hour in each noise. Writes it into MODEL_DIR/settings.json (the main phrase's threshold1
and the recognizer's default for host phrases without one).

usage: choose_threshold.py KWS_SCAN RES_DIR TUNE_DIR MODEL_DIR
"""
import json
import os
import subprocess
import sys

PHRASES = {"hey_computer": "HEY COMPUTER", "hey_veritalk": "HEY VERITALK"}
SCENES = {"quiet": 1.0, "street10": 3.0, "babble10": 3.0}


def scan(tool, res, tune, key):
    lst = json.dumps({"word_list": [{"name": PHRASES[key], "is_main": True,
                                     "threshold1": 0.001}]})
    wavs = [os.path.join(tune, "%s_%s.wav" % (key, s)) for s in SCENES]
    out = subprocess.run([tool, res, lst] + wavs, capture_output=True, check=True,
                         text=True).stdout
    dets = {s: [] for s in SCENES}
    for line in out.splitlines():
        f = line.split()
        scene = os.path.basename(f[0])[len(key) + 1:-4]
        dets[scene].append((float(f[2]), float(f[3])))
    truth = [tuple(map(float, l.split())) for l in open(os.path.join(tune, key + "_truth.txt"))]
    seconds = {s: os.path.getsize(w) / 32000.0 for s, w in zip(SCENES, wavs)}
    return dets, truth, seconds


def score(dets, truth, t, late=0.5):
    hit = [False] * len(truth)
    fa, last = 0, -1e9
    for end, sc in dets:
        if sc < t:
            continue
        m = False
        for k, (a, b) in enumerate(truth):
            if a <= end <= b + late:
                hit[k] = m = True
        if not m and end - last > 0.5:
            fa += 1
        last = end
    return sum(hit), fa


def main(argv):
    tool, res, tune, model = argv[1:5]
    data = {k: scan(tool, res, tune, k) for k in PHRASES}
    grid = [round(0.01 * i, 2) for i in range(1, 100)]
    chosen = None
    for t in grid:
        ok = True
        rows = []
        for key, (dets, truth, secs) in data.items():
            for s, limit in SCENES.items():
                h, fa = score(dets[s], truth, t)
                rate = fa * 3600.0 / secs[s]
                rows.append("%s %s %d/%d %.1f/h" % (key, s, h, len(truth), rate))
                ok = ok and rate <= limit
        if ok:
            chosen = t
            print("threshold %.2f: %s" % (t, "; ".join(rows)))
            break
    if chosen is None:
        chosen = grid[-1]
    path = os.path.join(model, "settings.json")
    settings = json.load(open(path))
    settings["threshold1"] = chosen
    settings["options"] = [o for o in settings.get("options", [])
                           if "default_wuw_threshold1" not in o]
    settings["options"].append("--KwsrRecognizer::default_wuw_threshold1=%g" % chosen)
    with open(path, "w") as f:
        f.write(json.dumps(settings, indent=2) + "\n")


if __name__ == "__main__":
    main(sys.argv)
