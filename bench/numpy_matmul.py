#!/usr/bin/env python3
"""numpy's single-precision A^T B for the shapes of bench/ynn_kernels_bench.cpp, in GFLOP/s.

A is K x U, B is K x F (Fortran order, one column per unit or frame, as the runtime keeps
them); the product is 2 K U F operations. numpy's BLAS runs with one thread unless
OPENBLAS_NUM_THREADS (or OMP_NUM_THREADS) is set before this script starts.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("OMP_NUM_THREADS", "1")

import timeit  # noqa: E402

import numpy as np  # noqa: E402

SHAPES = [(128, 128, 16), (512, 512, 16), (512, 512, 128), (1024, 2048, 16)]


def loaded_blas():
    """The BLAS libraries numpy has loaded (Linux), as the figure depends on which one it is."""
    try:
        with open("/proc/self/maps") as f:
            paths = {line.split()[-1] for line in f if "blas" in line.lower() and "/" in line}
    except OSError:
        return "unknown"
    return ", ".join(sorted(os.path.realpath(p) for p in paths)) or "unknown"


def main():
    rng = np.random.default_rng(1)
    print("numpy %s, BLAS threads %s, BLAS %s" %
          (np.__version__, os.environ["OPENBLAS_NUM_THREADS"], loaded_blas()))
    print("product (K x U x F)   numpy GFLOP/s")
    for k, u, f in SHAPES:
        a = np.asfortranarray(rng.standard_normal((k, u), dtype=np.float32))
        b = np.asfortranarray(rng.standard_normal((k, f), dtype=np.float32))
        c = np.zeros((u, f), dtype=np.float32, order="F")

        def step():
            c.__iadd__(a.T @ b)

        timer = timeit.Timer(step)
        number, _ = timer.autorange()
        best = min(timer.repeat(repeat=5, number=number)) / number
        print("%5d x %4d x %3d  %8.2f" % (k, u, f, 2.0 * k * u * f / best * 1e-9))


if __name__ == "__main__":
    main()
