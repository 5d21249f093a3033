#!/usr/bin/env python3
"""Independent model of how the echo pipeline undoes its input start ramp on the microphone
channel given to the residual-echo mask.

  start_ramp_model.py DELAYS ROWS OUT_ROWS OUT_COUNTS

DELAYS: int32 per block, the delay estimator's report; ROWS: float32 blocks x 160, the
microphone rows. Writes the rows after the undo (float32) and per block the pending shift and
the undone count after the block (int32 pairs). All arithmetic in float32 as the pipeline's.
"""
import sys

import numpy as np

BLOCK = 160
RAMP_BLOCKS = 150
F = np.float32


def recover(x, s, m, r):
    total = RAMP_BLOCKS * BLOCK
    run = min(m, total - r)
    if run < 1:
        return r
    k = r // BLOCK
    first = min((k + 1) * BLOCK - r, run)
    d1 = F(k) * F(0.99) / F(RAMP_BLOCKS) + F(0.01)
    d2 = F(k + 1) * F(0.99) / F(RAMP_BLOCKS) + F(0.01)
    x[s:s + first] = x[s:s + first] / d1
    x[s + first:s + run] = x[s + first:s + run] / d2
    return r + run


def main():
    delays = np.fromfile(sys.argv[1], dtype='<i4')
    rows = np.fromfile(sys.argv[2], dtype='<f4').reshape(len(delays), BLOCK).copy()
    last, pending, undone = 0, 0, 0
    counts = []
    for b, d in enumerate(delays):
        d = int(d)
        if d > 0 and d != last:
            pending += d - last
            if pending < 0:
                undone -= pending
                pending = 0
            last = d
        if pending >= BLOCK:
            pending -= BLOCK
        elif pending < 1:
            undone = recover(rows[b], 0, BLOCK, undone)
        else:
            undone = recover(rows[b], pending, BLOCK - pending, undone)
            pending = 0
        counts += [pending, undone]
    rows.astype('<f4').tofile(sys.argv[3])
    np.array(counts, dtype='<i4').tofile(sys.argv[4])
    return 0


if __name__ == '__main__':
    sys.exit(main())
