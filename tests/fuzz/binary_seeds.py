#!/usr/bin/env python3
"""Writes the fuzz seeds that hold raw bytes, so no binary seed is committed.

  binary_seeds.py beta-tail OUT   a mask model's end: a zeroed body, then the blank-padded text
                                  in its last 128 bytes that carries the over-suppression factors
  binary_seeds.py vad-json OUT    selector byte 0 (JSON settings form), then the settings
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


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("beta-tail", "vad-json"):
        sys.exit(__doc__)
    data = beta_tail() if sys.argv[1] == "beta-tail" else vad_json()
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[2])), exist_ok=True)
    with open(sys.argv[2], "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
