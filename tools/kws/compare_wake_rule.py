#!/usr/bin/env python3
"""Compares resource sets on the wake phrase by the threshold chooser's rule (the lowest
threshold within 1 false alarm per hour in quiet and 3 in each noise, the end-time offset with
the most hits), on training-voice tune folders only (make_kws_speech_mix.py --voices train,
train-woman; or held, held-woman): one line per resource set with its threshold, offset and
hits per scene. The wake phrase is scanned as the resource list has it (its own pronunciations
and pause bound, if any).

usage: compare_wake_rule.py KWS_SCAN TUNE_DIR[,TUNE_DIR...] RES_DIR...
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import choose_threshold as ct  # noqa: E402


def main(argv):
    tool, tunes, resources = argv[1], argv[2].split(","), argv[3:]
    grid = [round(0.01 * i, 2) for i in range(1, 100)]
    offsets = [round(0.01 * i, 2) for i in range(16)]
    for res in resources:
        data = {"hey_veritalk": [ct.scan(tool, res, d, "hey_veritalk", own=True) for d in tunes]}
        offset, t, _ = ct.best_pair(data, ["hey_veritalk"], grid, offsets)
        rows = ct.scene_rows("hey_veritalk", data["hey_veritalk"], t, offset)
        total = sum(r[1] for r in rows)
        print("%s: threshold %.2f, offset %.2f s, %d hits: %s" % (
            res, t, offset, total,
            "; ".join("%s %d/%d %.1f/h" % (s, h, n, rate) for s, h, n, rate, _ in rows)))


if __name__ == "__main__":
    main(sys.argv)
