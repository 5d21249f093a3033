#!/usr/bin/env python3
"""Chooses the wake phrase's threshold (threshold1: the square root of the product of the
phrase's phone peak posteriors) and end-time offset on training-voice material only
(make_kws_speech_mix.py --voices train), by the keyword bench's rules: a report hits a phrase
when its start and end each lie within 100 ms of the phrase's, and a report that overlaps no
phrase (widened by the same 100 ms) is a false alarm. kws_scan lists every detection at a
near-zero threshold once; a phrase's reports in the other phrase's recordings are false alarms
too. For every end-time offset (0 to 0.15 s: a CTC phone peaks before it ends, so the reported
end comes early) the default threshold for host phrases is the lowest one at which both
phrases stay within 1 false alarm per hour in quiet and 3 per hour in each noise; the offset
with the most hits over both phrases and all scenes is kept (the smaller on a tie). The wake
phrase is known, so it gets its own pair the same way from its rows alone. Writes them into
MODEL_DIR/settings.json (the main phrase's threshold1 and endtime_offset, and the
recognizer's defaults for host phrases without their own).

usage: choose_threshold.py KWS_SCAN RES_DIR TUNE_DIR MODEL_DIR [MORE_TUNE_DIR...]
(more folders of the same kind, other seeds, give the false-alarm rates more speech)
"""
import json
import os
import subprocess
import sys

PHRASES = {"hey_computer": "HEY COMPUTER", "hey_veritalk": "HEY VERITALK"}
SCENES = {"quiet": 1.0, "street10": 3.0, "babble10": 3.0}
SLACK = 0.1
SAME_KEYWORD = 0.05


def default_offset(res):
    """The resource set's default end-time offset: kws_scan's ends of a host list carry it."""
    key = "--KwsrRecognizer::default_endtime_offset="
    with open(os.path.join(res, "ol_kws", "ol_kwsr.cfg")) as f:
        for line in f:
            if line.startswith(key):
                return float(line[len(key):])
    return 0.0


def own_members(res):
    """The resource list's members beside its words (the wake phrase's own pronunciations and
    pause bound), which a host's list does not have."""
    with open(os.path.join(res, "kws", "keywords.json")) as f:
        doc = json.load(f)
    return {k: v for k, v in doc.items() if k != "word_list"}


def scan(tool, res, tune, key, own=False):
    """A phrase's reports in every scene: in its own recordings (with their truth), and in the
    other phrases' recordings, which never say it, so that each report there is a false alarm.
    own: the phrase as the resource list has it (with its own members), not as a host's."""
    shift = default_offset(res)
    doc = {"word_list": [{"name": PHRASES[key], "is_main": True, "threshold1": 0.001}]}
    if own:
        doc.update(own_members(res))
    lst = json.dumps(doc)
    wavs = [os.path.join(tune, "%s_%s.wav" % (k, s)) for k in PHRASES for s in SCENES]
    out = subprocess.run([tool, res, lst] + wavs, capture_output=True, check=True,
                         text=True).stdout
    dets = {(k, s): [] for k in PHRASES for s in SCENES}
    for line in out.splitlines():
        f = line.split()
        name = os.path.basename(f[0])[:-4]
        k = next(k for k in PHRASES if name.startswith(k + "_"))
        dets[(k, name[len(k) + 1:])].append((float(f[1]), float(f[2]) - shift, float(f[3])))
    truth = [tuple(map(float, l.split())) for l in open(os.path.join(tune, key + "_truth.txt"))]
    seconds = {(k, s): os.path.getsize(os.path.join(tune, "%s_%s.wav" % (k, s))) / 32000.0
               for k in PHRASES for s in SCENES}
    return dets, truth, seconds


def score(dets, truth, t, offset=0.0, slack=SLACK):
    """(phrases hit, false alarms) of the reports scoring at least t, ends moved by offset.
    Reports starting within SAME_KEYWORD of a false alarm's start are that alarm again: the
    keyword service wakes the host once for them."""
    hit = [False] * len(truth)
    fa = 0
    false_start = -1e9
    for start, end, sc in sorted(dets):
        if sc < t:
            continue
        end += offset
        near = False
        for k, (a, b) in enumerate(truth):
            if start < b + slack and end > a - slack:
                near = True
            if abs(start - a) <= slack and abs(end - b) <= slack:
                hit[k] = True
        if not near and abs(start - false_start) > SAME_KEYWORD:
            fa += 1
            false_start = start
    return sum(hit), fa


def scene_rows(key, scans, t, offset):
    """Per scene: (hits, phrases, false alarms per hour, alarm limit) of one phrase at
    threshold t over every tune folder's scan."""
    rows = []
    for s, limit in SCENES.items():
        hits, phrases, fa, seconds = 0, 0, 0, 0.0
        for dets, truth, secs in scans:
            h, f = score(dets[(key, s)], truth, t, offset)
            hits, phrases, fa = hits + h, phrases + len(truth), fa + f
            for k in PHRASES:
                seconds += secs[(k, s)]
                if k != key:
                    fa += score(dets[(k, s)], [], t, offset)[1]
        rows.append((s, hits, phrases, fa * 3600.0 / seconds, limit))
    return rows


def lowest_threshold(data, keys, grid, offset):
    """(threshold, total hits, rows) of the lowest grid value at which every phrase of keys
    stays within the alarm limits."""
    for t in grid:
        ok, hits, rows = True, 0, []
        for key in keys:
            for s, h, n, rate, limit in scene_rows(key, data[key], t, offset):
                rows.append("%s %s %d/%d %.1f/h" % (key, s, h, n, rate))
                hits += h
                ok = ok and rate <= limit
        if ok:
            return t, hits, rows
    return grid[-1], 0, []


def best_pair(data, keys, grid, offsets):
    """(offset, threshold, rows) with the most hits over keys, each offset at its lowest
    threshold within the alarm limits (the smaller offset on a tie)."""
    best = None
    for offset in offsets:
        t, hits, rows = lowest_threshold(data, keys, grid, offset)
        if best is None or hits > best[2]:
            best = (offset, t, hits, rows)
    return best[0], best[1], best[3]


def main(argv):
    tool, res, tune, model = argv[1:5]
    tunes = [tune] + argv[5:]
    data = {k: [scan(tool, res, d, k) for d in tunes] for k in PHRASES}
    own = {"hey_veritalk": [scan(tool, res, d, "hey_veritalk", own=True) for d in tunes]}
    grid = [round(0.01 * i, 2) for i in range(1, 100)]
    offsets = [round(0.01 * i, 2) for i in range(16)]
    # Host phrases take the defaults: they must hold for every phrase tried.
    offset, chosen, rows = best_pair(data, list(PHRASES), grid, offsets)
    # The wake phrase is known, so it gets its own: how early its last phone peaks depends on
    # the phone.
    wake_offset, chosen_wake, wake_rows = best_pair(own, ["hey_veritalk"], grid, offsets)
    print("defaults: threshold %.2f, end-time offset %.2f s: %s" % (
        chosen, offset, "; ".join(rows)))
    print("wake phrase: threshold %.2f, end-time offset %.2f s: %s" % (
        chosen_wake, wake_offset, "; ".join(wake_rows)))
    path = os.path.join(model, "settings.json")
    settings = json.load(open(path))
    settings["threshold1"] = chosen_wake
    settings["endtime_offset"] = wake_offset
    settings["options"] = [o for o in settings.get("options", [])
                           if "default_wuw_threshold1" not in o and "default_endtime_offset" not in o]
    settings["options"].append("--KwsrRecognizer::default_wuw_threshold1=%g" % chosen)
    settings["options"].append("--KwsrRecognizer::default_endtime_offset=%g" % offset)
    with open(path, "w") as f:
        f.write(json.dumps(settings, indent=2) + "\n")


if __name__ == "__main__":
    main(sys.argv)
