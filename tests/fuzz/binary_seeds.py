#!/usr/bin/env python3
"""Writes the fuzz seeds that hold raw bytes, so no binary seed is committed.

  binary_seeds.py beta-tail OUT   a mask model's end: a zeroed body, then the blank-padded text
                                  in its last 128 bytes that carries the over-suppression factors
  binary_seeds.py vad-json OUT    selector byte 0 (JSON settings form), then the settings
  binary_seeds.py ctc-win-peaks OUT, ctc-win-skipped OUT, ctc-prefix-odd OUT
                                  CTC decoder inputs: option and keyword bytes, then posterior
                                  bytes (blank-dominated frames, then peaks of the tokens)
"""
import os
import sys


def beta_tail():
    # The text sits in the last 128 bytes, behind blank padding; the bytes before are the body.
    return bytes(200) + b":0.25,2\n".rjust(108, b" ")


def vad_json():
    text = (b'{"vad":{"vad_param_is_detect_end":true,"vad_param_work_stage":"awake",'
            b'"vad_param_start":[1]}}')
    return b"\x00" + text


# Five posterior bytes per frame: blank first, then the token classes.
BLANK_FRAME = bytes([0xe6, 0x08, 0x08, 0x05, 0x05])
PEAK_A = bytes([0x1a, 0xcc, 0x0a, 0x08, 0x08])
PEAK_B = bytes([0x0a, 0x05, 0xe6, 0x05, 0x05])


def ctc_posteriors():
    return BLANK_FRAME * 5 + PEAK_A * 3 + PEAK_B * 2 + BLANK_FRAME * 12


def ctc_win_peaks():
    # window 20, shift 5; no switches; chunk 3; two keywords (a b) and (a) with their thresholds
    head = bytes([0x1c, 0x0d, 0x00, 0x02, 0x02, 0x02, 0x01, 0x02, 0x80, 0x01, 0x01, 0x64])
    return head + ctc_posteriors()


def ctc_win_skipped():
    # a keyword with no tokens and one with tokens past the classes, beside a usable one
    head = bytes([0x12, 0x09, 0x34, 0x00, 0x03, 0x00, 0x32, 0x02, 0x01, 0x06, 0x3c, 0x02,
                  0x01, 0x02, 0x81])
    return head + ctc_posteriors()


def ctc_prefix_odd():
    return bytes([0x00, 0x00, 0x00, 0x03, 0x01, 0x01, 0x00, 0x03, 0x01, 0x01, 0x01, 0xff,
                  0xfe, 0xfd, 0xfc, 0xc8, 0x00, 0x00, 0xc8, 0xfd, 0xfd])


MAKERS = {"beta-tail": beta_tail, "vad-json": vad_json, "ctc-win-peaks": ctc_win_peaks,
          "ctc-win-skipped": ctc_win_skipped, "ctc-prefix-odd": ctc_prefix_odd}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in MAKERS:
        sys.exit(__doc__)
    data = MAKERS[sys.argv[1]]()
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[2])), exist_ok=True)
    with open(sys.argv[2], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
