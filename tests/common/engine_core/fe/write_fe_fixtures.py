#!/usr/bin/env python3
"""Writes the front end's file fixtures with the standard library only.

Usage: write_fe_fixtures.py OUT_DIR

  good.ark        one Kaldi binary archive entry: "utt1 ", 0x00 'B', "FM ", rows and columns
                  as Kaldi binary integers (0x04 + int32 LE), then rows x cols float32 LE
  good.f32        the same floats alone
  bad_marker.ark  'X' where 'B' belongs          text.ark     a text-form matrix
  bad_token.ark   "CM" in place of "FM"          short.ark    the last row cut short
  huge_rows.ark   a row count far beyond the file   zero_rows.ark  0 rows
  cols39.ark      39 columns                     bad_int.ark  a column count of size byte 8
  fe.pack         a model pack with the option file "conf/fe.cfg" (FE_RAW40 pipeline)
"""
import os
import random
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'gen'))
from make_pack import Member, build_pack  # noqa: E402

ROWS, COLS = 7, 40


def kaldi_int(v, size=4):
    return bytes([size]) + struct.pack('<i', v)


def entry(rows, cols, values, key=b'utt1', marker=b'\x00B', token=b'FM', cols_field=None):
    head = key + b' ' + marker + token + b' ' + kaldi_int(rows)
    head += cols_field if cols_field is not None else kaldi_int(cols)
    return head + struct.pack('<%df' % len(values), *values)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(40)
    values = [rng.uniform(-50.0, 50.0) for _ in range(ROWS * COLS)]
    values[3] = 1e-30  # a tiny value and an exact zero travel unchanged
    values[4] = 0.0
    files = {
        'good.ark': entry(ROWS, COLS, values),
        'bad_marker.ark': entry(ROWS, COLS, values, marker=b'\x00X'),
        'text.ark': b'utt1  [\n 1 2 3 ]\n',
        'bad_token.ark': entry(ROWS, COLS, values, token=b'CM'),
        'short.ark': entry(ROWS, COLS, values)[:-6],
        'huge_rows.ark': entry(1000000, COLS, values),
        'zero_rows.ark': entry(0, COLS, []),
        'cols39.ark': entry(ROWS, 39, values[:ROWS * 39]),
        'bad_int.ark': entry(ROWS, COLS, values, cols_field=bytes([8]) + struct.pack('<q', COLS)),
    }
    for name, data in files.items():
        with open(os.path.join(out, name), 'wb') as f:
            f.write(data)
    with open(os.path.join(out, 'good.f32'), 'wb') as f:
        f.write(struct.pack('<%df' % len(values), *values))
    config = b'--input-type=FE_RAW\n--output-type=FE_RAW40\n'
    with open(os.path.join(out, 'fe.pack'), 'wb') as f:
        f.write(build_pack([Member('conf/other.cfg', b'--x=1\n'), Member('conf/fe.cfg', config)]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
