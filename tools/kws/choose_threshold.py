#!/usr/bin/env python3
"""Chooses the wake phrase's threshold (threshold1: the square root of the product of the
phrase's phone peak posteriors) and end-time offset on training-voice material only
(make_kws_speech_mix.py --voices train), by the keyword bench's rules: a report hits a phrase
when its start and end each lie within 100 ms of the phrase's, and a report that overlaps no
phrase (widened by the same 100 ms) is a false alarm. kws_scan lists every detection at a
near-zero threshold once. For every end-time offset (0 to 0.15 s: a CTC phone peaks before it
ends, so the reported end comes early) the threshold is the lowest one at which both phrases
stay within 1 false alarm per hour in quiet and 3 per hour in each noise; the pair with the
most hits over both phrases and all scenes is kept (the smaller offset on a tie). Writes them
into MODEL_DIR/settings.json (the main phrase's threshold1 and endtime_offset, and the
recognizer's defaults of both for host phrases without their own).

usage: choose_threshold.py KWS_SCAN RES_DIR TUNE_DIR MODEL_DIR
"""
import json
import os
import subprocess
import sys

PHRASES = {"hey_computer": "HEY COMPUTER", "hey_veritalk": "HEY VERITALK"}
SCENES = {"quiet": 1.0, "street10": 3.0, "babble10": 3.0}
SLACK = 0.1


def default_offset(res):
    """The resource set's default end-time offset: kws_scan's ends of a host list carry it."""
    key = "--KwsrRecognizer::default_endtime_offset="
    with open(os.path.join(res, "ol_kws", "ol_kwsr.cfg")) as f:
        for line in f:
            if line.startswith(key):
                return float(line[len(key):])
    return 0.0


def scan(tool, res, tune, key):
    shift = default_offset(res)
    lst = json.dumps({"word_list": [{"name": PHRASES[key], "is_main": True,
                                     "threshold1": 0.001}]})
    wavs = [os.path.join(tune, "%s_%s.wav" % (key, s)) for s in SCENES]
    out = subprocess.run([tool, res, lst] + wavs, capture_output=True, check=True,
                         text=True).stdout
    dets = {s: [] for s in SCENES}
    for line in out.splitlines():
        f = line.split()
        scene = os.path.basename(f[0])[len(key) + 1:-4]
        dets[scene].append((float(f[1]), float(f[2]) - shift, float(f[3])))
    truth = [tuple(map(float, l.split())) for l in open(os.path.join(tune, key + "_truth.txt"))]
    seconds = {s: os.path.getsize(w) / 32000.0 for s, w in zip(SCENES, wavs)}
    return dets, truth, seconds


def score(dets, truth, t, offset=0.0, slack=SLACK):
    """(phrases hit, false alarms) of the reports scoring at least t, ends moved by offset."""
    hit = [False] * len(truth)
    fa = 0
    for start, end, sc in dets:
        if sc < t:
            continue
        end += offset
        near = False
        for k, (a, b) in enumerate(truth):
            if start < b + slack and end > a - slack:
                near = True
            if abs(start - a) <= slack and abs(end - b) <= slack:
                hit[k] = True
        if not near:
            fa += 1
    return sum(hit), fa


def lowest_threshold(data, grid, offset):
    """(threshold, total hits, rows) of the lowest grid value within the alarm limits."""
    for t in grid:
        ok, hits, rows = True, 0, []
        for key, (dets, truth, secs) in data.items():
            for s, limit in SCENES.items():
                h, fa = score(dets[s], truth, t, offset)
                rate = fa * 3600.0 / secs[s]
                rows.append("%s %s %d/%d %.1f/h" % (key, s, h, len(truth), rate))
                hits += h
                ok = ok and rate <= limit
        if ok:
            return t, hits, rows
    return grid[-1], 0, []


def main(argv):
    tool, res, tune, model = argv[1:5]
    data = {k: scan(tool, res, tune, k) for k in PHRASES}
    grid = [round(0.01 * i, 2) for i in range(1, 100)]
    best = None
    for offset in [round(0.01 * i, 2) for i in range(16)]:
        t, hits, rows = lowest_threshold(data, grid, offset)
        if best is None or hits > best[2]:
            best = (offset, t, hits, rows)
    offset, chosen, _, rows = best
    print("threshold %.2f, end-time offset %.2f s: %s" % (chosen, offset, "; ".join(rows)))
    path = os.path.join(model, "settings.json")
    settings = json.load(open(path))
    settings["threshold1"] = chosen
    settings["endtime_offset"] = offset
    settings["options"] = [o for o in settings.get("options", [])
                           if "default_wuw_threshold1" not in o and "default_endtime_offset" not in o]
    settings["options"].append("--KwsrRecognizer::default_wuw_threshold1=%g" % chosen)
    settings["options"].append("--KwsrRecognizer::default_endtime_offset=%g" % offset)
    with open(path, "w") as f:
        f.write(json.dumps(settings, indent=2) + "\n")


if __name__ == "__main__":
    main(sys.argv)
